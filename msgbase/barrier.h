// The barriers of an area's writes: syncs of its data and index files, and
// the failure of one kept for the next write-back. Below the base header's
// writes (base_header.h), which put them around every commit, and the
// frames' (frame.h), which sync the index before a header write that
// depends on it.
#ifndef MSGBASE_BARRIER_H_
#define MSGBASE_BARRIER_H_

#include <cstdint>

#include "msgbase/area_handle.h"

namespace msgbase {

// The barriers by themselves: the data and index files (or the data file
// alone, or the index file alone) synced where written since their last
// sync; nothing under AF_NO_SYNC. A sync that fails does not stop the
// operation: the files (as the system holds them) stay as sound as the
// order of the writes keeps them, and only their way to the disk is in
// doubt. Its code is kept in AreaHandle::syncFailure (the first one) and
// reported by the next outermost write-back (UnlockBaseHeader,
// WriteBackAtCacheRelease, the close of a rewriting message handle):
// ReportSyncFailure returns 0 with it, once.
void SyncAreaWrites(AreaHandle* area);
void SyncAreaData(AreaHandle* area);
void SyncAreaIndex(AreaHandle* area);
int32_t ReportSyncFailure(AreaHandle* area);

}  // namespace msgbase

#endif  // MSGBASE_BARRIER_H_
