// Writing messages: MbWriteMsg and the steps behind it.
//
// Obtaining a create-mode handle's frame (AllocMsgFrame) changes the chains
// under the base-header lock. After each step the data file is one of:
// - as before the call;
// - a free frame taken off the free chain (see TakeFreeFrame), synced so
//   before it is rewritten, or the data file grown behind endFrame;
// - the new frame's header written with its final links while nothing
//   points at it yet;
// - a new message's frame linked behind the last (or before the frame of a
//   message numbered after it).
// Nothing of this is synced until the base header that counts the message
// is written (at the close, or under a cache level at its release): after a
// power loss any part of it may be there, behind the last counted frame,
// which the next writable open cuts off (RepairUncommittedAppend in
// repair.cpp).
// A replacement's frame stays on no chain until the close commits it in
// the old frame's place (CommitReplacedMsg in message.cpp); so a failure
// leaves every frame on at most one chain and no message without its frame.
#include "msgbase/write.h"

#include <cstring>

#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/cursor.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/message.h"
#include "msgbase/msg_data.h"
#include "msgbase/name_hash.h"

namespace msgbase {

namespace {

// msgLength and ctrlLength are written together, as one 8-byte run.
static_assert(FH_CTRL_LENGTH == FH_MSG_LENGTH + 4);

uint64_t MsgDataStart(const MsgHandle* msg) {
  return static_cast<uint64_t>(static_cast<uint32_t>(msg->frameOfs)) +
         msg->area->header.frameHeaderSize;
}

// Bytes of message data the frame can take: its frameLength, but never
// beyond endFrame, whatever a damaged frame header claims.
uint64_t FrameCapacity(const MsgHandle* msg) {
  const uint64_t data = MsgDataStart(msg);
  const int32_t endFrame = msg->area->header.endFrame;
  const uint64_t end = endFrame > 0 ? static_cast<uint64_t>(endFrame) : 0;
  if (data >= end) return 0;
  const uint64_t room = end - data;
  return msg->frame.frameLength < room ? msg->frame.frameLength : room;
}

int32_t WriteData(MsgHandle* msg, uint64_t offsetInData, const void* bytes, uint32_t count) {
  const uint64_t at = MsgDataStart(msg) + offsetInData;
  return FileWriteAt(msg->area->dataFile, static_cast<int32_t>(at), bytes, count, nullptr);
}

// Brings the image's msgLength and ctrlLength to the file and nothing else:
// the links on disk may have changed since the image was read (a message
// appended behind this one, a trim that rewrote its prevFrame).
int32_t WriteFrameLengths(MsgHandle* msg) {
  uint8_t bytes[8];
  EncodeFixed32(bytes, msg->frame.msgLength);
  EncodeFixed32(bytes + 4, msg->frame.ctrlLength);
  const uint64_t at = static_cast<uint32_t>(msg->frameOfs) + uint64_t{FH_MSG_LENGTH};
  return FileWriteAt(msg->area->dataFile, static_cast<int32_t>(at), bytes, sizeof bytes, nullptr);
}

void ClearUid(MessageHeader* header) {
  header->attr &= ~static_cast<uint32_t>(ATTR_UID);
  header->msgUid = 0;
}

// Writes the frame's header with its links first, then points the
// neighbours (or the chain ends) at it, so that no frame ever links to a
// header that is not there yet.
int32_t LinkNewFrame(AreaHandle* area, const FrameHeader& frame, int32_t offset) {
  if (!WriteFrameHeader(area, frame, offset)) return 0;
  const int32_t prev = frame.prevFrame;
  const int32_t next = frame.nextFrame;
  if (prev != 0 && !SetNextLink(area, prev, offset)) return 0;
  if (next != 0 && !SetPrevLink(area, next, offset)) {
    const KeepError saved;
    if (prev != 0) SetNextLink(area, prev, next);
    return 0;
  }
  if (prev == 0) area->header.firstFrame = offset;
  if (next == 0) area->header.lastFrame = offset;
  return 1;
}

// Where a new message's frame goes in the message chain, which keeps the
// order of the message numbers: behind the last frame, unless a message
// numbered after this one has a frame in the chain already (two new
// messages written in the other order than their numbers, or one of them
// replaced since); then right before the frame of the first such message.
// Entries looked at behind a new message for one that names a frame: past
// the new messages pending at once, which never are many.
constexpr uint32_t MAX_FOLLOWER_SCAN = 64;

void NewFramePlace(MsgHandle* msg, int32_t* prev, int32_t* next) {
  AreaHandle* area = msg->area;
  *prev = area->header.lastFrame;
  *next = 0;
  // Pending create-mode handles behind this message whose frame is in the
  // chain already: a new message that got its frame, or a replacement
  // (whose entry says nothing of its frame: its old one, still in the chain
  // until the close).
  uint32_t bound = area->header.highMsg + 1;
  int32_t found = 0;
  for (const ListNode* node = area->openMsgs; node != nullptr; node = node->next) {
    const MsgHandle* other = reinterpret_cast<const MsgHandle*>(node);
    if (other == msg || other->mode != MSG_CREATE || other->msgNo <= msg->msgNo ||
        other->msgNo >= bound) {
      continue;
    }
    const bool framed = (other->state & HS_FRAME_ALLOCATED) != 0;
    const int32_t replaced = static_cast<int32_t>(other->savedEntry.frameOffset);
    const int32_t frame = replaced != 0 ? replaced : framed ? other->frameOfs : 0;
    if (frame == 0) continue;
    bound = other->msgNo;
    found = frame;
  }
  // A higher-numbered new message may also have been written and closed
  // already: the first entry behind this one that names a frame, if it
  // comes before the handle found above. Usually this message is the last,
  // and nothing is read. A lookup that fails leaves the place found so far,
  // and no code.
  const KeepError saved;
  for (uint32_t n = msg->msgNo + 1, scanned = 0; n < bound && scanned < MAX_FOLLOWER_SCAN;
       ++n, ++scanned) {
    IndexEntry entry{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry)) break;
    if (entry.frameOffset != 0) {
      found = static_cast<int32_t>(entry.frameOffset);
      break;
    }
  }
  FrameHeader frame{};
  if (found != 0 && ReadFrameHeader(area, &frame, found) &&
      (frame.frameType == FT_MESSAGE || frame.frameType == FT_IN_USE)) {
    *prev = frame.prevFrame;
    *next = found;
  }
}

// Takes the free frame F (header as last read, neighbours P and N) off the
// free chain for a new message, in an order that a crash at any write
// cannot turn into damage:
// - When the file's base header names F as an end of the free chain, a
//   base header that differs from what the file holds only in those ends
//   goes first (counts and the rest stay as the file has them, so that
//   nothing of a message not yet committed is made visible). From then on
//   F is on no chain the file's base header knows of; N's prevFrame (or
//   P's nextFrame) still names F until the next write puts it right, which
//   the check reports and the next use of the free chain mends.
// - Otherwise P is linked past F first, then N back to P. In between N's
//   prevFrame still names F, which links from P to N: the same trace.
// F's own header is left as it is; the caller rewrites it as the message's.
// A failed first write changes nothing; one after it leaves F on no chain
// (its space is lost, nothing else), as the image then says.
int32_t TakeFreeFrame(AreaHandle* area, const FrameHeader& frame, int32_t offset) {
  BaseHeader& header = area->header;
  const int32_t prev = frame.prevFrame;
  const int32_t next = frame.nextFrame;
  if ((prev == 0 && header.firstFreeFrame != offset) ||
      (next == 0 && header.lastFreeFrame != offset)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  BaseHeader stored = area->stored;
  const bool storedEnd = stored.firstFreeFrame == offset || stored.lastFreeFrame == offset;
  if (storedEnd) {
    if (stored.firstFreeFrame == offset) stored.firstFreeFrame = next;
    if (stored.lastFreeFrame == offset) stored.lastFreeFrame = prev;
    // F was the file's only free frame, with frames freed since behind it
    // that the file's base header never took in: those stay out of it too.
    if (stored.firstFreeFrame == 0 || stored.lastFreeFrame == 0) {
      stored.firstFreeFrame = 0;
      stored.lastFreeFrame = 0;
    }
    // It changes nothing that a write not yet synced made: only the sync
    // after it is needed, before the links.
    if (!WriteStoredBaseHeader(area, stored, BARRIER_AFTER_ONLY)) return 0;
  }
  // F is off the chain for the image from here on, whatever follows.
  if (header.firstFreeFrame == offset) header.firstFreeFrame = next;
  if (header.lastFreeFrame == offset) header.lastFreeFrame = prev;
  int32_t result = 1;
  if (prev != 0 && !SetNextLink(area, prev, next)) result = 0;
  if (next != 0 && !SetPrevLink(area, next, prev)) result = 0;
  // F is off the free chain on the disk before the caller rewrites it:
  // after a power loss, the free chain never runs into a frame that holds
  // a message's header or data.
  SyncAreaData(area);
  return result;
}

}  // namespace

int32_t AllocMsgFrame(MsgHandle* msg, uint32_t ctrlLen, uint32_t textTotal) {
  AreaHandle* area = msg->area;
  const uint64_t need = uint64_t{MSG_HEADER_SIZE} + ctrlLen + textTotal;
  if (need > 0xFFFFFFFF) return MbSetError(ERR_INVALID_SIZE), 0;

  // A replacement: the old frame stays in the chain, FT_IN_USE, and whole
  // until the close commits the new one (see CommitReplacedMsg), which
  // takes the old frame's links; so it never gets its own frame back.
  const bool replacing = msg->savedEntry.frameOffset != 0;
  FrameHeader old{};
  if (replacing) {
    const int32_t oldOffset = static_cast<int32_t>(msg->savedEntry.frameOffset);
    if (!ReadFrameHeader(area, &old, oldOffset)) return 0;
    if (old.frameType != FT_IN_USE) return MbSetError(ERR_INVALID_FRAME), 0;
  }

  FrameHeader frame;
  int32_t offset = 0;
  if (!AllocateFrame(area, &frame, &offset, static_cast<uint32_t>(need), 0, TakeFreeFrame)) {
    return 0;
  }
  frame.msgLength = 0;
  frame.ctrlLength = 0;
  frame.frameType = FT_MESSAGE;
  if (frame.magic != FRAME_MAGIC) {
    frame.magic = FRAME_MAGIC;
    frame.frameLength = static_cast<uint32_t>(need);
    frame.reserved = 0;
  }
  int32_t written;
  if (replacing) {
    // On no chain yet: nothing links to it, whatever a crash leaves.
    frame.prevFrame = old.prevFrame;
    frame.nextFrame = old.nextFrame;
    written = WriteFrameHeader(area, frame, offset);
  } else {
    NewFramePlace(msg, &frame.prevFrame, &frame.nextFrame);
    written = LinkNewFrame(area, frame, offset);
  }
  if (!written) {
    const KeepError saved;
    FrameHeader unused = frame;
    AppendToFreeChain(area, &unused, offset);
    return 0;
  }
  msg->frame = frame;
  msg->frameOfs = offset;
  msg->state |= HS_FRAME_ALLOCATED;
  if (!replacing) SetCursor(area->cursor, msg->msgNo, msg->frameOfs, msg->frame);
  return 1;
}

int32_t WriteMsgHeader(MsgHandle* msg, MessageHeader* header, HeaderWrite how) {
  AreaHandle* area = msg->area;
  if (msg->uid == 0) {
    // Without its entry the header is written without a unique id.
    const KeepError saved;
    IndexEntry entry;
    if (GetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, &entry)) msg->uid = entry.uid;
  }
  const bool raw = IsRawHandle(msg);
  if (msg->uid != 0) {
    header->attr |= ATTR_UID;
    header->msgUid = msg->uid;
  } else {
    ClearUid(header);
  }
  const int32_t written = WriteMsgHeaderAt(area, *header, msg->frameOfs, how);
  if (!raw) ClearUid(header);
  if (!written) return 0;
  msg->header = *header;
  msg->state |= HS_HEADER_LOADED;
  // Only a create-mode handle's new frame holds no message yet; an existing
  // message with a damaged msgLength keeps what its frame says it holds.
  if (msg->mode == MSG_CREATE && (msg->state & HS_FRAME_ALLOCATED) != 0 &&
      msg->frame.msgLength < MSG_HEADER_SIZE) {
    msg->frame.msgLength = MSG_HEADER_SIZE;
    msg->frame.ctrlLength = 0;
    msg->state |= HS_FRAME_DIRTY;
  }
  return 1;
}

int32_t UpdateMsgIndex(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  // A replacement's entry names its new frame once the close has linked
  // it in (CommitReplacedMsg); until then it stays 0.
  if (msg->mode == MSG_CREATE && msg->savedEntry.frameOffset != 0) return 1;
  IndexEntry entry;
  if (!GetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, &entry)) {
    if (MbGetError() == ERR_NONE) MbSetError(ERR_NOT_FOUND);
    return 0;
  }
  const IndexEntry stored = entry;
  entry.frameOffset = static_cast<uint32_t>(msg->frameOfs);
  entry.toHash = HeaderToHash(msg->header);
  if (entry.frameOffset == stored.frameOffset && entry.toHash == stored.toHash) return 1;
  return SetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, entry);
}

int32_t MarkHashBeingWritten(MsgHandle* msg, const MessageHeader& header, IndexEntry* before) {
  AreaHandle* area = msg->area;
  // A message whose entry names no frame (new, or being replaced) is
  // already marked.
  if (msg->frameOfs == 0) return 0;
  IndexEntry entry{};
  {
    // UpdateMsgIndex meets the same failure and reports it.
    const KeepError saved;
    if (!GetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, &entry)) return 0;
  }
  if (entry.frameOffset != static_cast<uint32_t>(msg->frameOfs) ||
      entry.toHash == TO_HASH_BEING_WRITTEN || entry.toHash == HeaderToHash(header)) {
    return 0;
  }
  if (!SyncIndexBefore(area, msg->msgNo)) return -1;
  *before = entry;
  entry.toHash = TO_HASH_BEING_WRITTEN;
  // The marker is on the disk before the header write, which a power loss
  // can tear: a torn header then always has it. The sync between is the
  // header write's (WriteMsgHeaderAt with HEADER_KEEP): at once without a
  // cache level; under one, once for all the headers kept until the
  // release.
  if (!WriteIndexEntryThrough(area->indexCache, area->indexFile, msg->msgNo, entry)) {
    // The cache keeps the old entry, marked, so that the next sync puts it
    // back over whatever part of the marker reached the file.
    const KeepError saved;
    SetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, *before);
    return -1;
  }
  return 1;
}

int32_t WriteMsgCtrl(MsgHandle* msg, const char* ctrl, uint32_t ctrlLen) {
  char* copy = nullptr;
  if (ctrlLen != 0) {
    copy = static_cast<char*>(Allocate(static_cast<size_t>(ctrlLen) + 1, false));
    if (copy == nullptr) return 0;
    std::memcpy(copy, ctrl, ctrlLen);
    copy[ctrlLen] = '\0';
  }
  if (uint64_t{MSG_HEADER_SIZE} + ctrlLen > FrameCapacity(msg)) {
    Release(copy);
    return MbSetError(ERR_INVALID_SIZE), 0;
  }
  if (ctrlLen != 0 && !WriteData(msg, MSG_HEADER_SIZE, ctrl, ctrlLen)) {
    Release(copy);
    return 0;
  }
  Release(msg->ctrl);
  msg->ctrl = copy;
  msg->ctrlLen = ctrlLen;
  msg->ctrlRoom = ctrlLen != 0 ? ctrlLen + 1 : 0;
  msg->state |= HS_CTRL_LOADED;
  uint32_t checked = 0;
  FrameDataLengths(msg, &checked, nullptr);
  if (msg->frame.msgLength != checked) msg->frame.msgLength = MSG_HEADER_SIZE;
  msg->frame.ctrlLength = ctrlLen;
  if (msg->frame.msgLength < MSG_HEADER_SIZE + ctrlLen) {
    msg->frame.msgLength = MSG_HEADER_SIZE + ctrlLen;
  }
  msg->state |= HS_FRAME_DIRTY;
  return 1;
}

int32_t WriteMsgText(MsgHandle* msg, const char* text, uint32_t textLen, uint32_t* textPos) {
  uint32_t ctrlLength = 0;
  FrameDataLengths(msg, nullptr, &ctrlLength);
  const uint64_t at = uint64_t{MSG_HEADER_SIZE} + ctrlLength + (textPos != nullptr ? *textPos : 0);
  if (at + textLen > FrameCapacity(msg)) return MbSetError(ERR_INVALID_SIZE), 0;
  if (textLen != 0 && !WriteData(msg, at, text, textLen)) return 0;
  // The message now ends right behind these bytes; the control length is
  // the one the text was placed behind.
  msg->frame.msgLength = static_cast<uint32_t>(at + textLen);
  msg->frame.ctrlLength = ctrlLength;
  msg->state |= HS_FRAME_DIRTY;
  if (textPos != nullptr) *textPos += textLen;
  return 1;
}

namespace {

// The frame that a write goes into. The first write of a create-mode
// message allocates it under the base-header lock, refused before anything
// is written (lock or frame) without a header or when the sizes cannot
// fit; any other write of something refuses a frame too small to hold a
// header, which is damaged.
int32_t ReadyFrame(MsgHandle* msg, const MessageHeader* header, const char* ctrl, uint32_t ctrlLen,
                   const char* text, uint32_t textTotal) {
  if (msg->mode == MSG_CREATE && (msg->state & HS_FRAME_ALLOCATED) == 0) {
    if (header == nullptr || (ctrlLen != 0 && ctrl == nullptr)) {
      return MbSetError(ERR_INVALID_PARAM), 0;
    }
    if (uint64_t{MSG_HEADER_SIZE} + ctrlLen + textTotal > 0xFFFFFFFF) {
      return MbSetError(ERR_INVALID_SIZE), 0;
    }
    if (!LockBaseHeader(msg->area)) return 0;
    if (!AllocMsgFrame(msg, ctrlLen, textTotal)) {
      const KeepError saved;
      UnlockBaseHeader(msg->area);
      return 0;
    }
    return UnlockBaseHeader(msg->area);
  }
  if ((header != nullptr || ctrl != nullptr || text != nullptr) &&
      FrameCapacity(msg) < MSG_HEADER_SIZE) {
    return MbSetError(ERR_INVALID_SIZE), 0;
  }
  return 1;
}

// Writes the message header and brings the index entry up to date. The
// entry of a readdressed message is marked being written first, and put
// back when the header write fails.
int32_t WriteHeaderAndEntry(MsgHandle* msg, MessageHeader* header) {
  IndexEntry before{};
  const int32_t marked = MarkHashBeingWritten(msg, *header, &before);
  if (marked < 0) return 0;
  // A readdressed message's header, marked, waits under a cache level
  // for its release (see KeptHeaders in frame_header.h).
  if (!WriteMsgHeader(msg, header, marked > 0 ? HEADER_KEEP : HEADER_WRITE_NOW)) {
    if (marked > 0) {
      const KeepError saved;
      WriteIndexEntryThrough(msg->area->indexCache, msg->area->indexFile, msg->msgNo, before);
    }
    return 0;
  }
  return UpdateMsgIndex(msg);
}

}  // namespace

}  // namespace msgbase

extern "C" int32_t MbWriteMsg(MsgHandle* msg, MessageHeader* header, const char* ctrl,
                              uint32_t ctrlLen, const char* text, uint32_t textLen,
                              uint32_t* textPos, uint32_t textTotal) {
  using namespace msgbase;
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (msg == nullptr || !IsMsgHandle(msg)) return MbSetError(ERR_INVALID_PARAM), 0;
  if (!CheckWriteMode(msg)) return 0;
  if (!ReadyFrame(msg, header, ctrl, ctrlLen, text, textTotal)) return 0;
  int32_t result = 1;
  bool headerWritten = false;
  if (header != nullptr) {
    if (!WriteHeaderAndEntry(msg, header)) return 0;
    headerWritten = true;
  }
  if (ctrl != nullptr) {
    if (WriteMsgCtrl(msg, ctrl, ctrlLen)) {
      msg->state |= HS_CTRL_WRITTEN;
    } else {
      result = 0;
    }
  }
  if (text != nullptr && result) {
    if (WriteMsgText(msg, text, textLen, textPos)) {
      msg->state |= HS_TEXT_WRITTEN;
    } else {
      result = 0;
    }
  }
  if (msg->state & HS_FRAME_DIRTY) {
    const ErrorCode code = MbGetError();
    if (WriteFrameLengths(msg)) {
      msg->state &= ~static_cast<uint32_t>(HS_FRAME_DIRTY);
      if (!result) MbSetError(code);
    } else {
      result = 0;
    }
  }
  // A create-mode message is kept at close only once a call that wrote its
  // header has wholly succeeded: its entry names the frame and the frame
  // header counts everything that call wrote. Anything less (a header
  // without its control information, a frame whose lengths never reached
  // the file) is no message, and the close undoes it; until then its entry
  // says "being written" again, so that no other handle opens the frame
  // that the undo gives up.
  if (result && headerWritten) {
    msg->state |= HS_HEADER_WRITTEN;
  } else if (headerWritten && msg->mode == MSG_CREATE && (msg->state & HS_HEADER_WRITTEN) == 0 &&
             msg->savedEntry.frameOffset == 0) {
    const KeepError saved;
    SetIndexEntry(msg->area->indexCache, msg->area->indexFile, msg->msgNo,
                  ReservedIndexEntry(msg->uid));
  }
  return result;
}
