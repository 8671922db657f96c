#include <windows.h>

#include "app/command_line.h"

// The C runtime of MinGW expands wildcards in argv before main when this is
// not 0 (a toolchain may be built to do it by default). The program expands
// them itself, by its own rules, and must see which arguments were quoted.
extern "C" {
int _dowildcard = 0;
}

// '/' begins an option whatever follows; paths take '\', '/' and drive
// letters.
const CommandLineRules SYSTEM_RULES = {false, true};

const char* RawCommandLine() { return GetCommandLineA(); }

void ListDirectory(const std::string& directory,
                   const std::function<void(const std::string& name)>& onName) {
  // The directory part ends in a separator or a drive's ':' (or is empty),
  // so "*" appended names every entry of it; "C:*" is the current
  // directory of drive C. The names are those of the ANSI code page, as
  // the file calls of the library take them.
  const std::string pattern = directory + "*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    onName(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}
