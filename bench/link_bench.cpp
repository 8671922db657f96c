// Times the reply linker on generated sample areas of 50,000 and 400,000
// messages: a first run that links everything and a second run that finds
// nothing to change. The pass must grow linearly: the time per message at
// the large size within 1.3x of that at the small size, and the memory a
// run adds per message, (peak RSS large - peak RSS small) / (large - small),
// at most sizeof(LinkRecord) + 64 bytes.
//
// Each size is generated once; every repetition restores a pristine copy of
// the area before its first run, and the best time of the repetitions is
// kept. Exit code 1 when a bound is missed or a run fails.
//
// Usage: link_bench [--sizes N,N,...] [--repeat R] [--dir DIR]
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
  std::string lastLine;  // the linker's summary line
};

// Runs tressel on the area with its output in a file; wall time from fork
// to reaping, peak resident memory from wait4.
RunResult RunLinker(const std::string& area, const std::string& outputFile) {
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
    execl(TRESSEL_BINARY, TRESSEL_BINARY, area.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

struct SizeResult {
  uint32_t messages = 0;
  RunResult first, second;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {50000, 400000};
  int repeat = 5;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');)
        sizes.push_back(static_cast<uint32_t>(std::stoul(item)));
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      root = argv[++i];
    } else {
      std::fprintf(stderr, "usage: link_bench [--sizes N,N,...] [--repeat R] [--dir DIR]\n");
      return 2;
    }
  }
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

  std::printf("tressel: %s\nsizeof(LinkRecord) = %zu bytes\n\n", TRESSEL_BINARY,
              sizeof(LinkRecord));
  std::printf("%9s  %-6s  %9s  %9s  %12s  %11s  %12s  %s\n", "messages", "run", "seconds", "cpu s",
              "msgs/s", "peak RSS", "ns per msg", "summary");
  std::vector<SizeResult> results;
  bool failed = false;
  for (uint32_t n : sizes) {
    const fs::path dir = fs::path(root) / ("area" + std::to_string(n));
    const fs::path pristine = dir / "pristine";
    fs::create_directories(pristine);
    const std::string base = (dir / "echo").string();
    double gen_seconds = 0;
    if (!Generate(base, n, &gen_seconds)) return 1;
    std::printf("%9u  %-6s  %9.3f  %9s  %12.0f  (written through the library with AF_CACHE)\n", n,
                "gen", gen_seconds, "", n / gen_seconds);
    for (const fs::path& f : AreaFiles(dir, "echo"))
      fs::copy_file(f, pristine / f.filename(), fs::copy_options::overwrite_existing);

    SizeResult best;
    best.messages = n;
    for (int rep = 0; rep < repeat; ++rep) {
      for (const fs::path& f : AreaFiles(pristine, "echo"))
        fs::copy_file(f, dir / f.filename(), fs::copy_options::overwrite_existing);
      RunResult runs[2] = {RunLinker(base, (dir / "out1.txt").string()),
                           RunLinker(base, (dir / "out2.txt").string())};
      for (int k = 0; k < 2; ++k) {
        RunResult& keep = k == 0 ? best.first : best.second;
        if (!runs[k].ok) {
          std::fprintf(stderr, "tressel failed on %s: %s\n", base.c_str(),
                       runs[k].lastLine.c_str());
          failed = true;
        }
        if (rep == 0 || runs[k].seconds < keep.seconds) {
          const long rss = std::max(keep.maxRssKb, runs[k].maxRssKb);
          keep = runs[k];
          keep.maxRssKb = rss;
        } else {
          keep.maxRssKb = std::max(keep.maxRssKb, runs[k].maxRssKb);
        }
      }
    }
    for (int k = 0; k < 2; ++k) {
      const RunResult& r = k == 0 ? best.first : best.second;
      std::printf("%9u  %-6s  %9.3f  %9.3f  %12.0f  %8.1f MB  %12.1f  %s\n", n,
                  k == 0 ? "link" : "again", r.seconds, r.cpuSeconds, n / r.seconds,
                  static_cast<double>(r.maxRssKb) / 1024.0, r.seconds * 1e9 / n,
                  r.lastLine.c_str());
    }
    results.push_back(best);
    fflush(stdout);
  }

  const SizeResult& small = results.front();
  const SizeResult& large = results.back();
  const double budget = static_cast<double>(sizeof(LinkRecord) + 64);
  std::printf("\n");
  for (int k = 0; k < 2; ++k) {
    const RunResult& s = k == 0 ? small.first : small.second;
    const RunResult& l = k == 0 ? large.first : large.second;
    const double ratio = (l.seconds / large.messages) / (s.seconds / small.messages);
    const double per_msg =
        static_cast<double>(l.maxRssKb - s.maxRssKb) * 1024.0 / (large.messages - small.messages);
    const bool time_ok = ratio <= 1.3, memory_ok = per_msg <= budget;
    failed = failed || !time_ok || !memory_ok;
    std::printf("%s run: time per message at %u / at %u = %.2f (bound 1.30) %s\n",
                k == 0 ? "first " : "second", large.messages, small.messages, ratio,
                time_ok ? "PASS" : "FAIL");
    std::printf("%s run: memory added per message = %.1f bytes (bound %.0f) %s\n",
                k == 0 ? "first " : "second", per_msg, budget, memory_ok ? "PASS" : "FAIL");
  }
  if (own_root) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return failed ? 1 : 0;
}
