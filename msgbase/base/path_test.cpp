/*
 * Runs a table of literal paths through both length functions. The preprocessor picks the
 * platform's rows, since "C:/area" has root 3 on Windows but 0 elsewhere.
 */
#include "msgbase/base/path.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using msgbase::PathDirectoryLength;
using msgbase::PathRootLength;

// Both lengths count from the start of path, and directory is never less than root.
struct Case {
  const char* path;
  size_t root;       // PathRootLength
  size_t directory;  // PathDirectoryLength
};

TEST(PathTest, RootAndDirectoryEndWhereThePlatformSays) {
  // Repeated separators are not collapsed: the last one in "mail//area" is at index 5, so the
  // directory keeps one slash.
  const Case cases[] = {
      {"", 0, 0},
      {"area", 0, 0},
      {"mail/area", 0, 4},
      {"mail//area", 0, 5},
      {"mail/", 0, 4},
      {"/area", 1, 1},
      {"/var/mail/area", 1, 9},
#ifdef _WIN32
      {"mail\\area", 0, 4},
      {"mail\\echo/area", 0, 9},
      {"\\area", 1, 1},
      {"C:area", 2, 2},
      {"C:\\area", 3, 3},
      {"C:/area", 3, 3},
      {"C:\\fido\\new\\area", 3, 11},
      {"C:fido\\area", 2, 6},
      {"\\\\server\\share\\area", 15, 15},
      {"\\\\server\\share\\fido\\area", 15, 19},
      {"//server/share/fido/area", 15, 19},
      {"\\\\server\\share", 14, 14},
      {"\\\\server", 8, 8},
      {"//area", 6, 6},  // a network path that names only its server
#else
      {"//area", 1, 1},  {"mail\\area", 0, 0},  // a backslash is part of a name
      {"C:/area", 0, 2},
#endif
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop; the streamed path identifies the failing row.
    EXPECT_EQ(PathRootLength(c.path), c.root) << c.path;
    EXPECT_EQ(PathDirectoryLength(c.path), c.directory) << c.path;
  }
}

}  // namespace
