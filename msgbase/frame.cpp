// Frames of the data file and their two chains.
//
// Chain changes run under the caller's base-header lock and work on the
// handle's image of the chain ends; the image reaches the file when the
// outermost base-header level is released. Each routine below states what
// holds on disk after each of its writes. Offsets and links are signed
// 32-bit values; every sum of an offset and a length is taken in 64 bits so
// that nothing wraps past 2^31 - 1.
#include "msgbase/frame.h"

#include <algorithm>
#include <cstring>

#include "msgbase/area_handle.h"
#include "msgbase/barrier.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/cursor.h"
#include "msgbase/index.h"
#include "msgbase/msg_header.h"

namespace msgbase {
namespace {

int64_t FrameBase(const AreaHandle* area) { return area->header.length; }
int64_t FrameEnd(const AreaHandle* area) { return area->header.endFrame; }

// A link is 0 or lies in length ... endFrame, and never names its own frame.
bool LinkIsValid(const AreaHandle* area, int32_t link, int32_t self) {
  if (link == 0) return true;
  if (link < FrameBase(area) || link > FrameEnd(area)) return false;
  return link != self;
}

// One end pair of a chain in the base header image.
struct ChainEnds {
  int32_t* first;
  int32_t* last;
};

ChainEnds MsgChain(AreaHandle* area) { return {&area->header.firstFrame, &area->header.lastFrame}; }

ChainEnds FreeChain(AreaHandle* area) {
  return {&area->header.firstFreeFrame, &area->header.lastFreeFrame};
}

// Links frame (whose type the caller has set) as the last frame of a chain.
// Before: the chain is first ... last. After the neighbour write:
// last.nextFrame = offset while offset's header is still the old one, so a
// walk from first reaches a frame that is not yet linked back; after the
// frame's own write the chain is first ... last, offset on disk, and only
// the image's end moves last. A failed frame write takes last's nextFrame
// back to 0, leaving the chain as it was.
int32_t AppendToChain(AreaHandle* area, FrameHeader* frame, int32_t offset, ChainEnds ends) {
  if (offset < FrameBase(area) || offset >= FrameEnd(area)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  if (*ends.first == 0) {
    frame->prevFrame = 0;
    frame->nextFrame = 0;
    if (!WriteFrameHeader(area, *frame, offset)) return 0;
    *ends.first = offset;
    *ends.last = offset;
    return 1;
  }
  // Appending the chain's own last frame again would link it to itself.
  if (*ends.last == offset) return MbSetError(ERR_INVALID_FRAME), 0;
  const int32_t previous = *ends.last;
  frame->prevFrame = previous;
  frame->nextFrame = 0;
  if (!SetNextLink(area, previous, offset)) return 0;
  if (!WriteFrameHeader(area, *frame, offset)) {
    const KeepError saved;
    SetNextLink(area, previous, 0);
    return 0;
  }
  *ends.last = offset;
  return 1;
}

// Takes frame (its header as last read) out of a chain. Both neighbours are
// read and must point back at the frame before anything is written, so a
// stale image or a damaged chain fails with the chain unchanged. After the
// first write prev.nextFrame skips the frame (a forward walk no longer
// sees it; next.prevFrame still names it); after the second the chain is
// joined around it. A failed second write takes the first one back. The
// frame's own header keeps its old links.
int32_t UnlinkFromChain(AreaHandle* area, const FrameHeader& frame, int32_t offset,
                        ChainEnds ends) {
  const int32_t prev = frame.prevFrame;
  const int32_t next = frame.nextFrame;
  if ((prev == 0 && *ends.first != offset) || (next == 0 && *ends.last != offset)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  if ((prev != 0 && *ends.first == offset) || (next != 0 && *ends.last == offset)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  // One frame on both sides, or the frame itself, would end in a self link.
  if (prev == offset || next == offset || (prev != 0 && prev == next)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  FrameHeader before{};
  FrameHeader after{};
  if (prev != 0) {
    if (!ReadFrameHeader(area, &before, prev)) return 0;
    if (before.nextFrame != offset) return MbSetError(ERR_INVALID_FRAME), 0;
  }
  if (next != 0) {
    if (!ReadFrameHeader(area, &after, next)) return 0;
    if (after.prevFrame != offset) return MbSetError(ERR_INVALID_FRAME), 0;
  }
  if (prev != 0) {
    before.nextFrame = next;
    if (!WriteFrameHeader(area, before, prev)) return 0;
  }
  if (next != 0) {
    after.prevFrame = prev;
    if (!WriteFrameHeader(area, after, next)) {
      const KeepError saved;
      if (prev != 0) {
        before.nextFrame = offset;
        WriteFrameHeader(area, before, prev);
      }
      return 0;
    }
  }
  if (*ends.first == offset) *ends.first = next;
  if (*ends.last == offset) *ends.last = prev;
  return 1;
}

int32_t SetLink(AreaHandle* area, int32_t offset, int32_t link, bool next) {
  FrameHeader frame{};
  if (!ReadFrameHeader(area, &frame, offset)) return 0;
  if (next) {
    frame.nextFrame = link;
  } else {
    frame.prevFrame = link;
  }
  return WriteFrameHeader(area, frame, offset);
}

}  // namespace

// The output is filled only when every check passes.
int32_t ReadFrameHeader(AreaHandle* area, FrameHeader* frame, int32_t offset) {
  if (offset < FrameBase(area) || offset >= FrameEnd(area)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  uint8_t bytes[FRAME_HEADER_SIZE];
  uint32_t got = 0;
  if (!FileReadAt(area->dataFile, offset, bytes, FRAME_HEADER_SIZE, &got)) return 0;
  if (got < FRAME_HEADER_SIZE) return MbSetError(ERR_INVALID_DATA), 0;
  FrameHeader read{};
  DecodeFrameHeader(bytes, &read);
  if (read.magic != FRAME_MAGIC) return MbSetError(ERR_INVALID_FRAME), 0;
  if (!LinkIsValid(area, read.prevFrame, offset) || !LinkIsValid(area, read.nextFrame, offset)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  *frame = read;
  return 1;
}

// The 28 bytes must lie in length ... endFrame: a frame header is only ever
// written for a frame that the data file already holds (GrowDataFile moves
// endFrame before the new frame's header is written).
int32_t WriteFrameHeader(AreaHandle* area, const FrameHeader& frame, int32_t offset) {
  if (offset < FrameBase(area) || int64_t{offset} + FRAME_HEADER_SIZE > FrameEnd(area)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  uint8_t bytes[FRAME_HEADER_SIZE];
  EncodeFrameHeader(frame, bytes);
  return FileWriteAt(area->dataFile, offset, bytes, FRAME_HEADER_SIZE, nullptr);
}

int32_t SetNextLink(AreaHandle* area, int32_t offset, int32_t link) {
  return SetLink(area, offset, link, true);
}

int32_t SetPrevLink(AreaHandle* area, int32_t offset, int32_t link) {
  return SetLink(area, offset, link, false);
}

int32_t AppendToMsgChain(AreaHandle* area, FrameHeader* frame, int32_t offset) {
  frame->frameType = FT_MESSAGE;
  return AppendToChain(area, frame, offset, MsgChain(area));
}

int32_t UnlinkFromMsgChain(AreaHandle* area, const FrameHeader& frame, int32_t offset) {
  return UnlinkFromChain(area, frame, offset, MsgChain(area));
}

int32_t AppendToFreeChain(AreaHandle* area, FrameHeader* frame, int32_t offset) {
  frame->frameType = FT_FREE;
  frame->msgLength = 0;
  frame->ctrlLength = 0;
  return AppendToChain(area, frame, offset, FreeChain(area));
}

int32_t UnlinkFromFreeChain(AreaHandle* area, const FrameHeader& frame, int32_t offset) {
  return UnlinkFromChain(area, frame, offset, FreeChain(area));
}

// See TakeFreeFrame in write.cpp for the writes that leave this trace.
bool TakenInFront(AreaHandle* area, int32_t named, int32_t offset, int32_t expected) {
  const KeepError saved;  // a frame that cannot be read shows no trace
  FrameHeader frame{};
  if (named == 0 || !ReadFrameHeader(area, &frame, named)) return false;
  return frame.frameType == FT_MESSAGE ||
         (frame.frameType == FT_FREE && frame.nextFrame == offset && frame.prevFrame == expected);
}

// First fit in chain order. Every frame passed must be FT_FREE, link back
// to the frame before it and lie wholly before endFrame; the back-link test
// also ends the walk on a chain that loops. A back link that is the trace
// of a frame taken off in front of it (TakenInFront) is put right on the
// way, as a writable area allows. That never lets a frame pass twice: at
// the first frame met again, its back link names the frame before it the
// first time (or 0, at the front), and TakenInFront would need that frame
// to link back to the one before it now, which would have been met again
// earlier. So the walk meets each frame once, and no more frames than the
// file holds (endFrame lies within it under a writable handle's lock).
int32_t FindFreeFrame(AreaHandle* area, FrameHeader* frame, int32_t* offset, uint32_t size,
                      int32_t exclude) {
  *offset = 0;
  int32_t cur = area->header.firstFreeFrame;
  int32_t expected = 0;
  while (cur != 0) {
    FrameHeader found{};
    if (!ReadFrameHeader(area, &found, cur)) return 0;
    if (found.frameType == FT_FREE && found.prevFrame != expected && found.nextFrame != cur &&
        TakenInFront(area, found.prevFrame, cur, expected)) {
      found.prevFrame = expected;
      if (!WriteFrameHeader(area, found, cur)) return 0;
    }
    if (found.frameType != FT_FREE || found.prevFrame != expected || found.nextFrame == cur) {
      return MbSetError(ERR_INVALID_FRAME), 0;
    }
    if (int64_t{cur} + area->header.frameHeaderSize + found.frameLength > FrameEnd(area)) {
      return MbSetError(ERR_INVALID_FRAME), 0;
    }
    if (found.frameLength >= size && cur != exclude) {
      *frame = found;
      *offset = cur;
      return 1;
    }
    expected = cur;
    cur = found.nextFrame;
  }
  return 1;
}

// The new frame spans endFrame ... endFrame + frameHeaderSize + size - 1;
// writing its last byte makes the file cover it. endFrame never passes
// 2^31 - 1 (frame offsets are signed 32-bit): such a size is refused with
// ERR_DATA_SIZE_LIMIT, as is a frame too short to hold its own 28-byte
// header (ERR_INVALID_SIZE), before anything is written.
int32_t GrowDataFile(AreaHandle* area, int32_t* offset, uint32_t size) {
  const int64_t start = FrameEnd(area);
  const int64_t extent = int64_t{area->header.frameHeaderSize} + size;
  if (extent < FRAME_HEADER_SIZE) return MbSetError(ERR_INVALID_SIZE), 0;
  if (start + extent > INT32_MAX) return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  const uint8_t zero = 0;
  if (!FileWriteAt(area->dataFile, static_cast<int32_t>(start + extent - 1), &zero, 1, nullptr)) {
    return 0;
  }
  *offset = static_cast<int32_t>(start);
  area->header.endFrame = static_cast<int32_t>(start + extent);
  return 1;
}

int32_t AllocateFrame(AreaHandle* area, FrameHeader* frame, int32_t* offset, uint32_t size,
                      int32_t exclude, TakeFrameFn take) {
  *frame = FrameHeader{};
  *offset = 0;
  if ((area->openFlags & AF_APPEND_ONLY) == 0) {
    FrameHeader found{};
    int32_t at = 0;
    if (!FindFreeFrame(area, &found, &at, size, exclude)) return 0;
    if (at != 0) {
      if (!take(area, found, at)) return 0;
      *frame = found;
      *offset = at;
      return 1;
    }
  }
  return GrowDataFile(area, offset, size);
}

namespace {

// Kept headers (KeptHeaders in frame_header.h). Invariant: slots holds exactly
// one slot per record, reached from its offset's home slot by linear
// probing over occupied slots; count <= (slotMask + 1) / 2.
uint32_t HomeSlot(int32_t offset, uint32_t mask) {
  return (static_cast<uint32_t>(offset) * 0x9E3779B1u) >> 7 & mask;
}

KeptHeader* FindKept(AreaHandle* area, int32_t offset) {
  const KeptHeaders& kept = area->keptHeaders;
  if (kept.count == 0) return nullptr;
  for (uint32_t i = HomeSlot(offset, kept.slotMask);; i = (i + 1) & kept.slotMask) {
    const KeptSlot& slot = kept.slots[i];
    if (slot.offset == 0) return nullptr;
    if (slot.offset == offset) return &kept.records[slot.record];
  }
}

void PlaceSlot(KeptHeaders* kept, int32_t offset, uint32_t record) {
  uint32_t i = HomeSlot(offset, kept->slotMask);
  while (kept->slots[i].offset != 0) i = (i + 1) & kept->slotMask;
  kept->slots[i] = {offset, record};
}

// Room for one more record, at most half the slots in use; on failure
// (ERR_NO_MEMORY) the table is as it was.
int32_t GrowKept(KeptHeaders* kept) {
  if (kept->count < kept->room) return 1;
  const uint32_t room = kept->room == 0 ? 64 : kept->room * 2;
  if (room > (uint32_t{1} << 26)) return MbSetError(ERR_NO_MEMORY), 0;
  auto* records = static_cast<KeptHeader*>(Allocate(sizeof(KeptHeader) * room, false));
  auto* slots = static_cast<KeptSlot*>(Allocate(sizeof(KeptSlot) * room * 2, true));
  if (records == nullptr || slots == nullptr) {
    Release(records);
    Release(slots);
    return 0;
  }
  if (kept->count != 0) std::memcpy(records, kept->records, sizeof(KeptHeader) * kept->count);
  Release(kept->records);
  Release(kept->slots);
  kept->records = records;
  kept->slots = slots;
  kept->room = room;
  kept->slotMask = room * 2 - 1;
  for (uint32_t r = 0; r < kept->count; ++r) PlaceSlot(kept, records[r].offset, r);
  return 1;
}

// Empties the slots of every record (each found by its probe): O(count),
// not O(slots), however large the table grew once.
void ClearSlots(KeptHeaders* kept) {
  for (uint32_t r = 0; r < kept->count; ++r) {
    const int32_t offset = kept->records[r].offset;
    uint32_t i = HomeSlot(offset, kept->slotMask);
    while (kept->slots[i].offset != offset) i = (i + 1) & kept->slotMask;
    kept->slots[i].offset = 0;
  }
}

}  // namespace

int32_t ReadMsgHeaderAt(AreaHandle* area, MessageHeader* header, int32_t offset, uint8_t* ahead,
                        uint32_t aheadRoom, uint32_t* aheadGot) {
  if (aheadGot != nullptr) *aheadGot = 0;
  if (offset < FrameBase(area) || offset >= FrameEnd(area)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  const int64_t at = int64_t{offset} + area->header.frameHeaderSize;
  if (at > INT32_MAX) return MbSetError(ERR_INVALID_PARAM), 0;
  // A kept header is the message's, whatever the file holds yet.
  const KeptHeader* kept = FindKept(area, offset);
  if (kept != nullptr && ahead == nullptr) {
    DecodeMessageHeader(kept->bytes, header);
    return 1;
  }
  uint8_t own[MSG_HEADER_SIZE];
  uint8_t* bytes = ahead;
  if (bytes == nullptr) {
    bytes = own;
    aheadRoom = 0;
  }
  // The bytes ahead only ever come from inside the file's offsets.
  if (at + MSG_HEADER_SIZE + aheadRoom > INT32_MAX) aheadRoom = 0;
  uint32_t got = 0;
  if (!FileReadAt(area->dataFile, static_cast<int32_t>(at), bytes, MSG_HEADER_SIZE + aheadRoom,
                  &got)) {
    return 0;
  }
  if (got < MSG_HEADER_SIZE) return MbSetError(ERR_INVALID_DATA), 0;
  if (kept != nullptr) std::memcpy(bytes, kept->bytes, MSG_HEADER_SIZE);
  DecodeMessageHeader(bytes, header);
  if (aheadGot != nullptr) *aheadGot = got - MSG_HEADER_SIZE;
  return 1;
}

// The 238 bytes must end at or before endFrame.
int32_t WriteMsgHeaderAt(AreaHandle* area, const MessageHeader& header, int32_t offset,
                         HeaderWrite how) {
  const int64_t at = int64_t{offset} + area->header.frameHeaderSize;
  if (offset < FrameBase(area) || at + MSG_HEADER_SIZE > FrameEnd(area)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  // The newest bytes of a kept header stay in the table, so that the write
  // at the release never puts older ones over them.
  if (KeptHeader* kept = FindKept(area, offset)) {
    EncodeMessageHeader(header, kept->bytes);
    return 1;
  }
  KeptHeaders& table = area->keptHeaders;
  if (how == HEADER_KEEP && area->locks.cacheLevels > 0) {
    const KeepError saved;  // a table that cannot grow writes at once instead
    if (GrowKept(&table)) {
      KeptHeader& record = table.records[table.count];
      record.offset = offset;
      EncodeMessageHeader(header, record.bytes);
      PlaceSlot(&table, offset, table.count);
      ++table.count;
      return 1;
    }
  }
  // The marker of a rewrite is on the disk before the header write, which a
  // power loss can tear: a torn header then always has it.
  if (how == HEADER_KEEP) SyncAreaIndex(area);
  uint8_t bytes[MSG_HEADER_SIZE];
  EncodeMessageHeader(header, bytes);
  return FileWriteAt(area->dataFile, static_cast<int32_t>(at), bytes, MSG_HEADER_SIZE, nullptr);
}

int32_t WriteKeptHeaders(AreaHandle* area) {
  KeptHeaders& kept = area->keptHeaders;
  if (kept.count == 0) return 1;
  // Every kept header's marker was written through to the index file: on
  // the disk before any header write, which a power loss can tear or keep
  // without its new hash (written only after a sync of the data file).
  SyncAreaIndex(area);
  ClearSlots(&kept);
  // In file order: the writes sweep the data file once.
  std::sort(kept.records, kept.records + kept.count,
            [](const KeptHeader& a, const KeptHeader& b) { return a.offset < b.offset; });
  const int32_t frameHeaderSize = area->header.frameHeaderSize;
  uint32_t done = 0;
  int32_t result = 1;
  for (; done < kept.count; ++done) {
    const KeptHeader& record = kept.records[done];
    if (!FileWriteAt(area->dataFile, record.offset + frameHeaderSize, record.bytes, MSG_HEADER_SIZE,
                     nullptr)) {
      result = 0;
      break;
    }
  }
  // What was not written stays kept, for the next attempt.
  const uint32_t left = kept.count - done;
  if (left != 0) std::memmove(kept.records, kept.records + done, sizeof(KeptHeader) * left);
  kept.count = left;
  for (uint32_t r = 0; r < left; ++r) PlaceSlot(&kept, kept.records[r].offset, r);
  return result;
}

void FreeKeptHeaders(AreaHandle* area) {
  KeptHeaders& kept = area->keptHeaders;
  Release(kept.records);
  Release(kept.slots);
  kept = KeptHeaders{};
}

// The cursor answers its message and both neighbours. Its answer comes
// from frame links, which a damaged chain can get wrong, so it is held
// against the message's index entry wherever that is cheap (the index
// cached) or needed (verify: the handle is about to write): an entry naming
// another frame fails with ERR_INVALID_INDEX, rather than let a message be
// read from one frame and written back to another. An entry of 0 belongs to
// a message whose frame is being written; the only frame the cursor may
// then answer with is the old frame of a message being rewritten whole,
// marked FT_IN_USE (the open refuses it with ERR_FRAME_IN_USE). Any other
// frame fails as the entry itself would, with ERR_INVALID_PARAM.
// A read view (readView, see area_handle.h) holds the index as the next
// writable open will put it right after a stopped trim, while the links
// around the run may still name the run: there the entry's answer stands.
int32_t MsgFrameOffset(AreaHandle* area, int32_t* offset, uint32_t msgNo, bool verify) {
  if (msgNo == 0) return MbSetError(ERR_INVALID_PARAM), 0;
  int32_t found = CursorFrame(area->cursor, msgNo);
  bool fromCursor = found != 0;
  if (fromCursor && (area->indexCache.levels > 0 || verify)) {
    const ErrorCode code = MbGetError();
    IndexEntry entry{};
    // Without an entry there is nothing to hold the answer against.
    if (GetIndexEntry(area->indexCache, area->indexFile, msgNo, &entry)) {
      const int32_t named = static_cast<int32_t>(entry.frameOffset);
      if (named != 0 && named != found && !area->readView) {
        return MbSetError(ERR_INVALID_INDEX), 0;
      }
      if (named != 0) found = named;
      FrameHeader frame{};
      if (named == 0 && (!ReadFrameHeader(area, &frame, found) || frame.frameType != FT_IN_USE)) {
        return MbSetError(ERR_INVALID_PARAM), 0;
      }
    }
    MbSetError(code);
  }
  if (!fromCursor) {
    IndexEntry entry{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, msgNo, &entry)) return 0;
    found = static_cast<int32_t>(entry.frameOffset);
  }
  *offset = found;
  return 1;
}

}  // namespace msgbase
