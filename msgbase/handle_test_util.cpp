/*
 * Builds a handle in one zeroed block and opens its files through the file layer alone; teardown
 * writes the index cache back before closing the index file it needs.
 */
#include "msgbase/handle_test_util.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "msgbase/index.h"

namespace handletest {

AreaHandle* NewHandle(const std::string& basePath, const HandleFiles& files, bool* opened) {
  // Room for the whole structure whatever the path's length (the library
  // allocates only up to the path's NUL).
  auto* area = static_cast<AreaHandle*>(std::calloc(1, sizeof(AreaHandle) + basePath.size()));
  if (area == nullptr) std::abort();
  area->magic = msgbase::AREA_MAGIC;
  // Set before any open, since FreeHandle closes all three, opened or not.
  area->dataFile = msgbase::NO_FILE;
  area->indexFile = msgbase::NO_FILE;
  area->lastreadFile = msgbase::NO_FILE;
  // The NUL after the path comes from calloc's zeroes.
  std::memcpy(area->basePath, basePath.data(), basePath.size());
  bool ok = true;
  const auto open = [&](const std::string& path, uint32_t access, int32_t* fd) {
    if (!path.empty() && msgbase::FileOpen(path.c_str(), access | msgbase::FO_SHARED, fd) != 1) {
      ok = false;
    }
  };
  open(files.data, files.dataAccess, &area->dataFile);
  open(files.index, files.indexAccess, &area->indexFile);
  if (opened != nullptr) *opened = ok;
  return area;
}

void FreeHandle(AreaHandle* area) {
  // With levels at 3, two calls only count down and the third flushes; a failed flush returns 0
  // and ends the loop.
  while (area->indexCache.levels > 0 && msgbase::IndexCacheEnd(area->indexCache, area->indexFile)) {
  }
  msgbase::FileClose(&area->dataFile);
  msgbase::FileClose(&area->indexFile);
  msgbase::FileClose(&area->lastreadFile);
  std::free(area);
}

}  // namespace handletest
