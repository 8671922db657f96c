// The power-loss sweeps: an operation of the library (a program's command,
// or a role of library calls) is run once with its file changes traced
// (msgbase/power_loss_test_util.h); every state that a power loss can leave
// of it is rebuilt from the trace, given to the next writable open, and
// judged by the independent checker (checker.h) on these rules:
//   - OLD: every message that was in the area at the start is there whole
//     (header, control information, text) and reachable through the index,
//     unless the clean run removed it (a trim); a message that the clean
//     run changed may be there in its old version or its new one;
//   - REPORTED: every message that was there when the area lock was last
//     released within the state's prefix (the operation had told its
//     caller that it was done) is there whole, on the same terms;
//   - SOUND: the next writable open succeeds and leaves an area that the
//     checker finds no damage in (warnings are fine);
//   - IDEMPOTENT: a second writable open works when the first did and
//     changes no byte of any file: the repairs of the first are complete.
//
// The next writable open is MbOpenArea with AF_CACHE, then MbCloseArea, in
// a forked child; an area beside a committed pack journal, which the
// library refuses to open, is first finished by MbPackArea, as the next
// pack would, and a path that rebuilds the index runs the next rebuild
// after the open. By default each path judges a deterministic sample of its
// states (all of them when they are few); POWER_LOSS_SWEEP_ALL=1 judges
// every state, and POWER_LOSS_SWEEP_STATES=N sets the sample's size;
// POWER_LOSS_SWEEP_KEEP=DIR keeps the files of the first failing states.
#ifndef TRESSEL_TESTING_POWER_LOSS_SWEEP_UTIL_H_
#define TRESSEL_TESTING_POWER_LOSS_SWEEP_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"
#include "msgbase/power_loss_test_util.h"

namespace powerloss {

// What of a message must stay for it to count as the same message: all of
// it, all but the unique id (a reindex gives ids to headers that had none),
// or all but the reply links (the linker rewrites them, and a header
// written in part may hold some new links and some old ones, which the next
// link puts right).
enum class Likeness : uint8_t { EXACT, BUT_UID, BUT_LINKS };

struct Path {
  std::string name;
  Files start;
  testutil::ChildBody body;  // run in a child, in a folder holding start
  std::string area = "area";
  uint32_t openMode = AREA_OPEN;  // of the next writable open
  Likeness likeness = Likeness::EXACT;
  // A message that the clean run changed may stay as it was: the message
  // of the same number in the clean run's files is its new version.
  bool changesInPlace = false;
  // The path is an index rebuild, which a rebuild finishes (a stopped one
  // leaves damage to the index that the writable open leaves alone): the
  // next writable open is followed by MbReindexArea before the judge.
  bool reindexes = false;
};

enum Rule : uint8_t { OLD, REPORTED, SOUND, IDEMPOTENT };
inline constexpr int RULE_COUNT = 4;
// "old", "reported", "sound", "idempotent": the names in a list of known
// failures.
const char* RuleName(Rule rule);

struct PathResult {
  std::string setupError;  // the clean run or its trace failed: nothing judged
  uint32_t ops = 0;        // operations traced
  StateCounts counts;      // every state of the trace
  uint64_t sampled = 0;    // states taken
  uint64_t judged = 0;     // of those, distinct (files and last release)
  uint64_t broken = 0;     // judged states that broke a rule
  uint64_t byRule[RULE_COUNT] = {};
  // Broken states by kind: exact prefixes, torn, one and two dropped.
  uint64_t brokenByKind[4] = {};
  // The first failing states, each with what was dropped or torn and every
  // rule it broke; all of them under FAULT_SWEEP_ALL.
  std::vector<std::string> failures;
  double seconds = 0;
};

// The path's name as the name of its test.
std::string PathName(const ::testing::TestParamInfo<const char*>& info);

// Traces path's body, then rebuilds, opens and judges its crash states.
PathResult RunPath(const Path& path);

// (path, rule name) pairs that fail today because of the library: their
// broken states are counted and shown, but fail the test only when the
// environment sets FAULT_SWEEP_KNOWN.
using KnownRules = std::set<std::pair<std::string, std::string>>;

// Fails the test for a broken rule of path that is not a known failure,
// and says so of a known failure that no longer fails.
void ExpectPathHolds(const PathResult& result, const std::string& path, const KnownRules& known);

}  // namespace powerloss

#endif  // TRESSEL_TESTING_POWER_LOSS_SWEEP_UTIL_H_
