#include "app/expand_args.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/area_list.h"
#include "app/ascii.h"
#include "msgbase/msgbase.h"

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
// entry exists.
Lookup Told(bool there, const std::error_code& ec) {
  if (there) return Lookup::THERE;
  const bool missing = !ec || ec == std::errc::no_such_file_or_directory ||
                       ec == std::errc::not_a_directory || ec == std::errc::filename_too_long;
  return missing ? Lookup::MISSING : Lookup::CANNOT_TELL;
}

// What two lookups tell together: one that found the entry wins, and one
// that could not tell outweighs one that found nothing.
Lookup Combined(Lookup a, Lookup b) {
  if (a == Lookup::THERE || b == Lookup::THERE) return Lookup::THERE;
  if (a == Lookup::CANNOT_TELL || b == Lookup::CANNOT_TELL) return Lookup::CANNOT_TELL;
  return Lookup::MISSING;
}

// A file of the area with this base path: ".sqd" (its Squish data file) or
// ".jhr" (its JAM header file), in any letter case.
Lookup AreaFile(const std::string& base, const char* extension, const PathLookup& lookUp) {
  if (base.empty() || base.back() == '/') return Lookup::MISSING;
  std::string candidate = base + extension;
  const size_t at = base.size() + 1;
  Lookup told = Lookup::MISSING;
  for (int variant = 0; variant < 8; ++variant) {
    for (int k = 0; k < 3; ++k) {
      candidate[at + k] =
          static_cast<char>(extension[1 + k] - ((variant & (1 << k)) ? 'a' - 'A' : 0));
    }
    const Lookup one = lookUp(candidate, LookupKind::REGULAR_FILE);
    if (one == Lookup::THERE) return one;
    told = Combined(told, one);
  }
  return told;
}

// The data file of a Squish area or the header file of a JAM area.
Lookup DataFile(const std::string& base, const PathLookup& lookUp) {
  const Lookup squish = AreaFile(base, ".sqd", lookUp);
  if (squish == Lookup::THERE) return squish;
  return Combined(squish, AreaFile(base, ".jhr", lookUp));
}

// Whether an argument whose lookups could not tell is an option: the
// grammar of options takes it, and so does the file it names. A flag counts
// alone (/A, /V, /X, /?), although the parser ignores what follows its
// letter, so that /var/... is not taken for /V; /S and /F need their file
// to be there, as the reader would open it, or its lookup to fail as well,
// so that /srv/... stays a path while the file of /S/etc/squish.cfg is
// read. A run whose file cannot be read then ends with the reader's error.
bool IsOptionAfterAll(const std::string& arg, const PathLookup& lookUp) {
  const char letter = FoldCase(arg[1]);
  if (arg.size() == 2) return std::string_view("afsvx?").find(letter) != std::string_view::npos;
  if (letter != 's' && letter != 'f') return false;
  const std::string file = arg.substr(2);
  std::string found(file.size() + 1, '\0');
  if (MbFindPath(file.c_str(), found.data(), static_cast<uint32_t>(found.size()))) {
    found.resize(file.size());
  } else {
    found = file;
  }
  return lookUp(found, LookupKind::ENTRY) != Lookup::MISSING;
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

Lookup LookUpPath(const std::string& path, LookupKind kind) {
  std::error_code ec;
  switch (kind) {
    case LookupKind::ENTRY: {
      // The link itself first: one that leads nowhere is there too.
      const Lookup link = Told(fs::exists(fs::symlink_status(path, ec)), ec);
      if (link == Lookup::THERE) return link;
      return Combined(link, Told(fs::exists(path, ec), ec));
    }
    case LookupKind::REGULAR_FILE:
      return Told(fs::is_regular_file(path, ec), ec);
    case LookupKind::DIRECTORY:
      return Told(fs::is_directory(path, ec), ec);
  }
  return Lookup::CANNOT_TELL;
}

bool IsSlashPath(const std::string& arg, const PathLookup& lookUp) {
  if (arg.empty() || arg[0] != '/') return false;
  const size_t wildcard = arg.find_first_of("*?");
  // What names the entry: the directory part of a pattern, or the argument.
  const std::string entry =
      wildcard == std::string::npos
          ? arg
          : arg.substr(0, DirectoryPartLength(arg, wildcard, CommandLineRules{true, false}));
  if (entry.find_first_not_of('/') == std::string::npos) return false;
  Lookup told =
      lookUp(entry, wildcard == std::string::npos ? LookupKind::ENTRY : LookupKind::DIRECTORY);
  if (told == Lookup::THERE) return !IsRootDirectory(entry);
  if (wildcard == std::string::npos) {
    told = Combined(told, DataFile(StripAreaExtension(arg), lookUp));
    if (told == Lookup::THERE) return true;
  }
  return told == Lookup::CANNOT_TELL && !IsOptionAfterAll(arg, lookUp);
}
