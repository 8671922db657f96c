// Reading, checking and writing an area's base header (the record is in
// base_header_record.h), the barriers around those writes, and the counted
// locks that keep the handle's image of it consistent with the file while
// several processes share the area.
//
// Locks: the area lock is an exclusive lock on byte 0 of the data file,
// counted per handle (locks.areaLevels). The base-header lock
// (locks.headerLevels) holds one area-lock level, brings the image up to
// the file when first taken (re-reading it unless the lock was held since
// it was last read or written) and writes it back, if it changed, when
// last released. A cache level (locks.cacheLevels) holds one area-lock
// level and the in-memory index.
#ifndef MSGBASE_BASE_HEADER_H_
#define MSGBASE_BASE_HEADER_H_

#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/barrier.h"
#include "msgbase/base_header_record.h"

namespace msgbase {

// Consistency check of the handle's image; ERR_INVALID_DATA when it fails.
int32_t CheckBaseHeader(AreaHandle* area);

// Reads (and checks) the header from the data file into the handle's image,
// and writes the checked image back. Under the area lock a writable handle
// (not a pack's or a rebuild's) also refuses, with ERR_INVALID_DATA, an
// endFrame beyond the data file's end: a new frame would go there.
int32_t ReadBaseHeader(AreaHandle* area);
int32_t WriteBaseHeader(AreaHandle* area);
// Writes header (not the image) as the file's base header, unchecked: for
// a write that changes only some fields of what the file holds (see
// AreaHandle::stored, which follows every write).
//
// A base-header write is a commit: what it counts or links to must be on
// the disk before it, and what follows it may rely on it. So both writes
// sync the data and index files where written since their last sync
// before the header (unless BARRIER_AFTER_ONLY: the caller knows that the
// header depends on no write not yet synced), and the data file after it.
enum BarrierKind : int32_t { BARRIER_AROUND = 0, BARRIER_AFTER_ONLY = 1 };
int32_t WriteStoredBaseHeader(AreaHandle* area, const BaseHeader& header,
                              BarrierKind barrier = BARRIER_AROUND);

// The cached index entries changed since the last sync, written back
// between a sync of the data file and one of the index: the frames that
// the entries name, and the links that a trim set around the run whose
// entries it shifts out, are on the disk before the entries (so that an
// index shift that lands never leaves a link into the run behind), and the
// entries before the base header that counts them.
int32_t SyncIndexAfterData(AreaHandle* area);

// Before entry n is written straight to the file (WriteIndexEntryThrough)
// under a cache level: when the cache moved slots at or before n since the
// write-back (a trim's shift renumbers every entry behind its run), the
// changed entries are written back first (SyncIndexAfterData), so that the
// file's slot n is the cache's entry n. Entries changed in their own slots
// (a new hash, a marker) need no write-back, and nothing is synced.
int32_t SyncIndexBefore(AreaHandle* area, uint32_t n);

// What the outermost cache release writes before it lets the lock go, while
// no base-header level is held: the cached index entries changed, the base
// header deferred under the cache level (if it changed), each with its
// barriers; and the files synced even when the header did not change, so
// that everything written under the lock is on the disk once the release
// returns 1. On failure the image and the cache keep everything, to be
// written by the next attempt.
int32_t WriteBackAtCacheRelease(AreaHandle* area);

// What LockArea does with one level of the area lock. LOCK_TAKE_NEW_AREA
// takes it on a data file that the caller has just made exclusively, beside
// which no pack journal can be pending: that is not looked for.
enum : int32_t { LOCK_RELEASE = 0, LOCK_TAKE = 1, LOCK_TAKE_NEW_AREA = 2 };
// Takes (LOCK_TAKE, or any non-zero lock) or releases one level of the
// area lock. The outermost take fails with ERR_PACK_PENDING while a
// committed pack journal lies beside the area, unless the handle is a
// pack's own (AreaHandle::maintenance).
int32_t LockArea(AreaHandle* area, int32_t lock);

// Takes and releases one level of the base-header lock. The outermost
// release writes the changed index entries and the base header back, unless
// a cache level holds the lock on: then both wait for the outermost cache
// release (WriteBackAtCacheRelease), so that a session under the cache pays
// the syncs of a commit once, not once per message.
int32_t LockBaseHeader(AreaHandle* area);
int32_t UnlockBaseHeader(AreaHandle* area);

}  // namespace msgbase

#endif  // MSGBASE_BASE_HEADER_H_
