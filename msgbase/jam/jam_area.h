// A JAM area handle, its files, the image of its area header and its
// counted lock; the routines that open and close one are in jam_area.cpp.
//
// Invariants per handle:
// - The lock on byte 0 of the header file is held exactly while
//   lockCount > 0; only the outermost take and release touch it. Every
//   write to any of the files happens with lockCount > 0.
// - While lockCount > 0 the image is the area header as the file held it
//   when the outermost take read it, plus the session's changes
//   (activeMsgs); changed says that the session wrote something, so that
//   the release raises modCounter and writes the image back. Without the
//   lock the image is only what was last read, used for nothing that is
//   written.
// - While lockCount > 0, the read cache of the three descriptors is on
//   (nobody else can change the files); they go before the lock does.
#ifndef MSGBASE_JAM_JAM_AREA_H_
#define MSGBASE_JAM_JAM_AREA_H_

#include <cstdint>

#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/msgbase_jam.h"

namespace msgbase {

constexpr uint32_t JAM_AREA_MAGIC = 0x4D414A41;
constexpr uint32_t JAM_FREED_MAGIC = 0xBAADF00D;
constexpr uint32_t JAM_MAX_BASE_PATH = 255;
// The base path and a four-character suffix.
constexpr uint32_t JAM_MAX_FILE_NAME = JAM_MAX_BASE_PATH + 4;
// The largest offset a file of the area may reach (the file layer's).
constexpr uint32_t JAM_MAX_FILE_SIZE = 0x7FFFFFFF;

// Whether area is not null and its magic is JAM_AREA_MAGIC.
bool IsJamAreaHandle(const JamArea* area);

// Whether the handle may write (not opened JAM_READONLY).
bool JamWritable(const JamArea* area);

// Takes one lock level; the outermost take tries LOCK_TRIES times,
// LOCK_RETRY_MS apart, refuses a committed pack journal (ERR_PACK_PENDING,
// jam_pack.h), reads the area header afresh into the image and, on a
// writable handle's first session, mends the area (jam_repair.h). A
// failure after the lock was had lets it go again.
int32_t JamLock(JamArea* area);
// The outermost take of a pack or an index rebuild (no level may be held):
// as JamLock, but a committed pack journal is not refused, and with mend
// false the area header is not read and nothing is mended.
int32_t JamLockForMaintenance(JamArea* area, bool mend);
// Releases one level; the outermost release of a session that changed the
// area syncs what it wrote, writes the image with modCounter + 1, syncs
// the header file and lets the lock go, whatever the writes gave.
int32_t JamUnlock(JamArea* area);
// For a call that took its own level: releases it, and returns ok when the
// release succeeded, else 0 with the release's code; a failing call's own
// code (ok 0) is kept whatever the release gives.
int32_t JamUnlockAfter(JamArea* area, int32_t ok);

// Reads the area header's fields from the file into the image; 0 with
// ERR_INVALID_DATA for a header file shorter than the area header or an
// area header that fails its decode, or a file code.
int32_t JamReadAreaHeader(JamArea* area);

// The number of whole records of the index file, or 0 with a file code
// (the file's length could not be had).
int32_t JamIndexRecords(JamArea* area, uint32_t* records);

// Marks the session as one that changed the area.
void JamMarkChanged(JamArea* area);

// The length of the header file, or -1 with a file code. Under the lock,
// where only this handle changes the files, it is asked of the system once
// and then again only after a write through the handle.
int32_t JamHeaderFileLength(JamArea* area);

// Syncs the file (FileSyncWritten) unless the area is opened JAM_NO_SYNC.
int32_t JamSyncFile(const JamArea* area, int32_t fd);

}  // namespace msgbase

// One allocation: the fields, then the base path and its NUL.
struct JamArea {
  uint32_t magic;
  uint32_t openFlags;
  int32_t headerFile;  // .JHR
  int32_t textFile;    // .JDT
  int32_t indexFile;   // .JDX
  int32_t lockCount;
  msgbase::JamAreaHeader header;  // the image (see the invariants above)
  bool changed;                   // the session wrote something
  bool mended;                    // the handle's first writable session has mended the area
  // Raised by every write through the handle: a walk whose callback wrote
  // reads the index afresh.
  uint32_t writes;
  // The header file's length as asked at writes == lengthWrites, under the
  // lock; -1 for none (see JamHeaderFileLength).
  int32_t headerLength;
  uint32_t lengthWrites;
  char basePath[1];  // JAM_MAX_BASE_PATH characters at most, then NUL
};

#endif  // MSGBASE_JAM_JAM_AREA_H_
