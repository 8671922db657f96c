// Command-line arguments on Linux: expansion of the wildcard patterns that
// reach the program, and telling absolute area paths from options, since
// both begin with '/'.
#ifndef TRESSEL_EXPAND_ARGS_H_
#define TRESSEL_EXPAND_ARGS_H_

#include <string>
#include <string_view>
#include <vector>

// Whether name matches pattern: '*' matches any run of characters, '?' any
// one character, everything else itself with ASCII letter case ignored.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// Expands one argument. An argument holding '*' or '?' is a pattern over
// the names of one directory: the part up to the last '/' before the first
// wildcard, as written (the current directory when there is none). Each
// name found, files and directories alike, "." and ".." excepted, becomes
// that directory part followed by the name; the results are sorted
// ignoring case. A pattern that matches nothing stays as written, and so
// does one whose directory part is the root directory, where the argument
// can only be an option such as "/?". Any other argument stays as it is.
std::vector<std::string> ExpandArg(const std::string& arg);

// ExpandArg over argv[1..argc-1]; argv[0] is kept first, unexpanded.
std::vector<std::string> ExpandArgs(int argc, const char* const* argv);

// Whether an argument that begins with '/' is an area path rather than an
// option: it names an existing file or directory other than the root
// directory, or it is the base path of an area whose data file exists
// (".sqd" in any letter case, after dropping a ".SQ?" extension), or it is
// a pattern that matched nothing in an existing directory other than the
// root.
bool IsSlashPath(const std::string& arg);

#endif  // TRESSEL_EXPAND_ARGS_H_
