// What the command line needs of the system it runs on: the rules that
// differ between Linux and Windows, and the calls behind them. One
// implementation file per system, chosen by the build
// (command_line_posix.cpp, command_line_windows.cpp); everything else of
// the command line works on text and is the same everywhere.
#ifndef TRESSEL_COMMAND_LINE_H_
#define TRESSEL_COMMAND_LINE_H_

#include <functional>
#include <string>

struct CommandLineRules {
  // Whether an argument that begins with '/' may be an area path: on Linux
  // absolute paths begin with it, so one that names something existing is
  // a path (IsSlashPath). Otherwise '/' always begins an option.
  bool slashPaths;
  // Where a pattern's directory part ends. Linux: at the last '/' before
  // the first wildcard. Windows: at the nearest '\', '/' or ':' before it,
  // where a ':' other than that of a drive letter ("C:") leaves the
  // argument unexpanded.
  bool driveLetters;
};

// The rules of the system the program was built for.
extern const CommandLineRules SYSTEM_RULES;

// The command line as the process received it, before the C runtime split
// it into argv, on a system where the program and not the shell splits it
// (Windows); null where argv is all there is (Linux).
const char* RawCommandLine();

// Calls onName with the name of every entry of directory, as written (""
// is the current directory), files and directories alike, "." and ".."
// among them where the system lists them. Nothing is called for a
// directory that cannot be read.
void ListDirectory(const std::string& directory,
                   const std::function<void(const std::string& name)>& onName);

#endif  // TRESSEL_COMMAND_LINE_H_
