// Command-line arguments: expansion of the wildcard patterns that reach the
// program, the C runtime's splitting of a Windows command line (to know
// which arguments were quoted), and on Linux telling absolute area paths
// from options, since both begin with '/'.
#ifndef TRESSEL_EXPAND_ARGS_H_
#define TRESSEL_EXPAND_ARGS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

// Whether name matches pattern: '*' matches any run of characters, '?' any
// one character, everything else itself with ASCII letter case ignored.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// The length of the directory part of a pattern whose first wildcard is at
// wildcard, by rules (see CommandLineRules): 0 when it has none, npos when
// the argument is not to be expanded (a ':' that is no drive letter's).
size_t DirectoryPartLength(const std::string& arg, size_t wildcard, const CommandLineRules& rules);

// Expands one argument. An argument holding '*' or '?' is a pattern over
// the names of one directory, its directory part as written (the current
// directory when there is none). Each name found, files and directories
// alike, "." and ".." excepted, becomes that directory part followed by the
// name; the results are sorted ignoring case. A pattern that matches
// nothing stays as written, and so does one that can only be an option: in
// the root directory on Linux ("/?"), beginning with '/' on Windows. Any
// other argument stays as it is.
std::vector<std::string> ExpandArg(const std::string& arg,
                                   const CommandLineRules& rules = SYSTEM_RULES);

// One argument of a command line split as the C runtime of Windows splits
// it, and whether it began with a double quote there.
struct SplitArg {
  std::string text;
  bool quoted;
  bool operator==(const SplitArg&) const = default;
};

// Splits a command line as the C runtime does for argv: the program name
// up to the first blank, or between double quotes; then arguments separated
// by blanks outside double quotes, where 2n backslashes before a '"' stand
// for n and the quote counts, 2n+1 for n and a literal '"', "" inside
// quotes for a literal '"', and other backslashes for themselves.
std::vector<SplitArg> SplitCommandLine(std::string_view line);

// ExpandArg over argv[1..argc-1]; argv[0] is kept first, unexpanded. When
// rawCommandLine is given (RawCommandLine()), an argument that began with
// a double quote there is not expanded; when its split does not give argv,
// quoting is not known and every argument is expanded.
std::vector<std::string> ExpandArgs(int argc, const char* const* argv,
                                    const char* rawCommandLine = nullptr);

// What a lookup of a path tells of the entry it names. A lookup that fails
// for another reason than a missing name (an I/O error, a loop of links)
// cannot tell.
enum class Lookup { MISSING, THERE, CANNOT_TELL };

// What a lookup asks for: an entry of any kind (a link that leads nowhere
// among them), a regular file, a directory.
enum class LookupKind { ENTRY, REGULAR_FILE, DIRECTORY };

using PathLookup = std::function<Lookup(const std::string& path, LookupKind kind)>;

// The system's answer.
Lookup LookUpPath(const std::string& path, LookupKind kind);

// Whether an argument that begins with '/' is an area path rather than an
// option, by the lookups of lookUp: it names an existing file or directory
// other than the root directory, or it is the base path of an area whose
// data file exists (".sqd", or a JAM area's ".jhr", in any letter case,
// after dropping a ".SQ?" or JAM extension), or it is a pattern that matched nothing in an existing
// directory other than the root. When the lookups found nothing and one of
// them could not tell, it is a path unless it has the form of an accepted
// option: a flag alone ("/A", "/v", "/X", "/?"), or /S or /F followed by
// the name of a file that is there (found by the library's rule for letter
// case, as the readers open it) or whose lookup cannot tell either, or by
// nothing. So a failed lookup neither hides a configuration file nor turns
// /var/... or /srv/... into an option.
bool IsSlashPath(const std::string& arg, const PathLookup& lookUp = LookUpPath);

#endif  // TRESSEL_EXPAND_ARGS_H_
