// Fault sweeps of `areatool reindex`: a failed or stopped rebuild leaves the
// old area, the rebuilt one, or one whose only damage is to its index (and
// count), with every message of the chain still there, byte for byte but
// for the ids given; a writable open of it (whose repairs read the index)
// loses none of them either; and a rerun gives the clean run's files. ReindexLost starts
// without an index; ReindexStale from an index that is stale and short, a
// count below the chain's (the rebuild raises it) and skipMsgs 2, so that
// entries beyond the count would make a writable open relink frames;
// ReindexShrink from a count above the chain's with an index to match.
// Three headers carry no id, one of them with ATTR_UID and a msgUid of 0,
// and nextUid has no zero byte, so that a torn write of a new id into a
// header is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/index.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;
using testutil::Put32;

// A message as the chain holds it, without the fields of its unique id.
struct ChainMsg {
  Bytes header;
  std::string rest;  // control information and text
  bool operator==(const ChainMsg&) const = default;
};

// The messages on the chain as the checker reads them, without their ids
// (ATTR_UID and msgUid, which a rebuild may give them); false when the walk
// breaks.
bool ChainMessages(const Files& files, std::vector<ChainMsg>* out) {
  out->clear();
  const Bytes* data = FileOf(files, "area.SQD");
  std::vector<areatool::StoredMessage> msgs;
  if (data == nullptr || !areatool::ReadChainMessages(ToText(*data), &msgs)) return false;
  for (const areatool::StoredMessage& s : msgs) {
    ChainMsg m;
    m.header.assign(s.header.begin(), s.header.end());
    m.header[msgbase::MH_ATTR + 2] &= ~static_cast<uint8_t>(ATTR_UID >> 16);
    std::fill(m.header.begin() + msgbase::MH_MSG_UID, m.header.begin() + msgbase::MH_FTS_DATE, 0);
    m.rest = s.ctrl + s.text;
    out->push_back(std::move(m));
  }
  return true;
}

Files ReindexStart(const std::string& name) {
  Files files = WithoutIds(
      WithoutIds(GeneratedArea(OLD_MESSAGES), {OLD_MESSAGES - 2, OLD_MESSAGES - 1}, false),
      {OLD_MESSAGES}, true);
  Bytes& data = files.at("area.SQD");
  Bytes& index = files.at("area.SQI");
  if (name == "ReindexStale") Put32(&data, msgbase::BH_SKIP_MSGS, 2);
  // New ids with no zero byte, so that a torn write of one is seen.
  Put32(&data, msgbase::BH_NEXT_UID, 0x5A5A5A5A);
  const auto setCount = [&data](uint32_t count) {
    Put32(&data, msgbase::BH_MSG_COUNT, count);
    Put32(&data, msgbase::BH_HIGH_MSG, count);
  };
  if (name == "ReindexLost") {
    files.erase("area.SQI");
  } else if (name == "ReindexStale") {
    setCount(OLD_MESSAGES - 4);
    index.resize(12 * (OLD_MESSAGES - 4));
    std::swap_ranges(index.begin() + 12 * 5, index.begin() + 12 * 6, index.begin() + 12 * 6);
    Put32(&index, 12 * 9 + msgbase::IE_UID, 0);
    Put32(&index, 12 * 14 + msgbase::IE_TO_HASH, 0x1234);
  } else {
    // Two more messages counted than the chain holds; entries for them, and
    // a spare slot behind.
    setCount(OLD_MESSAGES + 2);
    for (int i = 0; i < 3; ++i) {
      const size_t at = index.size();
      index.resize(at + 12);
      Put32(&index, at + msgbase::IE_FRAME_OFFSET, i < 2 ? 300u + 12 * i : 0);
      Put32(&index, at + msgbase::IE_UID, i < 2 ? OLD_MESSAGES + 1 + i : 0xFFFFFFFF);
      Put32(&index, at + msgbase::IE_TO_HASH, i < 2 ? 0 : 0xFFFFFFFF);
    }
  }
  return files;
}

std::string JudgeReindex(const std::vector<ChainMsg>& old, const Run& clean, const Run& faulted) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");
  std::vector<ChainMsg> msgs;
  if (!ChainMessages(faulted.files, &msgs) || msgs != old)
    problems.push_back("the chain's messages are not the old ones");
  if (FileOf(faulted.files, "area.SQI") != nullptr) {
    // No damage but to the index and the count: the check's verdict on
    // the start.
    const Bytes& data = faulted.files.at("area.SQD");
    const Bytes& index = faulted.files.at("area.SQI");
    const areatool::CheckReport report = areatool::CheckAreaBytes(ToText(data), ToText(index));
    if (!report.MessageChainSound())
      problems.push_back("left damage beyond the index: " + Join(report.errors));
    const Files opened = Reopened(faulted.files);
    if (!ChainMessages(opened, &msgs) || msgs != old)
      problems.push_back("a writable open of what it left loses messages");
    const Run again = RunOn(opened, Areatool({"reindex", "area"}));
    if (again.child.exitCode != 0 || !CheckErrors(again.files, "area").empty())
      problems.push_back("after a writable open, a rerun fails or leaves damage: " +
                         again.child.errors + Join(CheckErrors(again.files, "area")));
  }
  RerunEndsAsTheCleanRun(faulted, Areatool({"reindex", "area"}), clean, &problems);
  return Join(problems, 3);
}

class ReindexFaultSweep : public SweepTest<SweepParam> {};

TEST_P(ReindexFaultSweep, FailuresLeaveTheOldAreaTheRebuiltOneOrADamagedIndex) {
  const SweepParam& p = GetParam();
  Sweep sweep;
  sweep.name = p.sweep;
  sweep.start = ReindexStart(p.sweep);
  sweep.body = Areatool({"reindex", "area"});
  std::vector<ChainMsg> old;
  ASSERT_TRUE(ChainMessages(sweep.start, &old));
  ASSERT_EQ(old.size(), OLD_MESSAGES);
  sweep.judge = [old](const faultsweep::Run& clean, const faultsweep::Run& faulted, const Mode&) {
    return JudgeReindex(old, clean, faulted);
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

std::vector<SweepParam> ReindexParams() {
  const std::vector<const char*> names = {"ReindexLost", "ReindexStale", "ReindexShrink"};
  std::vector<SweepParam> params = Params(names, ErrorModeNames());
  for (const SweepParam& q : Params(names, {"Kill", "TornKill"})) params.push_back(q);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, ReindexFaultSweep, ::testing::ValuesIn(ReindexParams()),
                         ParamName);

}  // namespace
