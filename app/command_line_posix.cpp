#include <filesystem>
#include <system_error>

#include "app/command_line.h"

namespace fs = std::filesystem;

// The shell has split the command line and expanded what it could; an
// argument that begins with '/' is an absolute path as often as an option.
const CommandLineRules SYSTEM_RULES = {true, false};

const char* RawCommandLine() { return nullptr; }

void ListDirectory(const std::string& directory,
                   const std::function<void(const std::string& name)>& onName) {
  std::error_code ec;
  fs::directory_iterator it(directory.empty() ? fs::path(".") : fs::path(directory), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    onName(it->path().filename().string());
  }
}
