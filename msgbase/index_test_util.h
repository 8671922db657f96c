// A hand-made area handle on an index file alone, for the tests and the
// benchmark of the index and the enumeration, which need no data file.
#ifndef MSGBASE_INDEX_TEST_UTIL_H_
#define MSGBASE_INDEX_TEST_UTIL_H_

#include <cstdint>

#include "msgbase/area.h"
#include "msgbase/file.h"
#include "msgbase/index.h"
#include "msgbase/runtime.h"

namespace indextest {

// A live handle whose index file is the file at path, opened shared with
// the given access; its base header claims count messages. The open's
// result is left in *opened when asked for.
inline AreaHandle* OpenIndexHandle(const char* path, uint32_t count = 0,
                                   uint32_t access = msgbase::FO_READWRITE,
                                   int32_t* opened = nullptr) {
  auto* area = static_cast<AreaHandle*>(msgbase::Allocate(sizeof(AreaHandle), true));
  area->magic = msgbase::AREA_MAGIC;
  area->dataFile = msgbase::NO_FILE;
  area->indexFile = msgbase::NO_FILE;
  area->lastreadFile = msgbase::NO_FILE;
  area->header.msgCount = count;
  area->header.highMsg = count;
  const int32_t result = msgbase::FileOpen(path, access | msgbase::FO_SHARED, &area->indexFile);
  if (opened != nullptr) *opened = result;
  return area;
}

// Leaves every index cache level (writing back what changed), closes the
// index file and frees the handle.
inline void CloseIndexHandle(AreaHandle* area) {
  while (area->indexCacheCount > 0 && msgbase::IndexCacheEnd(area)) {
  }
  msgbase::FileClose(&area->indexFile);
  msgbase::Release(area);
}

}  // namespace indextest

#endif  // MSGBASE_INDEX_TEST_UTIL_H_
