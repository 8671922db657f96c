/*
 * Turns the raw arguments into the list the parser works on: patterns are replaced by the names
 * they match, unless the argument was quoted on the command line. ExpandArgs drives this, learning
 * the quoting from SplitCommandLine and passing unquoted arguments to ExpandArg, which splits off
 * the directory, matches its entries and sorts them. IsSlashPath separately decides whether an
 * argument beginning with '/' is a path or an option. Both treat the root directory specially, so
 * that options such as "/?" are not mistaken for patterns.
 */
#include "app/expand_args.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/area_list.h"
#include "app/ascii.h"

namespace fs = std::filesystem;

namespace {

// Compares the directories themselves, not their spelling, so "//" counts as the root too. If the
// comparison fails, the answer is false.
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
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // existing.
  if (fs::exists(fs::symlink_status(path, ec)) || CannotTell(ec)) return true;
  return fs::exists(path, ec) || CannotTell(ec);
}

bool HasDataFile(const std::string& base) {
  // With nothing before the extension, the lookup would be for a file named just ".sqd".
  if (base.empty() || base.back() == '/') return false;
  std::string candidate = base + ".sqd";
  const size_t at = base.size() + 1;
  // The three bits of variant choose the case of the three letters: 5 is binary 101 and gives
  // "SqD". The base itself must match exactly.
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
      // Lets the last '*' take one more character and retries from there. With "*.sqd" on
      // "a.b.sqd", the first '.' fits but 's' meets 'b', so the '*' grows until it covers "a.b".
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so what remains of the pattern after trailing '*' must be empty too.
  return p == pattern.size();
}

size_t DirectoryPartLength(const std::string& arg, size_t wildcard, const CommandLineRules& rules) {
  // At 0 the subtraction below would wrap around and search the whole argument.
  if (wildcard == 0) return 0;
  const size_t end = arg.find_last_of(rules.driveLetters ? "\\/:" : "/", wildcard - 1);
  if (end == std::string::npos) return 0;
  if (rules.driveLetters && arg[end] == ':' && end != 1) return std::string::npos;
  return end + 1;
}

std::vector<std::string> ExpandArg(const std::string& arg, const CommandLineRules& rules) {
  const size_t wildcard = arg.find_first_of("*?");
  if (wildcard == std::string::npos) return {arg};
  // On Windows such an argument is an option whatever it holds.
  if (!rules.slashPaths && arg[0] == '/') return {arg};
  const size_t directoryLength = DirectoryPartLength(arg, wildcard, rules);
  if (directoryLength == std::string::npos) return {arg};
  const std::string directory = arg.substr(0, directoryLength);
  // Keeps "/?" and "/V*" whole, so they reach the parser as options.
  if (rules.slashPaths && !directory.empty() && IsRootDirectory(directory)) return {arg};
  const std::string_view pattern = std::string_view(arg).substr(directoryLength);

  std::vector<std::string> names;
  ListDirectory(directory, [&](const std::string& name) {
    if (name != "." && name != ".." && MatchesPattern(pattern, name)) {
      names.push_back(directory + name);
    }
  });
  if (names.empty()) return {arg};
  // Case ignored, ties broken by the bytes: the order never depends on the
  // directory's.
  std::sort(names.begin(), names.end(), LessNoCase);
  return names;
}

std::vector<SplitArg> SplitCommandLine(std::string_view line) {
  std::vector<SplitArg> args;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  // The program name takes no escapes (a path cannot hold a '"'), and the
  // next argument begins right after its closing quote.
  SplitArg program{"", !line.empty() && line[0] == '"'};
  if (program.quoted) {
    // An unclosed quote takes the rest of the line as the program name.
    const size_t close = std::min(line.find('"', 1), line.size());
    program.text = line.substr(1, close - 1);
    i = std::min(close + 1, line.size());
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) program.text.push_back(line[i]);
  }
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    SplitArg arg{"", line[i] == '"'};
    bool inQuotes = false;
    while (i < line.size() && (inQuotes || !blank(line[i]))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      // Backslashes not followed by a quote are ordinary characters, as in C:\dir.
      if (backslashes > 0 && (i == line.size() || line[i] != '"')) {
        arg.text.append(backslashes, '\\');
        continue;
      }
      if (line[i] != '"') {
        arg.text.push_back(line[i++]);
        continue;
      }
      // Each pair before a quote becomes one backslash. An odd one left over makes the quote
      // literal; otherwise the quote opens or closes a quoted stretch.
      arg.text.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        arg.text.push_back('"');
      } else if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
        arg.text.push_back('"');
        ++i;
      } else {
        inQuotes = !inQuotes;
      }
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> ExpandArgs(int argc, const char* const* argv, const char* rawCommandLine) {
  std::vector<std::string> args;
  if (argc < 1) return args;
  std::vector<SplitArg> split;
  if (rawCommandLine != nullptr) split = SplitCommandLine(rawCommandLine);
  // The quoting is trusted only if the split agrees with argv in count and in each text after the
  // program name. Otherwise arguments are expanded as if unquoted.
  bool quotingKnown = split.size() == static_cast<size_t>(argc);
  for (int i = 1; quotingKnown && i < argc; ++i) {
    quotingKnown = argv[i] != nullptr && split[i].text == argv[i];
  }
  args.emplace_back(argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    if (quotingKnown && split[i].quoted) {
      args.emplace_back(argv[i]);
      continue;
    }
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
    // The argument begins with '/', so this part is at least "/". For "/V*" it is exactly that,
    // and the root check below makes it an option.
    const std::string directory =
        arg.substr(0, DirectoryPartLength(arg, wildcard, CommandLineRules{true, false}));
    std::error_code ec;
    const bool directoryThere = fs::is_directory(directory, ec) || CannotTell(ec);
    return directoryThere && !IsRootDirectory(directory);
  }
  if (Exists(arg)) return !IsRootDirectory(arg);
  // Nothing has this exact name, but it may be an area's base path or its index file:
  // "/x/area.sqi" is a path if "/x/area.sqd" exists.
  return HasDataFile(StripAreaExtension(arg));
}
