// Area handles made by hand, for the tests that run one part of the
// library on files without MbOpenArea: a damaged area opens as it is,
// nothing of the base header is read or repaired, and an index needs no
// data file.
#ifndef MSGBASE_HANDLE_TEST_UTIL_H_
#define MSGBASE_HANDLE_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "msgbase/area.h"
#include "msgbase/base/file.h"

namespace handletest {

// The files that a hand-made handle opens, each shared, with its access
// (FileOpen flags); an empty path leaves that file closed.
struct HandleFiles {
  std::string data;
  uint32_t dataAccess = msgbase::FO_READWRITE;
  std::string index;
  uint32_t indexAccess = msgbase::FO_READWRITE;
};

// A live handle with base path basePath (empty when nothing needs the
// files' names) and the files asked for open; every other field is zero (no
// lock, no cache, a zero base header image and cursor), so the caller sets
// the image and the cursor it needs. The block comes from calloc, not from
// the library's allocator hooks: a test that refuses the library's
// allocations can still make one, and the hooks count the library's own
// blocks only. *opened (optional) receives whether every file asked for
// opened.
AreaHandle* NewHandle(const std::string& basePath, const HandleFiles& files,
                      bool* opened = nullptr);

// Leaves every index cache level (writing back what changed), closes the
// files and frees the handle.
void FreeHandle(AreaHandle* area);

}  // namespace handletest

#endif  // MSGBASE_HANDLE_TEST_UTIL_H_
