// An area handle: one open area, its three files, the base header image,
// the lock levels, the index cache, the cursor and the open messages. What
// one component keeps is a structure of its own, declared below this
// header and set by that component's routines: the lock levels (AreaLocks;
// base_header.h, and MbCacheArea for the cache levels), the index cache
// (IndexCache; index.h), the cursor (AreaCursor; cursor.h) and the kept
// message headers (KeptHeaders; frame.h). The routines that open and close
// a handle are in area.h.
#ifndef MSGBASE_AREA_HANDLE_H_
#define MSGBASE_AREA_HANDLE_H_

#include <cstdint>

#include "msgbase/base/list.h"
#include "msgbase/base_header_record.h"
#include "msgbase/cursor.h"
#include "msgbase/frame_header.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"

namespace msgbase {

constexpr uint32_t AREA_MAGIC = 0x45524153;
constexpr uint32_t FREED_MAGIC = 0xBAADBEAC;
constexpr uint32_t MAX_BASE_PATH = 255;

// Longest name of an area file: the base path and a four-character suffix.
constexpr uint32_t MAX_AREA_FILE_NAME = MAX_BASE_PATH + 4;

// Whether area is not null and its magic is AREA_MAGIC.
bool IsAreaHandle(const AreaHandle* area);

}  // namespace msgbase

// One allocation: the fixed fields followed by the base path and its NUL.
struct AreaHandle {
  uint32_t magic;
  uint32_t creatorTag;
  msgbase::BaseHeader header;  // image of the data file's base header
  // The base header as last read from or written to the file: what a crash
  // now would leave there.
  msgbase::BaseHeader stored;
  // stored is what the file holds, and stays so: the area lock has been
  // held since it was read or written (see base_header.cpp).
  bool storedIsCurrent;
  // The image holds changes that an outermost base-header release left for
  // the outermost cache release to write (see UnlockBaseHeader): the lock
  // has been held since, and the image, not the file, is the area.
  bool headerDeferred;
  // The code of a sync after a base-header write that failed: the file
  // holds that header, and the area went on from it, but it may not be on
  // the disk. The next outermost write-back reports it (ERR_NONE: none).
  int32_t syncFailure;
  int32_t dataFile;
  int32_t indexFile;
  int32_t lastreadFile;
  msgbase::AreaLocks locks;        // lock and cache levels (base_header_record.h)
  msgbase::IndexCache indexCache;  // the index in memory (index.h)
  msgbase::AreaCursor cursor;      // the current message (cursor.h)
  uint32_t openFlags;
  // A handle of a pack or an index rebuild (pack.cpp, reindex.cpp): its
  // lock is taken although a pack journal is pending, which it then deals
  // with itself. Every other handle's lock refuses such an area.
  bool maintenance;
  // A read-only handle holds one index cache level of its own: the index
  // as the next writable open will put it right after a stopped trim,
  // realigned in memory and never written back (see TakeReadView in
  // area.cpp). Frames are then found by that index (MsgFrameOffset).
  bool readView;
  msgbase::ListNode* openMsgs;  // MsgHandle list, newest first
  int32_t walkCount;            // MbEnumMsgs walks running; MbCloseArea waits for 0
  uint32_t userWords[2];
  // Blocks of closed message handles kept for the next open (a relink opens
  // and closes one per message): a handle's block, and a control
  // information block of spareCtrlRoom bytes. Both null or owned here;
  // FreeAreaHandle releases them through the hooks.
  MsgHandle* spareMsg;
  char* spareCtrl;
  uint32_t spareCtrlRoom;
  // Header rewrites kept under the cache level, written at its release or
  // before the session changes frames or chains (see frame_header.h).
  msgbase::KeptHeaders keptHeaders;
  char basePath[1];  // MAX_BASE_PATH characters at most, then NUL
};

#endif  // MSGBASE_AREA_HANDLE_H_
