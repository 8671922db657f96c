// The base header record, its check, and the counted locks of an area.
//
// Invariants per handle:
// - The file lock on byte 0 of the data file is held exactly while
//   lockCount > 0; only the outermost LockArea take and release touch it.
// - headerLockCount > 0 and cacheCount > 0 each hold one level of lockCount.
// - The image is re-read whenever the outermost base-header level is taken
//   and written back when it is released, after the cached index entries
//   changed meanwhile; an image that fails the check is never written.
#include "msgbase/base_header.h"

#include <cstring>

#include "msgbase/area.h"
#include "msgbase/coding.h"
#include "msgbase/file.h"
#include "msgbase/frame.h"
#include "msgbase/header.h"
#include "msgbase/index.h"
#include "msgbase/message.h"
#include "msgbase/runtime.h"

namespace msgbase {

namespace {

// Byte offsets of the stored fields.
enum : uint32_t {
  BH_LENGTH = 0,
  BH_RESERVED1 = 2,
  BH_MSG_COUNT = 4,
  BH_HIGH_MSG = 8,
  BH_SKIP_MSGS = 12,
  BH_HIGH_WATER = 16,
  BH_NEXT_UID = 20,
  BH_BASE_NAME = 24,
  BH_FIRST_FRAME = 104,
  BH_LAST_FRAME = 108,
  BH_FIRST_FREE_FRAME = 112,
  BH_LAST_FREE_FRAME = 116,
  BH_END_FRAME = 120,
  BH_MAX_MSGS = 124,
  BH_KEEP_DAYS = 128,
  BH_FRAME_HEADER_SIZE = 130,
  BH_RESERVED2 = 132
};
static_assert(BH_BASE_NAME + sizeof(BaseHeader::baseName) == BH_FIRST_FRAME);
static_assert(BH_RESERVED2 + sizeof(BaseHeader::reserved2) == BASE_HEADER_SIZE);

// The byte that the area lock covers.
constexpr int32_t AREA_LOCK_OFFSET = 0;
constexpr int32_t AREA_LOCK_LENGTH = 1;

int32_t I32(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t U32(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

void EncodeBaseHeader(const BaseHeader& header, uint8_t out[BASE_HEADER_SIZE]) {
  EncodeFixed16(out + BH_LENGTH, header.length);
  EncodeFixed16(out + BH_RESERVED1, header.reserved1);
  EncodeFixed32(out + BH_MSG_COUNT, header.msgCount);
  EncodeFixed32(out + BH_HIGH_MSG, header.highMsg);
  EncodeFixed32(out + BH_SKIP_MSGS, header.skipMsgs);
  EncodeFixed32(out + BH_HIGH_WATER, header.highWater);
  EncodeFixed32(out + BH_NEXT_UID, header.nextUid);
  std::memcpy(out + BH_BASE_NAME, header.baseName, sizeof header.baseName);
  EncodeFixed32(out + BH_FIRST_FRAME, U32(header.firstFrame));
  EncodeFixed32(out + BH_LAST_FRAME, U32(header.lastFrame));
  EncodeFixed32(out + BH_FIRST_FREE_FRAME, U32(header.firstFreeFrame));
  EncodeFixed32(out + BH_LAST_FREE_FRAME, U32(header.lastFreeFrame));
  EncodeFixed32(out + BH_END_FRAME, U32(header.endFrame));
  EncodeFixed32(out + BH_MAX_MSGS, header.maxMsgs);
  EncodeFixed16(out + BH_KEEP_DAYS, header.keepDays);
  EncodeFixed16(out + BH_FRAME_HEADER_SIZE, header.frameHeaderSize);
  std::memcpy(out + BH_RESERVED2, header.reserved2, sizeof header.reserved2);
}

void DecodeBaseHeader(const uint8_t in[BASE_HEADER_SIZE], BaseHeader* header) {
  header->length = DecodeFixed16(in + BH_LENGTH);
  header->reserved1 = DecodeFixed16(in + BH_RESERVED1);
  header->msgCount = DecodeFixed32(in + BH_MSG_COUNT);
  header->highMsg = DecodeFixed32(in + BH_HIGH_MSG);
  header->skipMsgs = DecodeFixed32(in + BH_SKIP_MSGS);
  header->highWater = DecodeFixed32(in + BH_HIGH_WATER);
  header->nextUid = DecodeFixed32(in + BH_NEXT_UID);
  std::memcpy(header->baseName, in + BH_BASE_NAME, sizeof header->baseName);
  header->firstFrame = I32(DecodeFixed32(in + BH_FIRST_FRAME));
  header->lastFrame = I32(DecodeFixed32(in + BH_LAST_FRAME));
  header->firstFreeFrame = I32(DecodeFixed32(in + BH_FIRST_FREE_FRAME));
  header->lastFreeFrame = I32(DecodeFixed32(in + BH_LAST_FREE_FRAME));
  header->endFrame = I32(DecodeFixed32(in + BH_END_FRAME));
  header->maxMsgs = DecodeFixed32(in + BH_MAX_MSGS);
  header->keepDays = DecodeFixed16(in + BH_KEEP_DAYS);
  header->frameHeaderSize = DecodeFixed16(in + BH_FRAME_HEADER_SIZE);
  std::memcpy(header->reserved2, in + BH_RESERVED2, sizeof header->reserved2);
}

void InitBaseHeader(BaseHeader* header) {
  std::memset(header, 0, sizeof *header);
  header->length = BASE_HEADER_SIZE;
  header->nextUid = 1;
  header->endFrame = BASE_HEADER_SIZE;
  header->frameHeaderSize = FRAME_HEADER_SIZE;
}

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

int32_t ReadBaseHeader(AreaHandle* area) {
  uint8_t bytes[BASE_HEADER_SIZE];
  uint32_t got = 0;
  if (!FileReadAt(area->dataFile, 0, bytes, BASE_HEADER_SIZE, &got)) return 0;
  if (got < BASE_HEADER_SIZE) return MbSetError(ERR_INVALID_DATA), 0;
  DecodeBaseHeader(bytes, &area->header);
  area->stored = area->header;
  return CheckBaseHeader(area);
}

int32_t WriteBaseHeader(AreaHandle* area) {
  if (!CheckBaseHeader(area)) return 0;
  return WriteStoredBaseHeader(area, area->header);
}

int32_t WriteStoredBaseHeader(AreaHandle* area, const BaseHeader& header) {
  uint8_t bytes[BASE_HEADER_SIZE];
  EncodeBaseHeader(header, bytes);
  if (!FileWriteAt(area->dataFile, 0, bytes, BASE_HEADER_SIZE, nullptr)) return 0;
  area->stored = header;
  return 1;
}

int32_t LockArea(AreaHandle* area, int32_t lock) {
  if (lock != 0) {
    if (area->lockCount > 0) return ++area->lockCount, 1;
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
      if (FileLockRange(area->dataFile, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 1)) {
        area->lockCount = 1;
        return 1;
      }
      FileLockPause(LOCK_RETRY_MS);
    }
    return MbSetError(ERR_CANT_LOCK), 0;
  }
  if (area->lockCount <= 0) return MbSetError(ERR_NOT_LOCKED), 0;
  if (area->lockCount > 1) return --area->lockCount, 1;
  if (!FileLockRange(area->dataFile, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 0)) {
    return MbSetError(ERR_CANT_UNLOCK), 0;
  }
  area->lockCount = 0;
  return 1;
}

int32_t LockBaseHeader(AreaHandle* area) {
  if (area->headerLockCount > 0) return ++area->headerLockCount, 1;
  if (!LockArea(area, 1)) return 0;
  area->headerLockCount = 1;
  if (ReadBaseHeader(area)) return 1;
  // The read's code stands; releasing the level just taken must not hide it.
  ErrorCode code = MbGetError();
  LockArea(area, 0);
  area->headerLockCount = 0;
  return MbSetError(code), 0;
}

int32_t UnlockBaseHeader(AreaHandle* area) {
  if (area->headerLockCount <= 0) return MbSetError(ERR_NOT_EXCLUSIVE), 0;
  if (area->headerLockCount > 1) return --area->headerLockCount, 1;
  // The index entries changed under this level reach the file before the
  // base header that counts them: a crash in between leaves entries beyond
  // the count (ignored; the next new message takes their slot), never a
  // count beyond the entries.
  if (!IndexCacheSync(area)) return 0;
  if (!WriteBaseHeader(area)) return 0;
  if (!LockArea(area, 0)) return 0;
  area->headerLockCount = 0;
  return 1;
}

namespace {

// What a crash in the middle of a write under the lock can leave, made good
// by a writable cached open, under the lock, before anything else:
// - an append: the last message frame linked to the frame being appended
//   (at endFrame, or a free frame it took), which the base header never
//   took in; a free frame's back link may still name the frame taken (see
//   TakeFreeFrame in write.cpp). The chain ends at the last message again,
//   so that its frame can be unlinked (trimmed, replaced) like any other.
//   Entries that such a crash leaves beyond the count are left alone: they
//   are ignored, and the next new message takes the first of their slots.
// - a trim (see TrimRun in trim.cpp): the index not yet or only partly
//   written back; the frame before the run still linking to it (behind
//   skipMsgs), the frame after it still linking back into it; the frames
//   freed linked on behind the free chain's last frame without a base
//   header that names the new last one. The index is shifted into place,
//   the links are set around the run, and the base header takes in the
//   frames freed when they form a sound free chain.
// - a replacement (see RepairStoppedReplacements).
// Each repair looks for that exact trace; other damage is left alone.
// No message changes; a write that fails is left for the next open to try.
// Whether the frame at named, which a message frame's prevFrame names in
// place of the frame before it, is the last one a trim cut off: a message
// frame still linking on to offset, or one freed already.
bool TrimmedOff(AreaHandle* area, int32_t named, int32_t offset) {
  FrameHeader frame{};
  return named != 0 && ReadFrameHeader(area, &frame, named) &&
         ((frame.frameType == FT_MESSAGE && frame.nextFrame == offset) ||
          frame.frameType == FT_FREE);
}

// Whether the frame at offset is the new frame of a replacement of old: a
// message frame other than old with old's links (see CommitReplacedMsg in
// message.cpp).
bool IsNewFrameOf(AreaHandle* area, int32_t offset, const FrameHeader& old, int32_t oldOffset) {
  FrameHeader frame{};
  return offset != 0 && offset != oldOffset && ReadFrameHeader(area, &frame, offset) &&
         frame.frameType == FT_MESSAGE && frame.prevFrame == old.prevFrame &&
         frame.nextFrame == old.nextFrame;
}

// A replacement that a crash stopped leaves its message's entry 0 (it is
// counted; no create-mode handle is open, since each holds the lock) and
// in the chain, behind the previous message's frame, either
// - the old frame, FT_IN_USE, whole: the next frame's prevFrame (or the
//   base header's lastFrame) may already name the new frame, which carries
//   the same links; that link is turned back and the old message kept; or
// - a message frame: the new one, linked in whole before its entry was
//   written (or the old one, given back before its entry was).
// Either way the entry names the frame again, with its addressee's hash.
// A frame that does not fit its place (its links, or the uid in its
// header) is left alone, for the check to
// report.
void RepairStoppedReplacements(AreaHandle* area) {
  BaseHeader& header = area->header;
  const uint32_t count = header.highMsg;
  for (uint32_t n = FindUnframedEntry(area, 1); n != 0 && n <= count;
       n = FindUnframedEntry(area, n + 1)) {
    IndexEntry entry{};
    IndexEntry before{};
    FrameHeader frame{};
    if (!GetIndexEntry(area, n, &entry) || entry.uid == 0) continue;
    if (n > 1 && (!GetIndexEntry(area, n - 1, &before) || before.frameOffset == 0)) continue;
    const int32_t prev = static_cast<int32_t>(before.frameOffset);
    int32_t at = header.firstFrame;
    if (prev != 0) {
      if (!ReadFrameHeader(area, &frame, prev)) continue;
      at = frame.nextFrame;
    }
    if (at == 0 || !ReadFrameHeader(area, &frame, at) || frame.prevFrame != prev) continue;
    if (frame.frameType == FT_IN_USE) {
      const int32_t next = frame.nextFrame;
      FrameHeader after{};
      if (next != 0 && ReadFrameHeader(area, &after, next) && after.prevFrame != at &&
          IsNewFrameOf(area, after.prevFrame, frame, at)) {
        after.prevFrame = at;
        if (!WriteFrameHeader(area, after, next)) continue;
      } else if (next == 0 && header.lastFrame != at &&
                 IsNewFrameOf(area, header.lastFrame, frame, at)) {
        header.lastFrame = at;
        if (!IndexCacheSync(area) || !WriteBaseHeader(area)) continue;
      }
      frame.frameType = FT_MESSAGE;
      if (!WriteFrameHeader(area, frame, at)) continue;
    } else if (frame.frameType != FT_MESSAGE) {
      continue;
    }
    uint8_t bytes[MSG_HEADER_SIZE];
    uint32_t got = 0;
    const int64_t headerAt = int64_t{at} + header.frameHeaderSize;
    if (headerAt > INT32_MAX ||
        !FileReadAt(area->dataFile, static_cast<int32_t>(headerAt), bytes, MSG_HEADER_SIZE, &got) ||
        got != MSG_HEADER_SIZE) {
      continue;
    }
    MessageHeader stored{};
    DecodeMessageHeader(bytes, &stored);
    if ((stored.attr & ATTR_UID) != 0 && stored.msgUid != entry.uid) continue;
    entry.frameOffset = static_cast<uint32_t>(at);
    entry.toHash = HeaderToHash(stored);
    WriteIndexEntryThrough(area, n, entry);
  }
}

void RepairInterruptedWrites(AreaHandle* area) {
  if ((area->openFlags & AF_READONLY) != 0) return;
  BaseHeader& header = area->header;
  const ErrorCode code = MbGetError();
  const uint32_t skip = header.skipMsgs;
  IndexEntry runStart{};
  FrameHeader frame{};
  if (RealignIndexAfterTrim(area, header.highMsg, header.nextUid, header.firstFrame, skip,
                            &runStart) &&
      skip != 0) {
    // Behind skip messages, the trim links B (message skip's frame) past
    // the run to A (now message skip + 1's), then A back to B: either may
    // still be to do. B must still link to the run's first frame, and A
    // back to a frame of the run (a message frame linking on to A, or one
    // freed already).
    IndexEntry b{};
    IndexEntry a{};
    FrameHeader bFrame{};
    FrameHeader aFrame{};
    const bool hasA = header.highMsg > skip && GetIndexEntry(area, skip + 1, &a);
    if (GetIndexEntry(area, skip, &b) && b.frameOffset != 0 &&
        ReadFrameHeader(area, &bFrame, static_cast<int32_t>(b.frameOffset))) {
      const int32_t bAt = static_cast<int32_t>(b.frameOffset);
      const int32_t aAt = hasA ? static_cast<int32_t>(a.frameOffset) : 0;
      if (runStart.frameOffset != 0 &&
          bFrame.nextFrame == static_cast<int32_t>(runStart.frameOffset) &&
          bFrame.nextFrame != aAt) {
        bFrame.nextFrame = aAt;
        WriteFrameHeader(area, bFrame, bAt);
      }
      if (aAt != 0 && ReadFrameHeader(area, &aFrame, aAt) && aFrame.prevFrame != bAt &&
          TrimmedOff(area, aFrame.prevFrame, aAt)) {
        aFrame.prevFrame = bAt;
        WriteFrameHeader(area, aFrame, aAt);
      }
    }
  }
  RepairStoppedReplacements(area);
  const int32_t last = header.lastFrame;
  // The last message's entry names the last frame: else the base header's
  // lastFrame is what is wrong, and the frame behind it may be a message.
  FrameHeader appended{};
  IndexEntry lastEntry{};
  if (last != 0 && ReadFrameHeader(area, &frame, last) && frame.nextFrame != 0 &&
      GetIndexEntry(area, header.highMsg, &lastEntry) &&
      lastEntry.frameOffset == static_cast<uint32_t>(last) &&
      (frame.nextFrame == header.endFrame ||
       (ReadFrameHeader(area, &appended, frame.nextFrame) && appended.frameType == FT_MESSAGE &&
        appended.prevFrame == last && appended.nextFrame == 0))) {
    frame.nextFrame = 0;
    WriteFrameHeader(area, frame, last);
  }
  // Only the trim's own trace is mended; other damage stays as it is, for
  // the check to report.
  const int32_t first = header.firstFrame;
  if (first != 0 && ReadFrameHeader(area, &frame, first) && frame.prevFrame != 0 &&
      TrimmedOff(area, frame.prevFrame, first)) {
    frame.prevFrame = 0;
    WriteFrameHeader(area, frame, first);
  }
  // A new message that took the first free frame may have been stopped
  // before the next one's prevFrame was cleared. (Further down the chain
  // such a trace is put right when the chain is next walked for a frame.)
  const int32_t firstFree = header.firstFreeFrame;
  if (firstFree != 0 && ReadFrameHeader(area, &frame, firstFree) && frame.prevFrame != 0 &&
      TakenInFront(area, frame.prevFrame, firstFree, 0)) {
    frame.prevFrame = 0;
    WriteFrameHeader(area, frame, firstFree);
  }

  const int32_t lastFree = header.lastFreeFrame;
  if (lastFree != 0 && ReadFrameHeader(area, &frame, lastFree) && frame.nextFrame != 0) {
    // Follow the frames freed: each free, empty and linking back, up to
    // one whose nextFrame is 0; at most as many as the file can hold.
    const int64_t room = (int64_t{header.endFrame} - header.length) / FRAME_HEADER_SIZE;
    int32_t previous = lastFree;
    int32_t cur = frame.nextFrame;
    int64_t steps = 0;
    FrameHeader next{};
    while (cur != 0 && steps++ <= room && ReadFrameHeader(area, &next, cur) &&
           next.frameType == FT_FREE && next.prevFrame == previous && next.msgLength == 0 &&
           next.ctrlLength == 0) {
      previous = cur;
      cur = next.nextFrame;
    }
    if (cur == 0) {
      header.lastFreeFrame = previous;
      if (IndexCacheSync(area)) WriteBaseHeader(area);
    }
  }
  MbSetError(code);
}

}  // namespace

int32_t ResetAreaCursor(AreaHandle* area) {
  area->cursorMsgNo = 0;
  area->cursorFrame = 0;
  area->cursorPrev = 0;
  area->cursorNext = area->header.firstFrame;
  return 1;
}

int32_t SetAreaCursor(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  area->cursorMsgNo = msg->msgNo;
  area->cursorFrame = msg->frameOfs;
  area->cursorPrev = msg->frame.prevFrame;
  area->cursorNext = msg->frame.nextFrame;
  return 1;
}

}  // namespace msgbase

using namespace msgbase;

extern "C" int32_t MbCacheArea(AreaHandle* area, int32_t on) {
  if (!IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  if (on != 0) {
    if (area->cacheCount > 0) return ++area->cacheCount, 1;
    // Another program may have changed the area since the image was read
    // (a tosser appending while this one waited for the lock): once the
    // lock is first taken, the image and the cursor are brought up to what
    // is on disk, so that every decision made under the lock uses it. With
    // the lock already held the image is current (and may hold changes of
    // a base-header level that are not written yet).
    const bool outermost = area->lockCount == 0;
    if (!LockArea(area, 1)) return 0;
    if (outermost && !ReadBaseHeader(area)) {
      ErrorCode code = MbGetError();
      LockArea(area, 0);
      return MbSetError(code), 0;
    }
    if (outermost) ResetAreaCursor(area);
    if (!IndexCacheBegin(area)) {
      ErrorCode code = MbGetError();
      LockArea(area, 0);
      return MbSetError(code), 0;
    }
    if (outermost) RepairInterruptedWrites(area);
    area->cacheCount = 1;
    return 1;
  }
  // ERR_NOT_CACHING belongs to the index cache; a missing level is "not
  // locked", like the area lock it holds.
  if (area->cacheCount <= 0) return MbSetError(ERR_NOT_LOCKED), 0;
  if (area->cacheCount > 1) return --area->cacheCount, 1;
  if (!IndexCacheEnd(area)) return 0;
  if (!LockArea(area, 0)) return 0;
  area->cacheCount = 0;
  return 1;
}
