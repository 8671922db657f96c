// Paths as text: where the directory part of a path ends. Nothing here asks
// the system; which characters separate, and what a path may begin with,
// is chosen once, when the library is compiled for its platform: '/' on
// Linux; '\' and '/', a drive prefix ("C:") and a network share
// ("\\server\share") on Windows.
#ifndef MSGBASE_BASE_PATH_H_
#define MSGBASE_BASE_PATH_H_

#include <cstddef>

namespace msgbase {

// Whether c separates the components of a path.
bool IsPathSeparator(char c);

// The length of the root of path: the part that names no directory to make
// ("/"; on Windows also "C:", "C:\", "\\server\share\"), 0 for a relative
// path.
size_t PathRootLength(const char* path);

// The length of the directory part of path, the folder that holds its last
// component: the text before the last separator, or the root alone when
// the last separator is the root's ("/x" gives "/", "C:\x" gives "C:\",
// "C:x" gives "C:"); 0 when path names an entry of the working directory.
size_t PathDirectoryLength(const char* path);

}  // namespace msgbase

#endif  // MSGBASE_BASE_PATH_H_
