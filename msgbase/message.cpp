// Message handles: opening by number or special number in one of four
// modes, reserving a new message or detaching an existing one for
// replacement, and closing.
//
// What holds for an area whenever no call is running (a create-mode handle
// may be pending between calls, holding the area lock):
// - Index entries 1 .. highMsg name the frames of the message chain in
//   order, except for pending create-mode messages, whose entry has
//   frameOffset 0: a new one's entry is the last (highMsg) and it has no
//   frame in the chain until its first write; a replaced one keeps its old
//   frame in the chain, marked FT_IN_USE, until the close commits the new
//   frame (CommitReplacedMsg), and its former entry in the handle's
//   savedEntry.
// - Closing a create-mode handle through which no header reached the index
//   (HS_HEADER_WRITTEN) leaves no trace of it: a new message leaves the
//   index (and the chain, if it had obtained a frame); a replaced message
//   gets its frame type and index entry back, and its new frame, which no
//   chain held, is freed.
#include "msgbase/message.h"

#include <cstdint>
#include <cstring>

#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/cursor.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/name_hash.h"
#include "msgbase/repair.h"
#include "msgbase/trim.h"

namespace msgbase {

namespace {

// Unlinks a create-mode message's own frame from the message chain and puts
// it on the free chain. The caller holds the base-header lock.
int32_t RetireOwnFrame(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  FrameHeader frame;
  if (!ReadFrameHeader(area, &frame, msg->frameOfs)) return 0;
  if (frame.frameType != FT_MESSAGE) return MbSetError(ERR_INVALID_FRAME), 0;
  if (!UnlinkFromMsgChain(area, frame, msg->frameOfs)) return 0;
  return AppendToFreeChain(area, &frame, msg->frameOfs);
}

// Gives a replaced message its old frame (still FT_IN_USE in the chain) and
// its index entry back: the frame first, so that a crash in between leaves
// a message frame in the chain with an entry of 0, which the next writable
// open names again (see RepairStoppedReplacements). The caller holds the
// base-header lock.
int32_t RestoreReplacedMsg(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  const int32_t offset = static_cast<int32_t>(msg->savedEntry.frameOffset);
  FrameHeader frame;
  if (!ReadFrameHeader(area, &frame, offset)) return 0;
  if (frame.frameType != FT_IN_USE) return MbSetError(ERR_INVALID_FRAME), 0;
  frame.frameType = FT_MESSAGE;
  if (!SyncIndexBefore(area, msg->msgNo) || !WriteFrameHeader(area, frame, offset)) return 0;
  msg->frame = frame;
  msg->frameOfs = offset;
  return WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo, msg->savedEntry);
}

// Takes a new message's reserved entry out again and lowers the counts; the
// later open handles move down with their messages. The caller holds the
// base-header lock.
int32_t RemoveNewMsg(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  if (!RemoveIndexEntry(area->indexCache, area->indexFile, msg->msgNo, nullptr)) return 0;
  area->header.msgCount--;
  area->header.highMsg--;
  ShiftOpenMsgNumbers(area, msg->msgNo);
  // The cursor may sit on the removed frame or name it as a neighbour.
  if (area->cursor.msgNo + 1 >= msg->msgNo) ResetCursor(area->cursor, area->header.firstFrame);
  return 1;
}

// Gives a replaced message its old frame and entry back, and puts the new
// frame that it may have obtained, which no chain holds, on the free chain
// (if that fails, its space is lost, nothing else). The caller holds the
// base-header lock.
int32_t TakeBackReplacement(MsgHandle* msg) {
  const bool hasFrame = (msg->state & HS_FRAME_ALLOCATED) != 0;
  FrameHeader shadow = msg->frame;
  const int32_t shadowOffset = msg->frameOfs;
  const int32_t ok = RestoreReplacedMsg(msg);
  if (!hasFrame) return ok;
  if (ok) return AppendToFreeChain(msg->area, &shadow, shadowOffset);
  const KeepError saved;  // the restore's failure is the one reported
  AppendToFreeChain(msg->area, &shadow, shadowOffset);
  return 0;
}

// The message chain's links to a replaced message's frame: the next
// frame's prevFrame (or lastFrame), then the chain's ends in the file's base
// header, then the previous frame's nextFrame (or firstFrame). Each one
// names either the old frame or the new one, which carry the same links;
// the previous frame's nextFrame, by which the chain is walked, turns last
// (see RepairStoppedReplacements for what a crash in between leaves).
int32_t PointChainAt(AreaHandle* area, const FrameHeader& links, int32_t offset) {
  const int32_t prev = links.prevFrame;
  const int32_t next = links.nextFrame;
  if (next != 0 && !SetPrevLink(area, next, offset)) return 0;
  if (prev == 0 || next == 0) {
    // The file's base header names an end only when it is the same as the
    // image's: under a cache level it may not have taken in the frame yet
    // (a message added since the level was taken), and then it keeps its
    // own ends.
    BaseHeader stored = area->stored;
    if (prev == 0 && stored.firstFrame == area->header.firstFrame) stored.firstFrame = offset;
    if (next == 0 && stored.lastFrame == area->header.lastFrame) stored.lastFrame = offset;
    if ((stored.firstFrame != area->stored.firstFrame ||
         stored.lastFrame != area->stored.lastFrame) &&
        !WriteStoredBaseHeader(area, stored)) {
      return 0;
    }
    if (prev == 0) area->header.firstFrame = offset;
    if (next == 0) area->header.lastFrame = offset;
  }
  // The next frame's link is on the disk before the previous frame's, by
  // which the chain is walked: a power loss keeps the order that a kill
  // keeps (a base-header write between them syncs it already).
  if (prev != 0 && next != 0) SyncAreaData(area);
  if (prev != 0 && !SetNextLink(area, prev, offset)) return 0;
  return 1;
}

// A replacement is written into a frame of its own, which no chain holds
// (its header carries the old frame's links): until the close commits it,
// the old message stays whole in its place, FT_IN_USE, and its entry says
// 0. The commit links the new frame in the old one's place, names it in the
// entry (through to the file) and frees the old frame. A failure before the
// entry is written puts the old links back; one after it leaves the old
// frame on no chain (its space is lost, nothing else).
int32_t CommitReplacedMsg(MsgHandle* msg, bool* committed) {
  AreaHandle* area = msg->area;
  const int32_t oldOffset = static_cast<int32_t>(msg->savedEntry.frameOffset);
  const int32_t newOffset = msg->frameOfs;
  *committed = false;
  if (!LockBaseHeader(area)) return 0;
  // The old frame's links as they are now: messages may have been added
  // behind it, or trimmed before it, since the new frame was obtained.
  FrameHeader old;
  int32_t ok = SyncIndexBefore(area, msg->msgNo) && ReadFrameHeader(area, &old, oldOffset);
  if (ok && old.frameType != FT_IN_USE) {
    MbSetError(ERR_INVALID_FRAME);
    ok = 0;
  }
  FrameHeader frame = msg->frame;
  frame.frameType = FT_MESSAGE;
  frame.prevFrame = old.prevFrame;
  frame.nextFrame = old.nextFrame;
  ok = ok && WriteFrameHeader(area, frame, newOffset);
  // A new frame grown behind the file's endFrame is brought inside it
  // before anything links to it. Either way the new frame, its header, its
  // control information and its text are on the disk before the first
  // link to it.
  if (ok && area->stored.endFrame < area->header.endFrame) {
    BaseHeader stored = area->stored;
    stored.endFrame = area->header.endFrame;
    ok = WriteStoredBaseHeader(area, stored);
  } else if (ok) {
    SyncAreaData(area);
  }
  if (ok) {
    IndexEntry entry = msg->savedEntry;
    entry.frameOffset = static_cast<uint32_t>(newOffset);
    entry.toHash = HeaderToHash(msg->header);
    // The links are on the disk before the entry names the new frame: an
    // entry never names a frame that the chain does not hold there.
    const bool linked = PointChainAt(area, frame, newOffset) != 0;
    if (linked) SyncAreaData(area);
    if (linked && WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo, entry)) {
      *committed = true;
    } else {
      const KeepError saved;
      if (linked)
        WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo,
                               ReservedIndexEntry(msg->uid));
      PointChainAt(area, old, oldOffset);
      ok = 0;
    }
  }
  if (*committed) {
    msg->frame = frame;
    SetCursor(area->cursor, msg->msgNo, msg->frameOfs, msg->frame);
    ok = AppendToFreeChain(area, &old, oldOffset);
  }
  if (ok) return UnlockBaseHeader(area);
  const KeepError saved;  // the commit's failure is the one reported
  UnlockBaseHeader(area);
  return 0;
}

}  // namespace

bool IsMsgHandle(const MsgHandle* msg) { return msg->magic == MSG_HANDLE_MAGIC; }

bool CheckReadMode(MsgHandle* msg) {
  if (msg->mode == MSG_READ || msg->mode == MSG_READ_WRITE) return true;
  return MbSetError(ERR_CANT_READ), false;
}

bool CheckWriteMode(MsgHandle* msg) {
  if (msg->mode == MSG_CREATE || msg->mode == MSG_WRITE || msg->mode == MSG_READ_WRITE) {
    return true;
  }
  return MbSetError(ERR_CANT_WRITE), false;
}

bool IsRawHandle(const MsgHandle* msg) {
  return (msg->openFlags & MSG_RAW_UID) != 0 || (msg->area->openFlags & AF_RAW_UID) != 0;
}

bool ResolveMsgNo(AreaHandle* area, int32_t msgNo, uint32_t* resolved) {
  const uint32_t cursor = area->cursor.msgNo;
  const uint32_t high = area->header.highMsg;
  const bool hasCurrent = cursor >= 1 && cursor <= high;
  const bool hasPrev = cursor > 1;
  const bool hasNext = cursor < high;
  const uint32_t prev = cursor - 1 > high ? high : cursor - 1;
  switch (msgNo) {
    case MSGNO_CURRENT:
      if (!hasCurrent) return MbSetError(ERR_NOT_FOUND), false;
      *resolved = cursor;
      return true;
    case MSGNO_PREV:
      if (!hasPrev) return MbSetError(ERR_NOT_FOUND), false;
      *resolved = prev;
      return true;
    case MSGNO_NEXT:
      if (!hasNext) return MbSetError(ERR_NOT_FOUND), false;
      *resolved = cursor + 1;
      return true;
    case MSGNO_CURRENT_OR_PREV:
      if (hasCurrent) return *resolved = cursor, true;
      if (!hasPrev) return MbSetError(ERR_NOT_FOUND), false;
      *resolved = prev;
      return true;
    case MSGNO_CURRENT_OR_NEXT:
      if (hasCurrent) return *resolved = cursor, true;
      if (!hasNext) return MbSetError(ERR_NOT_FOUND), false;
      *resolved = cursor + 1;
      return true;
    default:
      *resolved = static_cast<uint32_t>(msgNo);
      return true;
  }
}

MsgHandle* AllocMsgHandle(AreaHandle* area) {
  MsgHandle* msg = area->spareMsg;
  if (msg == nullptr) return static_cast<MsgHandle*>(Allocate(sizeof(MsgHandle), true));
  area->spareMsg = nullptr;
  std::memset(msg, 0, sizeof(MsgHandle));
  return msg;
}

void FreeMsgHandle(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  if (msg->ctrl != nullptr && area->spareCtrl == nullptr && msg->ctrlRoom <= MAX_SPARE_CTRL) {
    area->spareCtrl = msg->ctrl;
    area->spareCtrlRoom = msg->ctrlRoom;
  } else {
    Release(msg->ctrl);
  }
  msg->ctrl = nullptr;
  msg->magic = MSG_HANDLE_FREED;
  if (area->spareMsg == nullptr) {
    area->spareMsg = msg;
  } else {
    Release(msg);
  }
}

int32_t OpenExistingMsg(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  if (msg->msgNo == 0) {
    ResetCursor(area->cursor, area->header.firstFrame);
    return MbSetError(ERR_NOT_FOUND), 0;
  }
  if (msg->msgNo > area->header.highMsg) return MbSetError(ERR_NOT_FOUND), 0;
  // A handle that may write checks the cursor's answer against the index
  // even when the index is not cached: writing a header to the wrong frame
  // would overwrite another message.
  const bool writes = msg->mode == MSG_WRITE || msg->mode == MSG_READ_WRITE;
  int32_t offset = 0;
  if (!MsgFrameOffset(area, &offset, msg->msgNo, writes)) return 0;
  if (!ReadFrameHeader(area, &msg->frame, offset)) return 0;
  msg->frameOfs = offset;
  switch (msg->frame.frameType) {
    case FT_MESSAGE:
      SetCursor(area->cursor, msg->msgNo, msg->frameOfs, msg->frame);
      return 1;
    case FT_IN_USE:
      return MbSetError(ERR_FRAME_IN_USE), 0;
    default:
      return MbSetError(ERR_INVALID_FRAME), 0;
  }
}

// The entry goes straight into slot highMsg + 1: the first spare slot of an
// index whose entries 1 .. highMsg are messages. Placing it by the first
// slot with frameOffset 0 could hit the entry of a pending replacement, and
// taking the entry out again would delete that message; writing slot
// highMsg + 1 touches no message whatever other handles are pending.
int32_t NewMsgEntry(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  const uint32_t uid = area->header.nextUid;
  // 0 means "none" and 0xFFFFFFFF is the uid of a spare slot; the counter
  // stops there instead of wrapping to 0.
  if (uid == 0 || uid == 0xFFFFFFFF) return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  // highMsg + 1 wrapped: no number is left.
  if (msg->msgNo == 0) return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  // The id is used up even when the entry cannot be placed: the raised
  // counter reaches the file with the base-header release all the same.
  area->header.nextUid = uid + 1;
  msg->uid = uid;
  bool countKnown = true;
  const uint32_t count = IndexEntryCount(area->indexCache, area->indexFile, &countKnown);
  if (!countKnown) return 0;
  const IndexEntry entry = ReservedIndexEntry(uid);
  if (count >= msg->msgNo) {
    if (!SetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, entry)) return 0;
  } else if (count + 1 == msg->msgNo) {
    uint32_t placed = 0;
    if (!AppendIndexEntry(area->indexCache, area->indexFile, entry, &placed)) return 0;
    if (placed != msg->msgNo) {
      RemoveIndexEntry(area->indexCache, area->indexFile, placed, nullptr);
      return MbSetError(ERR_INVALID_INDEX), 0;
    }
  } else {
    // Fewer entries than messages: the index is damaged.
    return MbSetError(ERR_INVALID_INDEX), 0;
  }
  return 1;
}

int32_t ReplaceMsgEntry(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  IndexEntry entry;
  if (!GetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, &entry)) {
    // Number 0 sets no code; msgNo is at least 1 here, so this is only a
    // guard.
    if (MbGetError() == ERR_NONE) MbSetError(ERR_NOT_FOUND);
    return 0;
  }
  if (entry.frameOffset == 0) return MbSetError(ERR_INVALID_INDEX), 0;
  // A handle opened on the message before would go on reading and writing
  // the old frame after the replacement freed it, and another message may
  // get that frame next.
  if (FindOpenMsg(area, msg->msgNo) != nullptr) return MbSetError(ERR_STILL_OPEN), 0;
  const int32_t offset = static_cast<int32_t>(entry.frameOffset);
  if (!ReadFrameHeader(area, &msg->frame, offset)) return 0;
  msg->frameOfs = offset;
  if (msg->frame.frameType == FT_IN_USE) return MbSetError(ERR_FRAME_IN_USE), 0;
  // A free frame named by the index is no message to replace.
  if (msg->frame.frameType != FT_MESSAGE) return MbSetError(ERR_INVALID_FRAME), 0;
  msg->uid = entry.uid;
  if (!SyncIndexBefore(area, msg->msgNo)) return 0;
  // The entry says 0 in the file before the frame says FT_IN_USE, and the
  // frame goes back first: an FT_IN_USE frame in the chain always has an
  // entry of 0, by which the next writable open finds a replacement that a
  // crash stopped (see RepairStoppedReplacements).
  // The entry's 0 is on the disk before the mark: a power loss never
  // leaves a frame in use whose entry still names it, which nothing would
  // give back.
  if (!WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo,
                              ReservedIndexEntry(entry.uid))) {
    const KeepError saved;
    WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo, entry);
    return 0;
  }
  SyncAreaIndex(area);
  msg->frame.frameType = FT_IN_USE;
  if (!WriteFrameHeader(area, msg->frame, offset)) {
    const KeepError saved;
    WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo, entry);
    msg->frame.frameType = FT_MESSAGE;
    return 0;
  }
  msg->savedEntry = entry;
  return 1;
}

int32_t CreateMsg(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  if (!LockBaseHeader(area)) return 0;
  // A new message or a replacement changes frames, chains and entries: the
  // headers kept under the cache reach the file first, on the disk before
  // any entry is written through, so that none lands on a frame that is no
  // longer its message's. (Trims and the release write them out with the
  // index, in SyncIndexAfterData.)
  if (area->keptHeaders.count != 0) {
    if (!WriteKeptHeaders(area)) {
      const KeepError saved;
      UnlockBaseHeader(area);
      return 0;
    }
    SyncAreaData(area);
  }
  int32_t ok;
  bool added = false;
  if (msg->msgNo >= 1 && msg->msgNo <= area->header.highMsg) {
    ok = ReplaceMsgEntry(msg);
  } else {
    // The trim's result does not decide the creation; a failed trim leaves
    // its code for the caller to see.
    if ((area->openFlags & AF_DEFER_TRIM) == 0) TrimArea(area, TRIM_FOR_NEW);
    msg->msgNo = area->header.highMsg + 1;
    ok = NewMsgEntry(msg);
    if (ok) {
      area->header.msgCount++;
      area->header.highMsg++;
      added = true;
    }
  }
  if (UnlockBaseHeader(area)) return ok;
  if (!ok) return 0;
  // The base header could not be written back: the lock level stays held
  // and the image keeps the changes. Undo them so that the handle, which
  // goes away now, leaves nothing pending, and try the release once more.
  const KeepError saved;
  if (added) {
    if (RemoveNewMsg(msg)) area->header.nextUid--;
  } else {
    RestoreReplacedMsg(msg);
  }
  UnlockBaseHeader(area);
  return 0;
}

int32_t DropUnwrittenMsg(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  if (!LockBaseHeader(area)) return 0;
  const bool replacing = msg->savedEntry.frameOffset != 0;
  const bool hasFrame = (msg->state & HS_FRAME_ALLOCATED) != 0;
  int32_t ok;
  if (replacing) {
    ok = TakeBackReplacement(msg);
  } else {
    ok = (!hasFrame || RetireOwnFrame(msg)) && RemoveNewMsg(msg);
  }
  const int32_t unlocked = UnlockBaseHeader(area);
  return ok && unlocked;
}

}  // namespace msgbase

extern "C" {

MsgHandle* MbOpenMsg(AreaHandle* area, uint32_t mode, int32_t msgNo, uint32_t flags) {
  using namespace msgbase;
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), nullptr;
  if (area == nullptr || !IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), nullptr;
  uint32_t resolved = 0;
  if (!ResolveMsgNo(area, msgNo, &resolved)) return nullptr;
  MsgHandle* msg = AllocMsgHandle(area);
  if (msg == nullptr) return nullptr;
  msg->magic = MSG_HANDLE_MAGIC;
  msg->area = area;
  msg->msgNo = resolved;
  msg->mode = mode;
  msg->openFlags = flags;
  // A create-mode handle holds the area lock until it is closed, whether or
  // not its caller does: its message is committed at the close, with the
  // base header that counts it or the links that put it in place, and no
  // other program ever sees it half made. Other handles that write hold a
  // level while the caller holds the lock, so that the area stays locked
  // for them even if the caller lets go meanwhile.
  // Without the cache level, the lock just taken is the first chance to put
  // right what a stopped write left (a trim's unshifted index would take
  // the new entry into a kept message's slot, or give a replacement the
  // wrong message): RepairBeforeUncachedWrite, at the outermost level only;
  // a rewrite in place without the lock takes the lock for that only when
  // it sees the trace (RepairBeforeUncachedRewrite).
  const bool writes = mode == MSG_CREATE || mode == MSG_WRITE || mode == MSG_READ_WRITE;
  if ((area->locks.areaLevels != 0 && writes) || mode == MSG_CREATE) {
    if (!LockBaseHeader(area)) {
      FreeMsgHandle(msg);
      return nullptr;
    }
    if (!RepairBeforeUncachedWrite(area)) {
      const KeepError saved;
      UnlockBaseHeader(area);
      FreeMsgHandle(msg);
      return nullptr;
    }
    msg->state |= HS_HOLDS_LOCK;
  } else if (writes && !RepairBeforeUncachedRewrite(area)) {
    FreeMsgHandle(msg);
    return nullptr;
  }
  const int32_t opened = mode == MSG_CREATE ? CreateMsg(msg) : OpenExistingMsg(msg);
  if (!opened) {
    if (msg->state & HS_HOLDS_LOCK) {
      const KeepError saved;
      UnlockBaseHeader(area);
    }
    FreeMsgHandle(msg);
    return nullptr;
  }
  ListInsert(&area->openMsgs, &msg->link, 0);
  return msg;
}

int32_t MbCloseMsg(MsgHandle* msg) {
  using namespace msgbase;
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (msg == nullptr || !IsMsgHandle(msg)) return MbSetError(ERR_INVALID_PARAM), 0;
  AreaHandle* area = msg->area;
  int32_t result = 1;
  ErrorCode code = ERR_NONE;
  // HS_HEADER_WRITTEN is set once the index entry names the message's
  // frame; control information or text without that is no message.
  const bool replacing = msg->mode == MSG_CREATE && msg->savedEntry.frameOffset != 0;
  bool drop = msg->mode == MSG_CREATE && (msg->state & HS_HEADER_WRITTEN) == 0;
  if (replacing && !drop) {
    bool committed = false;
    if (!CommitReplacedMsg(msg, &committed)) {
      result = 0;
      code = MbGetError();
    }
    drop = !committed;
  }
  if (drop && !DropUnwrittenMsg(msg) && result) {
    result = 0;
    code = MbGetError();
  }
  if (msg->state & HS_HOLDS_LOCK) {
    if (!UnlockBaseHeader(area) && result) {
      result = 0;
      code = MbGetError();
      // A new message reaches the area only with the base header that
      // counts it. When that could not be written, the close fails, so the
      // message is taken back out of the image as well: a release that
      // succeeds later (the area's close, say) must not bring in a message
      // whose creation was reported failed. (ERR_CANT_UNLOCK: the header
      // was written, only the lock stays.)
      if (code != ERR_CANT_UNLOCK && msg->mode == MSG_CREATE && msg->savedEntry.frameOffset == 0 &&
          (msg->state & HS_HEADER_WRITTEN) != 0 && area->locks.headerLevels == 1) {
        const bool lastUid = msg->uid + 1 == area->header.nextUid;
        if (RetireOwnFrame(msg) && RemoveNewMsg(msg) && lastUid) area->header.nextUid--;
        UnlockBaseHeader(area);
      }
    }
  }
  // A rewrite is on the disk once its handle is closed; under a cache level,
  // once the level is released.
  const uint32_t wrote = HS_HEADER_WRITTEN | HS_CTRL_WRITTEN | HS_TEXT_WRITTEN;
  if (msg->mode != MSG_CREATE && (msg->state & wrote) != 0 && area->locks.cacheLevels == 0) {
    SyncAreaWrites(area);
    if (!ReportSyncFailure(area) && result) {
      result = 0;
      code = MbGetError();
    }
  }
  const int32_t position = OpenListPosition(msg);
  if (position >= 0) ListRemove(&area->openMsgs, position);
  FreeMsgHandle(msg);
  if (!result) MbSetError(code);
  return result;
}

}  // extern "C"
