// Fuzz target: what Tressel reads before it opens an area. The first byte
// of the input chooses the part, the rest is its input:
//   0  the configuration file reader, over the bytes through fmemopen
//   1  the toss log reader, likewise
//   2  the command line: the bytes split at NUL bytes into arguments, then
//      wildcard expansion and option parsing as the driver runs them
//   3  the wildcard matcher, pattern and name split at the first NUL byte,
//      against a plain dynamic-programming matcher
// After the readers and the parser the area list must keep its promises:
// no empty path, no wildcard in a path, no path or tag listed twice.
//
// Expansion and the test for slash paths ask the real file system (through
// std::filesystem, not the library's seam). The command line is parsed in
// an empty directory of the target's own, on tmpfs where there is one
// (entered for that step only, so that libFuzzer's relative paths hold),
// and the arguments are rewritten so that they cannot name anything outside
// it: ".." loses its second dot, and an option or a slash path keeps only
// its leading '/'.
// What remains reaches outside only as a stat of a name in the root
// directory. Nothing is ever written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/area_list.h"
#include "app/ascii.h"
#include "app/driver.h"
#include "app/expand_args.h"
#include "app/options.h"
#include "fuzz/fuzz_area.h"

namespace {

constexpr size_t MAX_ARGS = 64;
constexpr size_t MAX_MATCH_LENGTH = 256;

std::string workDir;
int homeDir = -1;  // where libFuzzer runs: its corpus and artifact paths are relative to it

void RemoveWorkDir() {
  if (!workDir.empty()) ::rmdir(workDir.c_str());
}

void MakeEmptyDirectory() {
  homeDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (homeDir < 0) fuzzarea::Fail("can't open the working directory");
  for (const char* parent : {"/dev/shm", "/tmp"}) {
    std::string dir = std::string(parent) + "/tressel-args-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) continue;
    workDir = dir;
    std::atexit(RemoveWorkDir);
    return;
  }
  fuzzarea::Fail("no empty directory to run in");
}

// The command line is parsed in the empty directory, and only there.
class InEmptyDirectory {
 public:
  InEmptyDirectory() {
    if (::chdir(workDir.c_str()) != 0) fuzzarea::Fail("can't enter " + workDir);
  }
  ~InEmptyDirectory() {
    if (::fchdir(homeDir) != 0) fuzzarea::Fail("can't return from " + workDir);
  }
  InEmptyDirectory(const InEmptyDirectory&) = delete;
  InEmptyDirectory& operator=(const InEmptyDirectory&) = delete;
};

void ResetDriver() {
  areaList = AreaList();
  optFixAll = optResetLinks = optVerbose = optTossLog = false;
}

void CheckAreaList() {
  const std::vector<AreaEntry>& entries = areaList.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i].path;
    if (path.empty()) fuzzarea::Fail("an area with an empty path");
    if (path.find_first_of("*?") != std::string::npos) {
      fuzzarea::Fail("an area path with a wildcard", path);
    }
    for (size_t j = 0; j < i; ++j) {
      if (EqualNoCase(entries[j].path, path)) fuzzarea::Fail("a path listed twice", path);
    }
  }
  const std::vector<std::string>& tags = areaList.tags();
  for (size_t i = 0; i < tags.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (EqualNoCase(tags[j], tags[i])) fuzzarea::Fail("a tag listed twice", tags[i]);
    }
  }
}

void ReadStream(std::string_view bytes, bool (*read)(std::FILE*, const char*)) {
  // fmemopen refuses a buffer of size 0.
  std::string buffer(bytes);
  if (buffer.empty()) buffer = "\n";
  std::FILE* in = ::fmemopen(buffer.data(), buffer.size(), "r");
  if (in == nullptr) fuzzarea::Fail("fmemopen failed");
  read(in, "(memory)");
  std::fclose(in);
}

// Keeps an argument inside the working directory (see the top of the file).
std::string Confine(std::string arg) {
  for (size_t at; (at = arg.find("..")) != std::string::npos;) arg[at + 1] = '_';
  if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) {
    for (size_t i = 1; i < arg.size(); ++i) {
      if (arg[i] == '/') arg[i] = '_';
    }
  }
  return arg;
}

void ParseCommandLine(std::string_view bytes) {
  const InEmptyDirectory there;
  std::vector<std::string> args{"tressel"};
  size_t at = 0;
  while (at <= bytes.size() && args.size() < MAX_ARGS) {
    size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) end = bytes.size();
    args.push_back(Confine(std::string(bytes.substr(at, end - at))));
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  const std::vector<std::string> expanded = ExpandArgs(static_cast<int>(argv.size()), argv.data());
  // The directory is empty: a pattern can only stay as written.
  if (expanded != args) fuzzarea::Fail("an argument expanded in an empty directory");
  std::vector<const char*> parsed;
  for (const std::string& arg : expanded) parsed.push_back(arg.c_str());
  parsed.push_back(nullptr);
  ParseArgs(static_cast<int>(expanded.size()), parsed.data());
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// match[i][j]: the first i characters of the pattern match the first j of
// the name.
bool ReferenceMatch(std::string_view pattern, std::string_view name) {
  std::vector<std::vector<char>> match(pattern.size() + 1, std::vector<char>(name.size() + 1, 0));
  match[0][0] = 1;
  for (size_t i = 1; i <= pattern.size(); ++i) {
    const char p = pattern[i - 1];
    for (size_t j = 0; j <= name.size(); ++j) {
      if (p == '*') {
        match[i][j] = match[i - 1][j] || (j > 0 && match[i][j - 1]);
      } else if (j > 0) {
        match[i][j] = match[i - 1][j - 1] && (p == '?' || Fold(p) == Fold(name[j - 1]));
      }
    }
  }
  return match[pattern.size()][name.size()] != 0;
}

void CompareMatchers(std::string_view bytes) {
  const size_t split = std::min(bytes.find('\0'), bytes.size());
  const std::string_view pattern = bytes.substr(0, std::min(split, MAX_MATCH_LENGTH));
  const std::string_view rest = split < bytes.size() ? bytes.substr(split + 1) : std::string_view();
  const std::string_view name = rest.substr(0, std::min(rest.size(), MAX_MATCH_LENGTH));
  if (MatchesPattern(pattern, name) != ReferenceMatch(pattern, name)) {
    fuzzarea::Fail("MatchesPattern disagrees with the reference",
                   "pattern \"" + std::string(pattern) + "\", name \"" + std::string(name) + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzarea::Start();
  MakeEmptyDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  ResetDriver();
  switch (bytes[0] % 4) {
    case 0:
      ReadStream(rest, ReadSquishConfigStream);
      break;
    case 1:
      ReadStream(rest, ReadTossLogStream);
      break;
    case 2:
      ParseCommandLine(rest);
      break;
    default:
      CompareMatchers(rest);
      return 0;
  }
  CheckAreaList();
  ResetDriver();
  return 0;
}
