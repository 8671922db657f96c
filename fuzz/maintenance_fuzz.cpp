// Fuzz target: an area made of arbitrary bytes, put right by writable
// opens, given a message, packed (once straight through, once stopped on a
// broken disk and finished) and rebuilt.
//
// The input is an area input (fuzz_area.h) whose flags byte chooses:
//   bits 0-1  the read cache (MSGBASE_READ_CACHE): 64 KiB, 4K, off, 1M
//   bit 2     lower-case file name extensions (the letter-case lookup)
//   bit 3     the new message through a handle without AF_CACHE
//   bits 4-7  n: the stopped pack's disk breaks at its n-th change (from
//             then on every write, cut, flush and removal fails); 0 takes
//             the 16th
//
// Nothing may crash, leak or trip a sanitizer, no descriptor may stay open,
// and:
// - a second writable cached open changes nothing that the first left, and
//   a read-only one changes nothing at all;
// - a new message grows the data file by its own frame at most;
// - a pack never answers "invalid param", and a pack stopped anywhere and
//   then finished leaves the files of the pack that ran straight through,
//   with no journal; a pack of a sound area leaves it sound;
// - a rebuild that succeeds leaves one that the next rebuild finds
//   unchanged, and a rebuild of a sound area leaves it sound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checker/checker.h"
#include "fuzz/fuzz_area.h"
#include "fuzz/mem_files.h"
#include "msgbase/msgbase.h"

namespace {

using fuzzarea::AreaFiles;

bool Same(const AreaFiles& a, const AreaFiles& b) { return a.data == b.data && a.index == b.index; }

std::string Describe(const AreaFiles& a, const AreaFiles& b) {
  return "data " + std::to_string(a.data.size()) + " vs " + std::to_string(b.data.size()) +
         " bytes (" + (a.data == b.data ? "same" : "differ") + "), index " +
         std::to_string(a.index.size()) + " vs " + std::to_string(b.index.size()) + " bytes (" +
         (a.index == b.index ? "same" : "differ") + ")";
}

bool Sound(const AreaFiles& files) {
  return areatool::CheckAreaBytes(files.data, files.index).ok();
}

void ExpectSound(const AreaFiles& files, const char* what) {
  const areatool::CheckReport report = areatool::CheckAreaBytes(files.data, files.index);
  if (!report.ok()) fuzzarea::Fail(what, areatool::FormatCheckReport(report));
}

void ExpectNoOpenFiles(const char* when) {
  if (memfiles::OpenDescriptors() != 0) {
    fuzzarea::Fail(std::string("descriptors left open ") + when);
  }
}

void OpenAndClose(uint32_t flags) {
  if (AreaHandle* area = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, flags, nullptr)) {
    MbCountMsgs(area);
    MbCloseArea(area);
  }
}

uint32_t Get16(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 8;
}

void AddMessage(uint32_t flags) {
  AreaHandle* area = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, flags, nullptr);
  if (area == nullptr) return;
  if (MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0)) {
    MessageHeader header{};
    std::strcpy(header.fromName, "Anna Berg");
    std::strcpy(header.toName, "All");
    const char ctrl[] = "\x01MSGID: 2:5020/1 0000abcd";
    const char text[] = "Hello\r";
    MbWriteMsg(msg, &header, ctrl, sizeof ctrl - 1, text, sizeof text - 1, nullptr,
               sizeof text - 1);
    MbCloseMsg(msg);
  }
  MbCloseArea(area);
}

struct PackResult {
  int32_t ok;
  ErrorCode code;
  AreaFiles files;
  bool journal;
};

PackResult TakePack(int32_t ok) {
  const ErrorCode code = ok ? ERR_NONE : MbGetError();
  const bool journal = memfiles::FindFile(std::string(fuzzarea::BASE_PATH) + ".SQJ") != nullptr ||
                       memfiles::FindFile(std::string(fuzzarea::BASE_PATH) + ".sqj") != nullptr;
  return {ok, code, fuzzarea::TakeArea(), journal};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzarea::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const fuzzarea::AreaInput in = fuzzarea::SplitAreaInput(bytes, size);
  static const char* const READ_CACHE[] = {nullptr, "4K", "off", "1M"};
  if (const char* cache = READ_CACHE[in.flags & 0x03]) {
    setenv("MSGBASE_READ_CACHE", cache, 1);
  } else {
    unsetenv("MSGBASE_READ_CACHE");
  }
  const bool lowerCase = (in.flags & 0x04) != 0;
  const uint32_t addFlags = (in.flags & 0x08) != 0 ? 0 : AF_CACHE;
  const size_t stopAt = (in.flags >> 4) == 0 ? 16 : in.flags >> 4;

  // The repairs of writable cached opens reach a fixed point in one pass.
  fuzzarea::PutArea({std::string(in.data), std::string(in.index)}, lowerCase);
  OpenAndClose(AF_CACHE);
  const AreaFiles repaired = fuzzarea::TakeArea();
  OpenAndClose(AF_CACHE);
  if (!Same(fuzzarea::TakeArea(), repaired)) {
    fuzzarea::Fail("a second writable open changed what the first left",
                   Describe(repaired, fuzzarea::TakeArea()));
  }
  OpenAndClose(AF_CACHE | AF_READONLY);
  OpenAndClose(AF_READONLY);
  if (!Same(fuzzarea::TakeArea(), repaired)) fuzzarea::Fail("a read-only open changed the area");
  ExpectNoOpenFiles("after the opens");

  // A new message takes a free frame or one at endFrame, which lies within
  // the file for every writable handle under the lock.
  AddMessage(addFlags);
  const AreaFiles added = fuzzarea::TakeArea();
  const uint64_t frameHeaderSize = repaired.data.size() >= 256 ? Get16(repaired.data, 130) : 0;
  const uint64_t room = frameHeaderSize + 238 + 64;
  if (added.data.size() > repaired.data.size() + room) {
    fuzzarea::Fail("a new message grew the data file beyond its frame", Describe(repaired, added));
  }
  ExpectNoOpenFiles("after the new message");
  const bool soundAdded = Sound(added);

  // The pack straight through, and the pack stopped by a broken disk and
  // finished once the disk works again: the same files.
  fuzzarea::PutArea(added, lowerCase);
  const PackResult straight =
      TakePack(MbPackArea(fuzzarea::BASE_PATH, 0, nullptr, nullptr, nullptr));
  if (!straight.ok && straight.code == ERR_INVALID_PARAM) {
    fuzzarea::Fail("a pack answered invalid param for an area it could open");
  }
  if (straight.ok && straight.journal) fuzzarea::Fail("a pack left its journal");
  if (straight.ok && soundAdded) ExpectSound(straight.files, "a pack damaged a sound area");
  fuzzarea::PutArea(added, lowerCase);
  memfiles::FailChangesFrom(stopAt);
  MbPackArea(fuzzarea::BASE_PATH, 0, nullptr, nullptr, nullptr);
  memfiles::FailChangesFrom(0);
  ExpectNoOpenFiles("after the stopped pack");
  const PackResult finished =
      TakePack(MbPackArea(fuzzarea::BASE_PATH, 0, nullptr, nullptr, nullptr));
  if (finished.ok != straight.ok || !Same(finished.files, straight.files) || finished.journal) {
    fuzzarea::Fail("a stopped pack, finished, differs from one that ran straight through",
                   "results " + std::to_string(straight.ok) + " (error " +
                       std::to_string(static_cast<int>(straight.code)) + ") and " +
                       std::to_string(finished.ok) + " (error " +
                       std::to_string(static_cast<int>(finished.code)) + "), journal " +
                       std::to_string(finished.journal) + "; " +
                       Describe(straight.files, finished.files));
  }

  // The rebuild, from the packed area (or the repaired one the failed pack
  // left): once it succeeds, the next finds nothing to change.
  const bool soundBefore = straight.ok ? soundAdded : Sound(finished.files);
  ReindexStats stats{};
  if (MbReindexArea(fuzzarea::BASE_PATH, 0, &stats)) {
    const AreaFiles rebuilt = fuzzarea::TakeArea();
    if (soundBefore) ExpectSound(rebuilt, "a rebuild damaged a sound area");
    ReindexStats again{};
    if (!MbReindexArea(fuzzarea::BASE_PATH, 0, &again) || again.unchanged != 1 ||
        !Same(fuzzarea::TakeArea(), rebuilt)) {
      fuzzarea::Fail("a second rebuild changed what the first left");
    }
  }
  ExpectNoOpenFiles("at the end");
  return 0;
}
