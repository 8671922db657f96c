// Reading, checking and writing an area's base header, and its counted locks.
//
// Invariants per handle:
// - The file lock on byte 0 of the data file is held exactly while
//   locks.areaLevels > 0; only the outermost LockArea take and release
//   touch it.
// - No handle but a pack's holds the lock while a committed pack journal
//   lies beside the area (see pack_journal.h).
// - locks.headerLevels > 0 and locks.cacheLevels > 0 each hold one level
//   of locks.areaLevels.
// - storedIsCurrent is set only while locks.areaLevels > 0, by a successful
//   read or write of the file's base header, and cleared by a failed one and
//   before the lock is released: while it is set, no other program can have
//   changed the file's base header since it was stored (every change of it
//   takes the lock), so the file holds stored.
// - The image is brought up to the file whenever the outermost base-header
//   level is taken: re-read, or (storedIsCurrent, the lock held already, as
//   under a cache level) set to stored, which the file holds; but kept as
//   it is while headerDeferred, when it is the area. It is written back
//   when that level is released, after the cached index entries changed
//   meanwhile, unless storedIsCurrent and it equals stored; an image that
//   fails the check is never written.
// - Under a cache level the outermost base-header release writes nothing
//   and sets headerDeferred; the outermost cache release writes the index
//   and the image back and clears it. In between the file's base header is
//   the one of the last commit: a crash or a power loss loses what the
//   session added since, never more (the repairs at the next writable open
//   cut the chain back to what that header counts).
// - Barriers: every base-header write syncs, before it, the data and index
//   files where written since their last sync, and the data file after it
//   (see WriteStoredBaseHeader). A power loss can keep any subset of the
//   writes not yet synced, in any order, and tear the last at a 512-byte
//   sector; the base header (256 bytes at offset 0) lies in one sector, and
//   what it counts was on the disk before it was written.
// - Under a cache level, readdressed message headers may be kept in memory
//   (KeptHeaders, frame_header.h) with their markers on the index file but not
//   synced: every index write-back (SyncIndexAfterData) writes them first,
//   after a sync of the index, so that no new hash reaches the file before
//   its header is on the disk. The outermost cache release therefore leaves
//   none kept, or fails.
#include "msgbase/base_header.h"

#include <cstring>

#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"
#include "msgbase/pack_journal.h"

namespace msgbase {

namespace {

// The byte that the area lock covers.
constexpr int32_t AREA_LOCK_OFFSET = 0;
constexpr int32_t AREA_LOCK_LENGTH = 1;

int32_t I32(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

int32_t CheckBaseHeader(AreaHandle* area) {
  const BaseHeader& h = area->header;
  // nextUid + 1 wraps to 0 at 0xFFFFFFFF: then only an empty area passes.
  const uint32_t uidBound = h.nextUid + 1u;
  const bool ok = h.length >= BASE_HEADER_SIZE && h.msgCount == h.highMsg &&
                  h.msgCount <= uidBound && h.highMsg <= uidBound && h.endFrame >= I32(h.length) &&
                  h.firstFrame <= h.endFrame && h.lastFrame <= h.endFrame &&
                  h.firstFreeFrame <= h.endFrame && h.lastFreeFrame <= h.endFrame &&
                  // Message data starts frameHeaderSize bytes into a frame;
                  // less than the 28-byte frame header would make every
                  // message-header write overwrite the frame header.
                  h.frameHeaderSize >= FRAME_HEADER_SIZE;
  if (!ok) return MbSetError(ERR_INVALID_DATA), 0;
  return 1;
}

namespace {

// Whether a writable handle may work on the header just read: its endFrame,
// where the next new frame goes, lies within the data file. Every write
// grows the file before a base header can name the grown endFrame (see
// GrowDataFile), so under the lock a sound area never has it beyond the
// file's end (the file may run past it: a frame appended but never taken
// in). Appending at such an endFrame would blow the file up to it, so the
// header is refused. Without the lock the file may change between the two
// reads (an emptying or a pack cuts it right after its base header), and a
// read-only handle stays within what the file holds anyway; a pack's or a
// rebuild's handle checks the chain itself, and a pack mends endFrame.
int32_t HeaderFitsFile(AreaHandle* area) {
  if (area->locks.areaLevels <= 0 || area->maintenance || (area->openFlags & AF_READONLY) != 0)
    return 1;
  const int32_t size = FileLength(area->dataFile);
  if (size < 0) return 0;
  if (area->header.endFrame > size) return MbSetError(ERR_INVALID_DATA), 0;
  return 1;
}

}  // namespace

int32_t ReadBaseHeader(AreaHandle* area) {
  area->storedIsCurrent = false;
  uint8_t bytes[BASE_HEADER_SIZE];
  uint32_t got = 0;
  if (!FileReadAt(area->dataFile, 0, bytes, BASE_HEADER_SIZE, &got)) return 0;
  if (got < BASE_HEADER_SIZE) return MbSetError(ERR_INVALID_DATA), 0;
  DecodeBaseHeader(bytes, &area->header);
  area->stored = area->header;
  if (!CheckBaseHeader(area) || !HeaderFitsFile(area)) return 0;
  area->storedIsCurrent = area->locks.areaLevels > 0;
  return 1;
}

int32_t WriteBaseHeader(AreaHandle* area) {
  if (!CheckBaseHeader(area)) return 0;
  return WriteStoredBaseHeader(area, area->header);
}

int32_t WriteStoredBaseHeader(AreaHandle* area, const BaseHeader& header, BarrierKind barrier) {
  if (barrier == BARRIER_AROUND) SyncAreaWrites(area);
  uint8_t bytes[BASE_HEADER_SIZE];
  EncodeBaseHeader(header, bytes);
  // Until the write has succeeded, the file may hold any part of it.
  area->storedIsCurrent = false;
  if (!FileWriteAt(area->dataFile, 0, bytes, BASE_HEADER_SIZE, nullptr)) return 0;
  area->stored = header;
  area->storedIsCurrent = area->locks.areaLevels > 0;
  SyncAreaData(area);
  return 1;
}

namespace {

// The outermost base-header level's write-back: the checked image, unless
// the file is known to hold it already.
int32_t WriteBackBaseHeader(AreaHandle* area) {
  if (!CheckBaseHeader(area)) return 0;
  if (area->storedIsCurrent) {
    uint8_t image[BASE_HEADER_SIZE];
    uint8_t stored[BASE_HEADER_SIZE];
    EncodeBaseHeader(area->header, image);
    EncodeBaseHeader(area->stored, stored);
    if (std::memcmp(image, stored, BASE_HEADER_SIZE) == 0) return 1;
  }
  return WriteStoredBaseHeader(area, area->header);
}

}  // namespace

int32_t LockArea(AreaHandle* area, int32_t lock) {
  if (lock != 0) {
    if (area->locks.areaLevels > 0) return ++area->locks.areaLevels, 1;
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
      if (FileLockRange(area->dataFile, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 1)) {
        // A pack holds the lock while it rewrites the files; once the lock
        // is had, a journal it left means that it was stopped half-way, and
        // the files are no area to work on until a pack finishes them.
        const int32_t pending =
            area->maintenance || lock == LOCK_TAKE_NEW_AREA ? 0 : PackJournalPending(area);
        if (pending != 0) {
          const ErrorCode code = pending > 0 ? ERR_PACK_PENDING : MbGetError();
          FileLockRange(area->dataFile, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 0);
          return MbSetError(code), 0;
        }
        // While the lock keeps other programs out, the data file changes
        // only through this process, which the file layer sees.
        FileUseReadCache(area->dataFile, 1);
        area->locks.areaLevels = 1;
        return 1;
      }
      FileLockPause(LOCK_RETRY_MS);
    }
    return MbSetError(ERR_CANT_LOCK), 0;
  }
  if (area->locks.areaLevels <= 0) return MbSetError(ERR_NOT_LOCKED), 0;
  if (area->locks.areaLevels > 1) return --area->locks.areaLevels, 1;
  // Once the lock may be gone, another program may change the file; the
  // read cache goes before the lock does.
  area->storedIsCurrent = false;
  area->headerDeferred = false;
  area->syncFailure = ERR_NONE;
  FileUseReadCache(area->dataFile, 0);
  if (!FileLockRange(area->dataFile, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 0)) {
    return MbSetError(ERR_CANT_UNLOCK), 0;
  }
  area->locks.areaLevels = 0;
  return 1;
}

int32_t LockBaseHeader(AreaHandle* area) {
  if (area->locks.headerLevels > 0) return ++area->locks.headerLevels, 1;
  const bool held = area->locks.areaLevels > 0;
  if (!LockArea(area, LOCK_TAKE)) return 0;
  area->locks.headerLevels = 1;
  // Under a lock held all along, the file holds what was stored: reading it
  // again would give stored back. Changes deferred under the cache level are
  // the area's, whatever the file holds.
  if (held && area->headerDeferred) {
    if (CheckBaseHeader(area)) return 1;
  } else if (held && area->storedIsCurrent) {
    area->header = area->stored;
    if (CheckBaseHeader(area)) return 1;
  } else if (ReadBaseHeader(area)) {
    return 1;
  }
  // The read's code stands; releasing the level just taken must not hide it.
  const KeepError saved;
  LockArea(area, LOCK_RELEASE);
  area->locks.headerLevels = 0;
  return 0;
}

int32_t UnlockBaseHeader(AreaHandle* area) {
  if (area->locks.headerLevels <= 0) return MbSetError(ERR_NOT_EXCLUSIVE), 0;
  if (area->locks.headerLevels > 1) return --area->locks.headerLevels, 1;
  // A cache level keeps the lock: the write-back waits for its release.
  if (area->locks.cacheLevels > 0) {
    area->headerDeferred = true;
    if (!LockArea(area, LOCK_RELEASE)) return 0;
    area->locks.headerLevels = 0;
    return 1;
  }
  // The index entries changed under this level reach the file before the
  // base header that counts them: a crash in between leaves entries beyond
  // the count (ignored; the next new message takes their slot), never a
  // count beyond the entries.
  if (!SyncIndexAfterData(area)) return 0;
  if (!WriteBackBaseHeader(area)) return 0;
  // A sync that failed is tried again (its mark is kept), and reported.
  SyncAreaWrites(area);
  if (!ReportSyncFailure(area)) return 0;
  area->headerDeferred = false;
  if (!LockArea(area, LOCK_RELEASE)) return 0;
  area->locks.headerLevels = 0;
  return 1;
}

int32_t SyncIndexAfterData(AreaHandle* area) {
  // The headers kept under the cache go before the entries with their new
  // hashes, the data sync between: a power loss leaves each rewrite's
  // marker (old or new header), or its new hash with the new header.
  if (!WriteKeptHeaders(area)) return 0;
  SyncAreaData(area);
  if (!IndexCacheSync(area->indexCache, area->indexFile)) return 0;
  SyncAreaIndex(area);
  return 1;
}

int32_t SyncIndexBefore(AreaHandle* area, uint32_t n) {
  if (area->indexCache.levels == 0 || area->indexCache.movedFirst == 0 ||
      area->indexCache.movedFirst > n)
    return 1;
  return SyncIndexAfterData(area);
}

int32_t WriteBackAtCacheRelease(AreaHandle* area) {
  if (!SyncIndexAfterData(area)) return 0;
  // Header writes rewritten in place (a link pass) are synced too, when
  // the base header itself does not change.
  SyncAreaWrites(area);
  if (!WriteBackBaseHeader(area) || !ReportSyncFailure(area)) return 0;
  area->headerDeferred = false;
  FreeKeptHeaders(area);
  return 1;
}

}  // namespace msgbase
