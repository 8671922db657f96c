/*
 * Prepares message areas for the fault sweeps and runs the operations that the sweeps interrupt.
 * An area travels as a set of file contents in memory: one is generated by the tool in a child
 * process, may then have bytes patched directly, and is written to a temporary folder when library
 * code has to work on it. The roles registered near the top let a child run the tool or one
 * replacement chosen by name. Library calls here open the area by the relative name "area", so the
 * working directory decides which files they touch.
 */
#include "testing/sweep_areas.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "checker/checker.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/msg_header.h"
#include "tools/areatool/cli.h"

namespace faultsweep {
namespace {

int AreatoolRole(const std::vector<std::string>& args) {
  return testutil::CallMain(AreatoolMain, "areatool", args);
}
const testutil::ChildRole AREATOOL_ROLE("areatool", AreatoolRole);

// The replacement of the case named by the one argument, with the library
// started and stopped around it.
int ReplaceRole(const std::vector<std::string>& args) {
  // Exit code 2 marks a wrong argument count or an unknown case name, apart from 1 for a library
  // call that failed.
  const ReplaceCase* c = args.size() == 1 ? ReplaceCaseNamed(args[0]) : nullptr;
  if (c == nullptr) return 2;
  MbInit(nullptr);
  std::string failed;
  const bool ok = ReplaceWith(c->flags, c->msgNo, c->intoFreeFrame, &failed);
  MbDone();
  return ok ? 0 : 1;
}
const testutil::ChildRole REPLACE_ROLE("replace", ReplaceRole);

}  // namespace

ChildBody Areatool(const std::vector<std::string>& args) { return {"areatool", args}; }

Files GeneratedArea(uint32_t count, uint32_t maxMsgs, uint32_t skipMsgs) {
  testutil::TempDir dir;
  const ChildResult made = faulttest::RunInChild(
      Areatool({"generate", "--seed", "5", "area", std::to_string(count)}), {}, dir.path());
  EXPECT_EQ(made.exitCode, 0) << made.errors;
  Files files = faulttest::ReadFiles(dir.path());
  if (maxMsgs != 0) {
    // The limits go straight into the base header after generation, so nothing is trimmed yet: 24
    // messages with a limit of 18 stay 24 until a later operation trims them.
    Bytes& data = files["area.SQD"];
    testutil::Put32(&data, msgbase::BH_MAX_MSGS, maxMsgs);
    testutil::Put32(&data, msgbase::BH_SKIP_MSGS, skipMsgs);
  }
  return files;
}

bool AreaPresent(const Files& files) {
  for (const char* ext : {".SQD", ".SQI", ".SQL"})
    if (files.count(std::string("area") + ext) != 0) return true;
  return false;
}

std::vector<StoredMsg> Messages(const Files& files) {
  std::vector<StoredMsg> msgs;
  ReadMessages(files, "area", &msgs);
  return msgs;
}

std::string Description(bool large) {
  std::string d;
  for (int i = 1; i <= 4; ++i) {
    d += "From: Writer " + std::to_string(i) + "\nTo: All\nSubject: Added " + std::to_string(i) +
         "\nOrigAddr: 2:5020/" + std::to_string(100 + i) + "\nWritten: 2026-12-21 18:0" +
         std::to_string(i) + ":10\n@MSGID: 2:5020/" + std::to_string(100 + i) + " 0000beef\n\n";
    // Normally messages 1 to 3 get 3 lines and message 4 gets 40; with large, all four get 400.
    for (int line = 0; line < (large ? 400 : i == 4 ? 40 : 3); ++line)
      d += "Line " + std::to_string(line) + " of the added message " + std::to_string(i) + "\n";
    d += "%%\n";
  }
  return d;
}

std::vector<areatool::MessageData> NewMessages() {
  std::vector<areatool::MessageData> msgs;
  std::string error;
  areatool::ParseMessages(Description(), &msgs, &error);
  return msgs;
}

Files WithoutIds(Files files, const std::vector<uint32_t>& numbers, bool bitKept) {
  Bytes& data = files.at("area.SQD");
  const std::vector<areatool::StoredMessage> msgs =
      areatool::ReadStoredMessages(ToText(data), ToText(files.at("area.SQI")));
  const uint32_t frameHeaderSize = testutil::Get16(data, msgbase::BH_FRAME_HEADER_SIZE);
  for (uint32_t n : numbers) {
    // Numbers count from 1 and the list from 0, so message 5 is entry 4. The message header
    // follows the frame header, whose size the base itself records. The patches overwrite fields
    // in place, so the offsets read beforehand stay right for every number.
    const size_t header = msgs.at(n - 1).frame + frameHeaderSize;
    const uint32_t attr = testutil::Get32(data, header + msgbase::MH_ATTR);
    testutil::Put32(&data, header + msgbase::MH_ATTR,
                    bitKept ? attr | ATTR_UID : attr & ~uint32_t{ATTR_UID});
    testutil::Put32(&data, header + msgbase::MH_MSG_UID, 0);
  }
  return files;
}

Files RunOn(const Files& files, const std::function<void()>& body) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), files);
  // The working directory belongs to the whole process, so nothing else may depend on relative
  // paths while body runs. It is put back before returning.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  MbInit(nullptr);
  body();
  MbDone();
  std::filesystem::current_path(cwd);
  return faulttest::ReadFiles(dir.path());
}

Files Reopened(const Files& files) {
  return RunOn(files, [] {
    AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
    if (area != nullptr) MbCloseArea(area);
  });
}

// Writes *failed only on failure, so after several calls it names the last one that failed: if
// both MbWriteMsg and MbCloseMsg fail, MbCloseMsg is reported.
bool Called(int32_t ok, const char* what, std::string* failed) {
  if (!ok) *failed = what;
  return ok != 0;
}

bool ReplaceWith(uint32_t flags, int32_t msgNo, bool shortText, std::string* failed) {
  AreaHandle* area = MbOpenArea("area", AREA_OPEN, flags, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  areatool::MessageData m = NewMessages().back();
  if (shortText) m.text = "short";
  MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, msgNo, 0);
  bool ok = Called(msg != nullptr, "MbOpenMsg", failed);
  if (ok) {
    MessageHeader header = m.header;
    const uint32_t textLen = static_cast<uint32_t>(m.text.size());
    ok = Called(MbWriteMsg(msg, &header, m.ctrl.data(), static_cast<uint32_t>(m.ctrl.size()),
                           m.text.data(), textLen, nullptr, textLen),
                "MbWriteMsg", failed);
    // The close is called on its own line, not inside the && below, so that a failed write cannot
    // skip it and leave the handle open.
    const bool closed = Called(MbCloseMsg(msg), "MbCloseMsg", failed);
    ok = ok && closed;
  }
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

const std::vector<ReplaceCase>& ReplaceCases() {
  // Covers a middle message, the first and the last, with and without AF_CACHE. The table is
  // static, so pointers to its entries stay valid after a lookup.
  static const std::vector<ReplaceCase> cases = {
      {"ReplaceMessage", 0, 5, false},
      {"ReplaceCached", AF_CACHE, 5, false},
      {"ReplaceFirst", AF_CACHE, 1, false},
      {"ReplaceLast", 0, static_cast<int32_t>(OLD_MESSAGES), false},
      {"ReplaceIntoFree", AF_CACHE, 5, true},
  };
  return cases;
}

const ReplaceCase* ReplaceCaseNamed(const std::string& name) {
  for (const ReplaceCase& k : ReplaceCases())
    if (name == k.name) return &k;
  return nullptr;
}

}  // namespace faultsweep
