// Shared parts of the fault sweeps of tressel and areatool: the fault modes,
// the loop that fails each operation of a clean run in turn, and the
// readers that judge an area after a faulted run (the independent checker's
// verdict, and the messages as its parser reads them from the files).
#ifndef TRESSEL_TESTING_FAULT_SWEEP_UTIL_H_
#define TRESSEL_TESTING_FAULT_SWEEP_UTIL_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"

namespace faultsweep {

using faulttest::ChildResult;
using faulttest::FaultMode;
using faulttest::FaultPlan;
using faulttest::Files;
using faulttest::OpClass;
using faulttest::OpKind;
using testutil::ChildBody;
using Bytes = std::vector<uint8_t>;

// How the operations of a sweep are failed, and which operations of the
// clean run's trace each applies to.
struct Mode {
  const char* name;
  FaultMode mode;
  int err;
  std::vector<OpKind> kinds;  // empty: every kind
  bool takesOnly;             // lock modes: only operations that take a lock
  bool persistent() const { return mode == FaultMode::ERRNO_PERSISTENT; }
  bool kills() const { return mode == FaultMode::KILL || mode == FaultMode::TORN_KILL; }
  bool Applies(OpClass op) const;
};

// Every fault mode of the sweeps.
const std::vector<Mode>& Modes();

// The mode of that name (a failure of the test when there is none).
const Mode& ModeNamed(const std::string& name);

// The modes that are not kills.
std::vector<std::string> ErrorModeNames();

// One run: what the child did and the files it left.
struct Run {
  ChildResult child;
  Files files;
};

// Runs body in a child, in a temporary folder holding start, under plan.
Run RunOn(const Files& start, const ChildBody& body, const FaultPlan& plan = {});

std::string ToText(const Bytes& b);

// The bytes of file name among files, or null.
const Bytes* FileOf(const Files& files, const std::string& name);

// The checker's errors of area base among files ("missing" entries when
// the data or index file is absent). A pack journal beside the area is
// read too: while it is committed, its image is what is checked.
std::vector<std::string> CheckErrors(const Files& files, const std::string& base);

// Whether checker error e is about an entry's toHash.
bool IsToHashError(const std::string& e);

// The first max of parts joined by " | ", with a count of the rest.
std::string Join(const std::vector<std::string>& parts, size_t max = 4);

// The errors of after that are not among the errors of baseline (an area
// that was damaged before the run keeps its damage).
std::vector<std::string> NewErrors(const std::vector<std::string>& after,
                                   const std::vector<std::string>& baseline, bool allowToHash);

// A message as stored: its header, control information and text, taken
// from the data file at the frame that its index entry names.
struct StoredMsg {
  Bytes header;
  std::string ctrl, text;
  bool operator==(const StoredMsg&) const = default;
  // The same message but for the unique id that the library gave it.
  bool SameContent(const StoredMsg& o) const;
};

// The messages of a sound area in message order, as the checker's parser
// reads them (areatool::ReadStoredMessages); false when the files cannot be
// read that way (an unsound area: the checker says why).
bool ReadMessages(const Files& files, const std::string& base, std::vector<StoredMsg>* out);

// Whether msgs is some last messages of old (all of them when keepAllOld),
// then the first messages of added, then (thenAllAdded) all of added.
bool OldThenAdded(const std::vector<StoredMsg>& msgs, const std::vector<StoredMsg>& old,
                  const std::vector<StoredMsg>& added, bool keepAllOld, bool thenAllAdded);

// A rerun of command on what the faulted run left must succeed and end with
// exactly the files of the clean run: the judge of the commands that finish
// what an interrupted run of theirs began. Adds what is wrong to problems.
void RerunEndsAsTheCleanRun(const Run& faulted, const ChildBody& command, const Run& clean,
                            std::vector<std::string>* problems);

// Judges one faulted run; returns what is wrong, "" when nothing.
using Judge = std::function<std::string(const Run& clean, const Run& faulted, const Mode& mode)>;

struct Sweep {
  std::string name;
  Files start;
  ChildBody body;  // run in a child, in a folder holding start
  Judge judge;
};

struct SweepResult {
  uint32_t cleanOps = 0;
  uint32_t runs = 0;
  std::vector<std::string> problems;
};

// Counts the operations of a clean run of sweep, then fails each operation
// that mode applies to in turn and judges every run.
SweepResult RunSweep(const Sweep& sweep, const Mode& mode);

// The first max problems, one a line; all of them when the environment
// sets FAULT_SWEEP_ALL (for sorting the failures of a sweep into kinds).
std::string Lines(const std::vector<std::string>& problems, size_t max = 8);

void ExpectSweepPasses(const SweepResult& result);

// A parameter of the sweep tests: which sweep, in which mode.
struct SweepParam {
  std::string sweep, mode;
};

void PrintTo(const SweepParam& p, std::ostream* out);

std::string ParamName(const ::testing::TestParamInfo<SweepParam>& info);

std::vector<SweepParam> Params(const std::vector<const char*>& sweeps,
                               const std::vector<std::string>& modes);

// The fixture of a sweep's test, whatever its parameter: the library is
// stopped in the test process, since each body starts it itself in its
// child (a program's main, or a role of library calls), and a sweep that
// runs in this process starts it on the hooks it needs.
template <typename Param>
class SweepTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { MbDone(); }
};

// (sweep, mode) pairs in a list of known failures.
using KnownFailures = std::set<std::pair<std::string, std::string>>;

// Whether to skip the test of p: it is a known failure, and the environment
// does not set FAULT_SWEEP_KNOWN (which runs the known failures too, to see
// which of them a change to the library mends).
bool SkipAsKnown(const KnownFailures& known, const SweepParam& p);

}  // namespace faultsweep

#endif  // TRESSEL_TESTING_FAULT_SWEEP_UTIL_H_
