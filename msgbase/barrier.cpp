/*
 * Barrier does the work of the three sync calls, which return nothing, so a failed sync reaches
 * the caller only through syncFailure, which ReportSyncFailure later takes and clears.
 */
#include "msgbase/barrier.h"

#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/msgbase.h"

namespace msgbase {

namespace {

bool Syncs(const AreaHandle* area) { return (area->openFlags & AF_NO_SYNC) == 0; }

// Syncs fd where written; a failure is kept for the next write-back.
void Barrier(AreaHandle* area, int32_t fd) {
  if (!Syncs(area) || fd == NO_FILE) return;
  const KeepError saved;
  // A later failure does not replace the first: if index and then data fail in SyncAreaWrites, the
  // index's code stays.
  if (!FileSyncWritten(fd) && area->syncFailure == ERR_NONE) area->syncFailure = MbGetError();
}

}  // namespace

void SyncAreaData(AreaHandle* area) { Barrier(area, area->dataFile); }

void SyncAreaIndex(AreaHandle* area) { Barrier(area, area->indexFile); }

void SyncAreaWrites(AreaHandle* area) {
  SyncAreaIndex(area);
  SyncAreaData(area);
}

int32_t ReportSyncFailure(AreaHandle* area) {
  const ErrorCode code = area->syncFailure;
  if (code == ERR_NONE) return 1;
  area->syncFailure = ERR_NONE;
  return MbSetError(code), 0;
}

}  // namespace msgbase
