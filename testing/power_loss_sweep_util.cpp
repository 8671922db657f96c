#include "testing/power_loss_sweep_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string_view>
#include <unordered_set>

#include "checker/checker.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/process_test_util.h"
#include "msgbase/msg_header.h"

#ifndef _WIN32
#include "msgbase/base/file_posix_calls.h"
#endif

namespace powerloss {

namespace {

constexpr uint64_t DEFAULT_SAMPLE = 1500;
constexpr size_t FAILURES_SHOWN = 6;

// The message header's fields that Likeness leaves out: the reply links
// (replyTo, replies[9]) and the unique id, and the attribute byte that
// holds ATTR_UID.
constexpr size_t LINKS_AT = msgbase::MH_REPLY_TO, LINKS_END = msgbase::MH_MSG_UID;
constexpr size_t UID_AT = msgbase::MH_MSG_UID, UID_END = msgbase::MH_FTS_DATE;
constexpr size_t ATTR_UID_BYTE = msgbase::MH_ATTR + 2;
constexpr uint8_t ATTR_UID_BIT = static_cast<uint8_t>(ATTR_UID >> 16);

std::string Key(const areatool::StoredMessage& m, Likeness likeness) {
  std::string header = m.header;
  if (likeness == Likeness::BUT_LINKS)
    std::fill(header.begin() + LINKS_AT, header.begin() + LINKS_END, '\0');
  if (likeness == Likeness::BUT_UID) {
    std::fill(header.begin() + UID_AT, header.begin() + UID_END, '\0');
    header[ATTR_UID_BYTE] = static_cast<char>(header[ATTR_UID_BYTE] & ~ATTR_UID_BIT);
  }
  return header + '\0' + std::to_string(m.ctrl.size()) + '\0' + m.ctrl + m.text;
}

std::string Text(const Bytes* b) { return b == nullptr ? "" : std::string(b->begin(), b->end()); }

const Bytes* FileIn(const Files& files, const std::string& name) {
  const auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

std::vector<areatool::StoredMessage> MessagesOf(const Files& files, const std::string& area) {
  const Bytes* journal = FileIn(files, area + ".SQJ");
  const std::string journalText = Text(journal);
  const std::string_view journalView = journalText;
  return areatool::ReadStoredMessages(Text(FileIn(files, area + ".SQD")),
                                      Text(FileIn(files, area + ".SQI")),
                                      journal != nullptr ? &journalView : nullptr);
}

// A message that must be there: key, or else (when not empty) alternative.
struct Required {
  uint32_t number;
  std::string key, alternative;
};

class Requirements {
 public:
  Requirements(const Path& path, const Files& clean) : path_(path) {
    for (const areatool::StoredMessage& m : MessagesOf(clean, path.area)) {
      const std::string k = Key(m, path.likeness);
      cleanKeys_.insert(k);
      cleanByNumber_[m.number] = k;
    }
  }
  // What of the messages of files must stay.
  std::vector<Required> Of(const Files& files) const {
    std::vector<Required> out;
    for (const areatool::StoredMessage& m : MessagesOf(files, path_.area)) {
      const std::string k = Key(m, path_.likeness);
      if (cleanKeys_.count(k) != 0) {
        out.push_back({m.number, k, ""});
      } else if (path_.changesInPlace && cleanByNumber_.count(m.number) != 0) {
        out.push_back({m.number, k, cleanByNumber_.at(m.number)});
      }
      // Otherwise the clean run removed it.
    }
    return out;
  }

 private:
  const Path& path_;
  std::unordered_set<std::string> cleanKeys_;
  std::map<uint32_t, std::string> cleanByNumber_;
};

uint64_t Fnv(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
  return h;
}

uint64_t HashOf(const Files& files, int64_t release) {
  uint64_t h = Fnv(0xCBF29CE484222325ull, &release, sizeof release);
  for (const auto& [name, bytes] : files) {
    h = Fnv(h, name.data(), name.size() + 1);
    const uint64_t size = bytes.size();
    h = Fnv(h, &size, sizeof size);
    h = Fnv(h, bytes.data(), bytes.size());
  }
  return h;
}

// In the child: the next writable open and close of area in the working
// directory; "" or what failed.
std::string OpenAndClose(const std::string& area, uint32_t mode) {
  AreaHandle* handle = MbOpenArea(area.c_str(), mode, AF_CACHE, nullptr);
  if (handle == nullptr && MbGetError() == ERR_PACK_PENDING) {
    if (!MbPackArea(area.c_str(), 0, nullptr, nullptr, nullptr))
      return std::string("the pending pack fails: ") + MbErrorText(MbGetError());
    handle = MbOpenArea(area.c_str(), mode, AF_CACHE, nullptr);
  }
  if (handle == nullptr) return std::string("the open fails: ") + MbErrorText(MbGetError());
  if (!MbCloseArea(handle)) return std::string("the close fails: ") + MbErrorText(MbGetError());
  return "";
}

struct Opened {
  std::string first, second;  // what failed in each open, or ""
  bool ended = false;         // the child ended as it should
  std::string how;
  Files afterFirst, afterSecond;
};

// Both writable opens of the state in folder a, the second on a copy of
// what the first left, in folder b.
Opened OpenTwice(const Path& path, const Files& state, const std::string& a, const std::string& b) {
  faulttest::WriteFiles(a, state);
  const testutil::os::ProcessEnd end = testutil::os::Fork(
      [&] {
#ifndef _WIN32
        // The judged files are thrown away: what the opens make durable
        // does not matter, and a flush that reaches the disk at each of
        // them would make the sweep as slow as the disk.
        msgbase::FileCalls().fsync = [](int) { return 0; };
#endif
        MbInit(nullptr);
        std::string first = OpenAndClose(path.area, path.openMode);
        if (first.empty() && path.reindexes && !MbReindexArea(path.area.c_str(), 0, nullptr))
          first = std::string("the next rebuild fails: ") + MbErrorText(MbGetError());
        faulttest::WriteFiles(b, faulttest::ReadFiles("."));
        std::filesystem::current_path(b);
        const std::string second = OpenAndClose(path.area, path.openMode);
        MbDone();
        std::printf("%s\n%s\n", first.c_str(), second.c_str());
        return 0;
      },
      a);
  Opened o;
  o.ended = end.exited && end.exitCode == 0;
  o.how =
      end.exited ? "exit " + std::to_string(end.exitCode) : "signal " + std::to_string(end.signal);
  const size_t nl = end.output.find('\n');
  if (nl != std::string::npos) {
    o.first = end.output.substr(0, nl);
    const size_t nl2 = end.output.find('\n', nl + 1);
    o.second = end.output.substr(nl + 1, nl2 == std::string::npos ? nl2 : nl2 - nl - 1);
  }
  o.afterFirst = faulttest::ReadFiles(a);
  o.afterSecond = o.ended ? faulttest::ReadFiles(b) : o.afterFirst;
  return o;
}

bool AreaThere(const Files& files, const std::string& area) {
  return FileIn(files, area + ".SQD") != nullptr || FileIn(files, area + ".SQI") != nullptr;
}

std::vector<std::string> CheckerErrors(const Files& files, const std::string& area) {
  const Bytes* data = FileIn(files, area + ".SQD");
  const Bytes* index = FileIn(files, area + ".SQI");
  if (data == nullptr || index == nullptr)
    return {std::string(data == nullptr ? area + ".SQD" : area + ".SQI") + " missing"};
  const Bytes* journal = FileIn(files, area + ".SQJ");
  const std::string journalText = Text(journal);
  const std::string_view journalView = journalText;
  return areatool::CheckAreaBytes(Text(data), Text(index),
                                  journal != nullptr ? &journalView : nullptr)
      .errors;
}

std::string Missing(const std::vector<Required>& required,
                    const std::unordered_set<std::string>& present, size_t* count) {
  std::string numbers;
  *count = 0;
  for (const Required& r : required) {
    if (present.count(r.key) != 0 || (!r.alternative.empty() && present.count(r.alternative) != 0))
      continue;
    if (++*count <= 6) numbers += (numbers.empty() ? "" : ", ") + std::to_string(r.number);
  }
  if (*count > 6) numbers += ", ...";
  return numbers;
}

std::string Joined(const std::vector<std::string>& parts, size_t max) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < max; ++i) out += (i ? " | " : "") + parts[i];
  if (parts.size() > max) out += " | (" + std::to_string(parts.size() - max) + " more)";
  return out;
}

// Which ordinals of counts to judge: all, or a sample of about budget, in
// which the prefixes and torn writes take up to half and the states with
// one and with two writes dropped share the rest. The choice depends on
// the path's name alone, so that a run judges the same states every time.
std::set<uint64_t> Sample(const StateCounts& counts, uint64_t budget, const std::string& name) {
  std::set<uint64_t> chosen;
  std::seed_seq seed(name.begin(), name.end());
  std::mt19937_64 random(seed);
  const auto take = [&](uint64_t first, uint64_t size, uint64_t want) {
    if (want >= size) {
      for (uint64_t i = 0; i < size; ++i) chosen.insert(first + i);
      return size;
    }
    std::set<uint64_t> picked;
    while (picked.size() < want) picked.insert(first + random() % size);
    chosen.insert(picked.begin(), picked.end());
    return want;
  };
  const uint64_t prefixes = counts.exact + counts.torn;
  uint64_t left = budget - take(0, prefixes, budget / 2);
  const uint64_t one = take(prefixes, counts.dropOne,
                            std::max(left / 2, left > counts.dropTwo ? left - counts.dropTwo : 0));
  left -= one;
  take(prefixes + counts.dropOne, counts.dropTwo, left);
  return chosen;
}

uint64_t Budget() {
  if (std::getenv("POWER_LOSS_SWEEP_ALL") != nullptr) return UINT64_MAX;
  if (const char* n = std::getenv("POWER_LOSS_SWEEP_STATES")) return std::strtoull(n, nullptr, 10);
  return DEFAULT_SAMPLE;
}

// Under POWER_LOSS_SWEEP_KEEP=DIR, the first failing states of a path as
// they were before the next open, each in DIR/PATH/N beside a file "why"
// that says what was lost or torn and what broke: for a closer look with
// areatool check, or for a test of a repair.
void Keep(const std::string& path, size_t n, const Files& state, const std::string& why) {
  const char* dir = std::getenv("POWER_LOSS_SWEEP_KEEP");
  if (dir == nullptr || n > FAILURES_SHOWN) return;
  const std::filesystem::path kept = std::filesystem::path(dir) / path / std::to_string(n);
  std::filesystem::create_directories(kept);
  faulttest::WriteFiles(kept.string(), state);
  testutil::WriteText((kept / "why").string(), why + "\n");
}

// Runs the path once without a crash, traced, into *clean and *trace, and
// checks that the trace rebuilds the clean run's files exactly (or it
// misses a change and every state built from it is wrong). The reason when
// either fails; empty when the sweep can go on.
std::string RunClean(const Path& path, Files* clean, Trace* trace) {
  {
    testutil::TempDir dir;
    faulttest::WriteFiles(dir.path(), path.start);
    const TracedRun run = RunTraced(path.body, dir.path());
    *clean = faulttest::ReadFiles(dir.path());
    *trace = run.trace;
    if (!run.child.exited || run.child.exitCode != 0)
      return "the clean run: " + run.child.Describe() + ": " + run.child.output + run.child.errors;
    if (!run.traceRead) return "the clean run's trace did not come back whole";
  }
  CrashState all;
  all.prefix = static_cast<uint32_t>(trace->size());
  const std::string diff = faulttest::DiffFiles(*clean, Replay(path.start, *trace, all));
  if (!diff.empty()) return "the trace does not rebuild the clean run's files: " + diff;
  return "";
}

// The rules that one crash state broke, and how.
struct Verdict {
  bool rules[RULE_COUNT] = {};
  std::vector<std::string> broken;

  void Fail(Rule rule, const std::string& what) {
    rules[rule] = true;
    broken.push_back(std::string(RuleName(rule)) + ": " + what);
  }
};

// Opens what a crash left twice (in the folders a and b) and judges it by
// the four rules: old holds the messages that were there before the path
// ran; reported, when a release came before the crash (the op of index
// release), those that were there at that release.
Verdict Judge(const Path& path, const Files& state, const std::vector<Required>& old,
              const std::vector<Required>* reported, int64_t release, const std::string& a,
              const std::string& b) {
  Verdict verdict;
  const Opened opened = OpenTwice(path, state, a, b);
  if (!opened.ended) verdict.Fail(SOUND, "the next open ends with " + opened.how);
  if (!opened.first.empty() && !(path.openMode == AREA_OPEN && !AreaThere(state, path.area)))
    verdict.Fail(SOUND, "the next writable open: " + opened.first);
  if (AreaThere(opened.afterFirst, path.area)) {
    const std::vector<std::string> errors = CheckerErrors(opened.afterFirst, path.area);
    if (!errors.empty()) verdict.Fail(SOUND, "damaged after the next open: " + Joined(errors, 3));
  }
  const std::string changed = faulttest::DiffFiles(opened.afterFirst, opened.afterSecond);
  if (!changed.empty()) verdict.Fail(IDEMPOTENT, "a second open changes " + changed);
  if (opened.first.empty() && !opened.second.empty())
    verdict.Fail(IDEMPOTENT, "the first open works, a second one not: " + opened.second);
  std::unordered_set<std::string> present;
  for (const areatool::StoredMessage& m : MessagesOf(opened.afterFirst, path.area))
    present.insert(Key(m, path.likeness));
  size_t count = 0;
  const std::string lost = Missing(old, present, &count);
  if (count != 0)
    verdict.Fail(OLD,
                 std::to_string(count) + " old messages lost or garbled (numbers " + lost + ")");
  if (reported != nullptr) {
    const std::string gone = Missing(*reported, present, &count);
    if (count != 0)
      verdict.Fail(REPORTED, std::to_string(count) + " messages there at the release of op " +
                                 std::to_string(release + 1) + " lost or garbled (numbers " + gone +
                                 ")");
  }
  return verdict;
}

// The path's line in the sweep's output: its trace, its crash states, the
// sample and what broke, by rule and by kind of state.
std::string SummaryLine(const std::string& name, const PathResult& result) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return name + ": " + n(result.ops) + " ops, " + n(result.counts.total()) + " states (" +
         n(result.counts.exact) + " prefixes, " + n(result.counts.torn) + " torn, " +
         n(result.counts.dropOne) + " one dropped, " + n(result.counts.dropTwo) +
         " two dropped), " + n(result.sampled) + " in the sample (" + n(result.judged) +
         " distinct judged), " + n(result.broken) + " broken (by rule: old " +
         n(result.byRule[OLD]) + ", reported " + n(result.byRule[REPORTED]) + ", sound " +
         n(result.byRule[SOUND]) + ", idempotent " + n(result.byRule[IDEMPOTENT]) +
         "; by kind: prefixes " + n(result.brokenByKind[0]) + ", torn " +
         n(result.brokenByKind[1]) + ", one dropped " + n(result.brokenByKind[2]) +
         ", two dropped " + n(result.brokenByKind[3]) + ")";
}

}  // namespace

const char* RuleName(Rule rule) {
  static const char* const NAMES[RULE_COUNT] = {"old", "reported", "sound", "idempotent"};
  return NAMES[rule];
}

std::string PathName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

PathResult RunPath(const Path& path) {
  PathResult result;
  const auto started = std::chrono::steady_clock::now();
  Files clean;
  Trace trace;
  result.setupError = RunClean(path, &clean, &trace);
  result.ops = static_cast<uint32_t>(trace.size());
  if (!result.setupError.empty()) return result;

  const Requirements requirements(path, clean);
  const std::vector<Required> old = requirements.Of(path.start);
  std::map<int64_t, std::vector<Required>> reported;
  result.counts = CrashStates(trace, nullptr);
  const bool all = Budget() >= result.counts.total();
  const std::set<uint64_t> chosen =
      all ? std::set<uint64_t>{} : Sample(result.counts, Budget(), path.name);
  std::unordered_set<uint64_t> seen;
  testutil::TempDir a, b;
  CrashStates(trace, [&](const CrashState& s, uint64_t ordinal) {
    if (!all && chosen.count(ordinal) == 0) return;
    ++result.sampled;
    const int64_t release = LastRelease(trace, s.prefix);
    const Files state = Replay(path.start, trace, s);
    if (!seen.insert(HashOf(state, release)).second) return;
    ++result.judged;
    if (release >= 0 && reported.count(release) == 0) {
      CrashState at;
      at.prefix = static_cast<uint32_t>(release + 1);
      reported[release] = requirements.Of(Replay(path.start, trace, at));
    }
    const Verdict verdict = Judge(path, state, old, release >= 0 ? &reported.at(release) : nullptr,
                                  release, a.path(), b.path());
    if (verdict.broken.empty()) return;
    ++result.broken;
    ++result.brokenByKind[s.torn ? 1 : s.dropped.size() == 1 ? 2 : s.dropped.size() == 2 ? 3 : 0];
    for (int r = 0; r < RULE_COUNT; ++r)
      if (verdict.rules[r]) ++result.byRule[r];
    result.failures.push_back(s.Describe(trace) + ": " + Joined(verdict.broken, 4));
    Keep(path.name, result.failures.size(), state, result.failures.back());
  });
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ power    ] %s, %.2f s\n", SummaryLine(path.name, result).c_str(), result.seconds);
  return result;
}

void ExpectPathHolds(const PathResult& result, const std::string& path, const KnownRules& known) {
  ASSERT_TRUE(result.setupError.empty()) << result.setupError;
  const bool knownCount = std::getenv("FAULT_SWEEP_KNOWN") != nullptr;
  const size_t shown =
      std::getenv("FAULT_SWEEP_ALL") != nullptr ? result.failures.size() : FAILURES_SHOWN;
  std::string first;
  for (size_t i = 0; i < result.failures.size() && i < shown; ++i)
    first += "  " + result.failures[i] + "\n";
  std::string failing, tolerated;
  for (int r = 0; r < RULE_COUNT; ++r) {
    const std::string rule = RuleName(static_cast<Rule>(r));
    const bool isKnown = known.count({path, rule}) != 0;
    if (isKnown && result.byRule[r] == 0)
      std::printf("[ power    ] %s: the known failure of rule %s no longer fails: remove it\n",
                  path.c_str(), rule.c_str());
    if (result.byRule[r] == 0) continue;
    std::string& list = isKnown && !knownCount ? tolerated : failing;
    list += (list.empty() ? "" : ", ") + rule;
  }
  EXPECT_TRUE(failing.empty()) << "states after a power loss break the rules " << failing
                               << "; the first failing states:\n"
                               << first;
  if (failing.empty() && !tolerated.empty())
    std::printf("[ power    ] %s: known failures of the rules %s; the first failing states:\n%s",
                path.c_str(), tolerated.c_str(), first.c_str());
}

}  // namespace powerloss
