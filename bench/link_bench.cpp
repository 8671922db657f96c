// Times the reply linker on generated sample areas (50,000, 400,000 and
// 1,000,000 messages by default): a first run that links everything and a
// second run (a relink) that finds nothing to change, then a run under /A
// that readdresses the replies to "All" and a relink under /A, each
// measured side by side with the floors in the same repetition: read_floor,
// which reads the same area with the least work there is (the three records
// of every message, through positional reads and through a mapping of the
// data file), relink_floor, the least work that gives exactly a relink's
// answer (run on the area as the relink beside it finds it), and, with
// --before, another build of the linker (the one before a change) on the
// same pristine area.
//
// The first repetition holds the linker to relink_floor's answer: the
// headers a first link and a first run under /A change are those the floor
// counts, a relink changes none, and after the first link every header of
// a linkable message is, byte for byte, the one the floor computed.
//
// For each run it prints the median wall time of the repetitions, its
// median ratios to the floors and to the other build taken repetition by
// repetition, the peak resident memory and the system calls per message
// (reads and writes, from /proc/PID/io). The pass must grow linearly: the
// time per message at the largest size within 1.3x of that at the smallest,
// and the memory a run adds per message, (peak RSS large - peak RSS small) /
// (large - small), at most sizeof(LinkRecord) + sizeof(MessageHeader) + 64
// bytes (a record and at most one kept header per message). The goals of the
// read cache are printed as met or missed.
//
// Each size is generated once; every repetition restores a pristine copy of
// the area before a first run. Exit code 1 when a bound is missed or a run
// fails.
//
// Usage: link_bench [--sizes N,N,...] [--repeat R] [--dir DIR] [--before TRESSEL]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/matching.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/generator.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system
  long maxRssKb = 0;
  uint64_t syscalls = 0;  // read and write calls of every kind
  std::string lastLine;   // the program's last line of output
};

// Reads and writes the process made, from /proc/PID/io of the exited child
// before it is reaped.
uint64_t ReadWriteCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  uint64_t total = 0;
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "syscr:" || key == "syscw:") total += value;
  }
  return total;
}

// Runs a program on the area with its output in a file; wall time from fork
// to exit, peak resident memory from wait4.
RunResult Run(const std::vector<std::string>& argv, const std::string& outputFile) {
  RunResult r;
  // Write back what earlier steps left dirty, so that the kernel's
  // writeback of it is not charged to this run.
  sync();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.syscalls = ReadWriteCalls(pid);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.maxRssKb = usage.ru_maxrss;
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(outputFile);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) r.lastLine = line;
  }
  return r;
}

bool Generate(const std::string& base, uint32_t count, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  if (!MbInit(nullptr)) return false;
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_REPLACE, AF_CACHE, nullptr);
  if (area == nullptr) {
    std::fprintf(stderr, "can't create %s: %s\n", base.c_str(), MbErrorText(MbGetError()));
    MbDone();
    return false;
  }
  std::string error;
  const bool ok = areatool::GenerateMessages(area, count, 1, &error);
  if (!ok) std::fprintf(stderr, "generating %s: %s\n", base.c_str(), error.c_str());
  const bool closed = MbCloseArea(area);
  MbDone();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok && closed;
}

// The area's three files, found whatever the letter case of their
// extensions.
std::vector<fs::path> AreaFiles(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file.size() == name.size() + 4 && file.compare(0, name.size(), name) == 0 &&
        file[name.size()] == '.')
      files.push_back(e.path());
  }
  return files;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one repetition, by name.
enum RunKind {
  FLOOR_PREAD,
  FLOOR_MAP,
  LINK,
  RELINK_FLOOR,
  AGAIN,
  FIX_ALL,
  RELINK_FLOOR_A,
  AGAIN_A,
  BEFORE_LINK,
  BEFORE_AGAIN,
  RUN_KINDS
};
const char* const RUN_NAMES[RUN_KINDS] = {"pread floor", "mmap floor",  "link",     "relink floor",
                                          "again",       "first /A",    "floor /A", "again /A",
                                          "before link", "before again"};

// The headers a run of the linker updated, from its closing line; -1 when
// the line says none.
long UpdatedCount(const std::string& line) {
  long updated = -1;
  if (std::sscanf(line.c_str(), "%*d msg(s) in %*d area(s) processed, %ld", &updated) != 1)
    return -1;
  return updated;
}

// relink_floor's answer: the headers to change and, with --headers or
// --stored, the checksum of the headers.
struct FloorAnswer {
  long toChange = -1;
  unsigned long long checksum = 0;
};
FloorAnswer ParseFloor(const std::string& line) {
  FloorAnswer a;
  long seen = 0, linkable = 0;
  if (std::sscanf(line.c_str(),
                  "%ld messages seen, %ld linkable, %ld headers to change, headers checksum %llx",
                  &seen, &linkable, &a.toChange, &a.checksum) < 3)
    a.toChange = -1;
  return a;
}

struct SizeResult {
  uint32_t messages = 0;
  std::vector<RunResult> runs[RUN_KINDS];  // one per repetition

  bool Has(RunKind k) const { return !runs[k].empty(); }
  double MedianSeconds(RunKind k) const {
    std::vector<double> v;
    for (const RunResult& r : runs[k]) v.push_back(r.seconds);
    return Median(v);
  }
  double MedianCpu(RunKind k) const {
    std::vector<double> v;
    for (const RunResult& r : runs[k]) v.push_back(r.cpuSeconds);
    return Median(v);
  }
  // The median of a / b, taken repetition by repetition.
  double MedianRatio(RunKind a, RunKind b) const {
    std::vector<double> v;
    for (size_t i = 0; i < runs[a].size() && i < runs[b].size(); ++i)
      v.push_back(runs[a][i].seconds / runs[b][i].seconds);
    return Median(v);
  }
  long PeakRssKb(RunKind k) const {
    long peak = 0;
    for (const RunResult& r : runs[k]) peak = std::max(peak, r.maxRssKb);
    return peak;
  }
  double CallsPerMessage(RunKind k) const {
    std::vector<double> v;
    for (const RunResult& r : runs[k]) v.push_back(static_cast<double>(r.syscalls) / messages);
    return Median(v);
  }
};

bool IsFloor(RunKind k) {
  return k == FLOOR_PREAD || k == FLOOR_MAP || k == RELINK_FLOOR || k == RELINK_FLOOR_A;
}

// One line per run: a linker's also with its ratios to the floors, a
// relink's to the relink floor and, for this build's, to the build before.
void PrintRow(const SizeResult& s, RunKind k) {
  const RunKind before = k == LINK ? BEFORE_LINK : BEFORE_AGAIN;
  char ratios[128] = "";
  if (!IsFloor(k)) {
    char vsBefore[16] = "";
    if ((k == LINK || k == AGAIN) && s.Has(before))
      std::snprintf(vsBefore, sizeof vsBefore, "%.2f", s.MedianRatio(k, before));
    char vsRelink[16] = "";
    if (k == AGAIN || k == AGAIN_A)
      std::snprintf(vsRelink, sizeof vsRelink, "%.2f",
                    s.MedianRatio(k, k == AGAIN ? RELINK_FLOOR : RELINK_FLOOR_A));
    std::snprintf(ratios, sizeof ratios, "%8.2f  %8.2f  %9s  %9s", s.MedianRatio(k, FLOOR_PREAD),
                  s.MedianRatio(k, FLOOR_MAP), vsRelink, vsBefore);
  }
  std::printf("%9u  %-12s  %8.3f  %8.3f  %8.0f  %8.1f MB  %9.3f  %s\n", s.messages, RUN_NAMES[k],
              s.MedianSeconds(k), s.MedianCpu(k), s.MedianSeconds(k) * 1e9 / s.messages,
              static_cast<double>(s.PeakRssKb(k)) / 1024.0, s.CallsPerMessage(k), ratios);
}

// The choices of the command line.
struct Options {
  std::vector<uint32_t> sizes = {50000, 400000, 1000000};
  int repeat = 5;
  std::string root;    // empty: a temporary folder of its own
  std::string before;  // another build of the linker, or empty
};

// False, having printed the usage, for an argument it does not know.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      options->sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');)
        options->sizes.push_back(static_cast<uint32_t>(std::stoul(item)));
    } else if (arg == "--repeat" && i + 1 < argc) {
      options->repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      options->root = argv[++i];
    } else if (arg == "--before" && i + 1 < argc) {
      options->before = fs::absolute(argv[++i]).string();
    } else {
      std::fprintf(stderr,
                   "usage: link_bench [--sizes N,N,...] [--repeat R] [--dir DIR] "
                   "[--before TRESSEL]\n");
      return false;
    }
  }
  return true;
}

// Runs the floors and the linker once on the pristine area at base, each
// run's output in out: a first link, a relink, a first pass under /A and a
// relink under /A, each relink beside the relink floor on the area as the
// relink finds it. With check, the linker is held to the floor's answers:
// the headers each run changes are those the floor counts, and the headers
// the first link writes are those the floor computed (*failed if not).
void RunRepetition(const std::string& base, const std::string& out, bool check, SizeResult* result,
                   bool* failed) {
  const auto keep = [&](RunKind k, const RunResult& r) {
    if (!r.ok) {
      std::fprintf(stderr, "%s failed on %s: %s\n", RUN_NAMES[k], base.c_str(), r.lastLine.c_str());
      *failed = true;
    }
    result->runs[k].push_back(r);
  };
  const auto updated = [&](RunKind k) { return UpdatedCount(result->runs[k].back().lastLine); };
  const auto answer = [&](RunKind k) { return ParseFloor(result->runs[k].back().lastLine); };
  const auto agree = [&](const char* what, long linker, long floor) {
    if (!check || (linker >= 0 && linker == floor)) return;
    std::fprintf(stderr, "%s on %s: tressel %ld, relink floor %ld\n", what, base.c_str(), linker,
                 floor);
    *failed = true;
  };
  const FloorAnswer first =
      check ? ParseFloor(Run({RELINK_FLOOR_BINARY, "--headers", base}, out).lastLine)
            : FloorAnswer{};
  keep(FLOOR_PREAD, Run({READ_FLOOR_BINARY, "pread", base}, out));
  keep(FLOOR_MAP, Run({READ_FLOOR_BINARY, "mmap", base}, out));
  keep(LINK, Run({TRESSEL_BINARY, base}, out));
  agree("headers a first link changes", updated(LINK), first.toChange);
  if (check && ParseFloor(Run({RELINK_FLOOR_BINARY, "--stored", base}, out).lastLine).checksum !=
                   first.checksum) {
    std::fprintf(stderr, "%s: the headers written differ from those the floor computed\n",
                 base.c_str());
    *failed = true;
  }
  keep(RELINK_FLOOR, Run({RELINK_FLOOR_BINARY, base}, out));
  keep(AGAIN, Run({TRESSEL_BINARY, base}, out));
  agree("headers a relink changes", updated(AGAIN), answer(RELINK_FLOOR).toChange);
  agree("headers a relink changes", updated(AGAIN), 0);
  const FloorAnswer fixAll =
      check ? ParseFloor(Run({RELINK_FLOOR_BINARY, base, "/A"}, out).lastLine) : FloorAnswer{};
  keep(FIX_ALL, Run({TRESSEL_BINARY, base, "/A"}, out));
  agree("headers a first pass under /A changes", updated(FIX_ALL), fixAll.toChange);
  keep(RELINK_FLOOR_A, Run({RELINK_FLOOR_BINARY, base, "/A"}, out));
  keep(AGAIN_A, Run({TRESSEL_BINARY, base, "/A"}, out));
  agree("headers a relink under /A changes", updated(AGAIN_A), answer(RELINK_FLOOR_A).toChange);
}

// Generates the area of n messages under root and times every run on it,
// repetition by repetition, each from a pristine copy; prints its rows.
// *failed when a run fails; false when the area cannot be generated.
bool MeasureSize(uint32_t n, const std::string& root, const Options& options, SizeResult* result,
                 bool* failed) {
  const fs::path dir = fs::path(root) / ("area" + std::to_string(n));
  const fs::path pristine = dir / "pristine";
  fs::create_directories(pristine);
  const std::string base = (dir / "echo").string();
  double gen_seconds = 0;
  if (!Generate(base, n, &gen_seconds)) return false;
  std::printf("%9u  %-12s  %8.3f  (written through the library with AF_CACHE)\n", n, "gen",
              gen_seconds);
  for (const fs::path& f : AreaFiles(dir, "echo"))
    fs::copy_file(f, pristine / f.filename(), fs::copy_options::overwrite_existing);
  const auto restore = [&] {
    for (const fs::path& f : AreaFiles(pristine, "echo"))
      fs::copy_file(f, dir / f.filename(), fs::copy_options::overwrite_existing);
  };
  const std::string out = (dir / "out.txt").string();

  result->messages = n;
  const auto keep = [&](RunKind k, const RunResult& r) {
    if (!r.ok) {
      std::fprintf(stderr, "%s failed on %s: %s\n", RUN_NAMES[k], base.c_str(), r.lastLine.c_str());
      *failed = true;
    }
    result->runs[k].push_back(r);
  };
  for (int rep = 0; rep < options.repeat; ++rep) {
    restore();
    RunRepetition(base, out, rep == 0, result, failed);
    if (!options.before.empty()) {
      restore();
      keep(BEFORE_LINK, Run({options.before, base}, out));
      keep(BEFORE_AGAIN, Run({options.before, base}, out));
    }
  }
  for (int k = 0; k < RUN_KINDS; ++k) {
    if (result->Has(static_cast<RunKind>(k))) PrintRow(*result, static_cast<RunKind>(k));
  }
  std::printf("%9s  %s\n", "", result->runs[LINK].back().lastLine.c_str());
  return true;
}

// Prints whether the pass grew linearly from the smallest size to the
// largest, in time and in memory; false when it did not.
bool GrowsLinearly(const SizeResult& small, const SizeResult& large) {
  // The pass keeps the header of a message beside its record when the
  // message was never linked (nearly every one in a first link, few in a
  // relink), so at most one of each per message.
  const double budget = static_cast<double>(sizeof(LinkRecord) + sizeof(MessageHeader) + 64);
  bool linear = true;
  for (RunKind k : {LINK, AGAIN}) {
    const double ratio =
        (large.MedianSeconds(k) / large.messages) / (small.MedianSeconds(k) / small.messages);
    const double per_msg = static_cast<double>(large.PeakRssKb(k) - small.PeakRssKb(k)) * 1024.0 /
                           (large.messages - small.messages);
    const bool time_ok = ratio <= 1.3, memory_ok = per_msg <= budget;
    linear = linear && time_ok && memory_ok;
    std::printf("%-6s: time per message at %u / at %u = %.2f (bound 1.30) %s\n", RUN_NAMES[k],
                large.messages, small.messages, ratio, time_ok ? "PASS" : "FAIL");
    std::printf("%-6s: memory added per message = %.1f bytes (bound %.0f) %s\n", RUN_NAMES[k],
                per_msg, budget, memory_ok ? "PASS" : "FAIL");
  }
  return linear;
}

// The goals of the read cache and of the relink, where this run measured
// them.
void PrintGoals(const std::vector<SizeResult>& results) {
  const auto goal = [](const char* what, double value, double bound) {
    std::printf("goal: %-52s %6.2f (at most %.2f) %s\n", what, value, bound,
                value <= bound ? "met" : "missed");
  };
  for (const SizeResult& s : results) {
    char what[96];
    if (s.messages == 400000 || s.messages == 1000000) {
      std::snprintf(what, sizeof what, "relink at %u / mmap floor", s.messages);
      goal(what, s.MedianRatio(AGAIN, FLOOR_MAP), s.messages == 400000 ? 1.2 : 1.0);
      std::snprintf(what, sizeof what, "relink at %u / relink floor", s.messages);
      goal(what, s.MedianRatio(AGAIN, RELINK_FLOOR), 1.3);
      std::snprintf(what, sizeof what, "relink /A at %u / relink floor", s.messages);
      goal(what, s.MedianRatio(AGAIN_A, RELINK_FLOOR_A), 1.3);
      std::snprintf(what, sizeof what, "relink /A at %u / relink", s.messages);
      goal(what, s.MedianRatio(AGAIN_A, AGAIN), 1.05);
    }
    if (s.messages == 1000000) {
      goal("peak RSS of a relink /A at 1000000 (MiB)",
           static_cast<double>(s.PeakRssKb(AGAIN_A)) / 1024.0, 100.0);
    }
    if (s.Has(BEFORE_LINK)) {
      std::snprintf(what, sizeof what, "first link at %u / before", s.messages);
      goal(what, s.MedianRatio(LINK, BEFORE_LINK), 0.5);
      std::snprintf(what, sizeof what, "peak RSS at %u - before (MiB)", s.messages);
      goal(what,
           static_cast<double>(std::max(s.PeakRssKb(LINK), s.PeakRssKb(AGAIN)) -
                               std::max(s.PeakRssKb(BEFORE_LINK), s.PeakRssKb(BEFORE_AGAIN))) /
               1024.0,
           4.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  const std::vector<uint32_t>& sizes = options.sizes;
  const std::string& before = options.before;
  const int repeat = options.repeat;
  std::string root = options.root;
  if (sizes.size() < 2) {
    std::fprintf(stderr, "link_bench: give at least two sizes\n");
    return 2;
  }
  bool own_root = root.empty();
  if (own_root) {
    char pattern[] = "/tmp/link-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    root = pattern;
  }

  const char* cache = std::getenv("MSGBASE_READ_CACHE");
  std::printf("tressel: %s\nbefore:  %s\nfloors:  %s\n         %s\nMSGBASE_READ_CACHE: %s\n",
              TRESSEL_BINARY, before.empty() ? "(none; --before TRESSEL)" : before.c_str(),
              READ_FLOOR_BINARY, RELINK_FLOOR_BINARY, cache != nullptr ? cache : "(unset)");
  std::printf("sizeof(LinkRecord) = %zu bytes; %d repetitions, medians\n\n", sizeof(LinkRecord),
              repeat);
  std::printf("%9s  %-12s  %8s  %8s  %8s  %11s  %9s  %8s  %8s  %9s  %9s\n", "messages", "run",
              "seconds", "cpu s", "ns/msg", "peak RSS", "calls/msg", "x pread", "x mmap",
              "x relink", "x before");
  std::vector<SizeResult> results;
  bool failed = false;
  for (uint32_t n : sizes) {
    SizeResult result;
    if (!MeasureSize(n, root, options, &result, &failed)) return 1;
    results.push_back(result);
    fflush(stdout);
  }

  std::printf("\n");
  failed = !GrowsLinearly(results.front(), results.back()) || failed;
  std::printf("\n");
  PrintGoals(results);
  if (own_root) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return failed ? 1 : 0;
}
