// Paths as text (see path.h). The one place where the library decides, at
// compile time, how the platform writes paths.
#include "msgbase/base/path.h"

namespace msgbase {

#ifdef _WIN32

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t PathRootLength(const char* path) {
  if (path[0] != '\0' && path[1] == ':') return IsPathSeparator(path[2]) ? 3 : 2;
  if (IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // \\server\share\: the server's name, then the share's; a path that
    // stops short of either is all root.
    size_t at = 2;
    for (int names = 0; names < 2; ++names) {
      while (path[at] != '\0' && !IsPathSeparator(path[at])) ++at;
      if (path[at] == '\0') return at;
      ++at;
    }
    return at;
  }
  return IsPathSeparator(path[0]) ? 1 : 0;
}

#else

bool IsPathSeparator(char c) { return c == '/'; }

size_t PathRootLength(const char* path) { return path[0] == '/' ? 1 : 0; }

#endif

size_t PathDirectoryLength(const char* path) {
  const size_t root = PathRootLength(path);
  size_t last = 0;
  bool found = false;
  for (size_t i = root; path[i] != '\0'; ++i) {
    if (IsPathSeparator(path[i])) {
      last = i;
      found = true;
    }
  }
  return found ? last : root;
}

}  // namespace msgbase
