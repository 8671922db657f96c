#include "app/expand_args.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/area_list.h"
#include "app/ascii.h"

namespace fs = std::filesystem;

namespace {

// Position of the '/' that ends the directory part of a pattern, or npos
// when the pattern has no directory part; wildcard is the position of its
// first '*' or '?'.
size_t DirectoryEnd(const std::string& arg, size_t wildcard) {
  if (wildcard == 0) return std::string::npos;
  return arg.rfind('/', wildcard - 1);
}

bool IsRootDirectory(const std::string& path) {
  std::error_code ec;
  return fs::equivalent(path, "/", ec);
}

// A lookup that failed for another reason than a name that is not there
// (an I/O error, a loop of links): the system cannot tell whether the
// entry exists, so the argument is not taken for an option on that ground.
bool CannotTell(const std::error_code& ec) {
  return ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
         ec != std::errc::filename_too_long;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec)) || CannotTell(ec)) return true;
  return fs::exists(path, ec) || CannotTell(ec);
}

bool HasDataFile(const std::string& base) {
  if (base.empty() || base.back() == '/') return false;
  std::string candidate = base + ".sqd";
  const size_t at = base.size() + 1;
  for (int variant = 0; variant < 8; ++variant) {
    candidate[at] = (variant & 1) ? 'S' : 's';
    candidate[at + 1] = (variant & 2) ? 'Q' : 'q';
    candidate[at + 2] = (variant & 4) ? 'D' : 'd';
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) || CannotTell(ec)) return true;
  }
  return false;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  // Greedy match with one backtrack point: the last '*' seen. Linear in
  // practice and never exponential.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> ExpandArg(const std::string& arg) {
  const size_t wildcard = arg.find_first_of("*?");
  if (wildcard == std::string::npos) return {arg};
  const size_t dirEnd = DirectoryEnd(arg, wildcard);
  std::string directory;
  if (dirEnd != std::string::npos) {
    directory = arg.substr(0, dirEnd + 1);
    if (IsRootDirectory(directory)) return {arg};
  }
  const std::string_view pattern = std::string_view(arg).substr(dirEnd + 1);

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(directory.empty() ? fs::path(".") : fs::path(directory), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (MatchesPattern(pattern, name)) names.push_back(directory + name);
  }
  if (names.empty()) return {arg};
  // Case ignored, ties broken by the bytes: the order never depends on the
  // directory's.
  std::sort(names.begin(), names.end(), LessNoCase);
  return names;
}

std::vector<std::string> ExpandArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  if (argc < 1) return args;
  args.emplace_back(argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> expanded = ExpandArg(argv[i]);
    args.insert(args.end(), std::make_move_iterator(expanded.begin()),
                std::make_move_iterator(expanded.end()));
  }
  return args;
}

bool IsSlashPath(const std::string& arg) {
  if (arg.empty() || arg[0] != '/') return false;
  const size_t wildcard = arg.find_first_of("*?");
  if (wildcard != std::string::npos) {
    const size_t dirEnd = DirectoryEnd(arg, wildcard);
    const std::string directory = arg.substr(0, dirEnd + 1);
    std::error_code ec;
    const bool directoryThere = fs::is_directory(directory, ec) || CannotTell(ec);
    return directoryThere && !IsRootDirectory(directory);
  }
  if (Exists(arg)) return !IsRootDirectory(arg);
  return HasDataFile(StripAreaExtension(arg));
}
