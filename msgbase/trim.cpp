// Trimming an area to its message limit.
//
// The messages removed are always a run at the front of the message chain,
// right behind the first skipMsgs messages. Without skipMsgs (the usual
// case) the run is cut off the front by TrimFront, whose base header goes
// first so that a crash leaves nothing the next open cannot put right.
// Behind skipMsgs messages it is removed round by round, as follows:
// removing message d = s + 1 makes the next one d. One round, for the
// frame F of message d:
//   1. Read d's index entry and F's header; check that F is an FT_MESSAGE
//      frame where the chain says it should be: behind B (the frame of
//      message s, whose nextFrame must be F) in the first round, or the
//      frame that followed the previous one freed. Nothing is written yet,
//      so a failure here leaves the area as it was.
//   2. Append F to the free chain (this overwrites F's links, and the
//      nextFrame of the free chain's last frame, which from the second round
//      on is the frame freed before). The message chain still runs from B
//      through the frames freed so far to F's old successor, until the join
//      below.
//   3. Remove d's index entry. If that fails, step 2 is undone (F leaves the
//      free chain's tail and gets its old header back), so the round leaves
//      no trace: index, counts and chains still agree that F holds d. Only
//      a cached removal that took the entry out but found no room for the
//      spare slot is kept: the round is finished and the trim fails.
//   4. Lower the counts and the numbers of open messages above d.
// After the last round the message chain is joined around the whole run
// (B.nextFrame = A, A.prevFrame = B, where A is the old successor of the
// last frame freed), then the cursor and highWater follow. Whatever round
// fails, the rounds before it stay done and are joined, so a failed trim
// leaves an area whose chains, index and counts agree, unless a write of
// the undo or of the join itself fails.
//
// Several removals in an area whose index is not cached take an index
// cache level for the duration: removing an entry from the file shifts
// every entry behind it, which would cost O(removals x messages), while the
// cache shifts within one chunk and writes the changed range back once.
// If that write-back fails, the level stays held (the entries stay in
// memory and are written again when the area is closed) and the trim fails.
#include "msgbase/trim.h"

#include "msgbase/area.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/message.h"

namespace msgbase {
namespace {

MsgHandle* AsMsgHandle(ListNode* node) { return reinterpret_cast<MsgHandle*>(node); }

}  // namespace

MsgHandle* FindOpenMsg(AreaHandle* area, uint32_t msgNo) {
  for (ListNode* node = area->openMsgs; node != nullptr; node = node->next) {
    MsgHandle* msg = AsMsgHandle(node);
    if (msg->msgNo == msgNo) return msg;
  }
  return nullptr;
}

int32_t ShiftOpenMsgNumbers(AreaHandle* area, uint32_t msgNo) {
  for (ListNode* node = area->openMsgs; node != nullptr; node = node->next) {
    MsgHandle* msg = AsMsgHandle(node);
    if (msg->msgNo > msgNo) msg->msgNo -= 1;
  }
  return 1;
}

namespace {

// The cursor and highWater after r messages behind the first s were
// removed (B: the frame of message s, 0 when s is 0; A: the frame that
// followed the run). The cursor's numbers are still those from before.
void FollowRemoval(AreaHandle* area, uint32_t s, uint32_t r, int32_t before, int32_t after) {
  BaseHeader& header = area->header;
  const uint32_t current = area->cursorMsgNo;
  if (current == s + r + 1) area->cursorPrev = before;
  if (current == s) area->cursorNext = after;
  if (current > s + r) {
    area->cursorMsgNo = current - r;
  } else if (current > s) {
    // The current message was removed: message s becomes current, or the
    // cursor goes before the first message when s is 0 or s's frame cannot
    // be read (a reset cursor is always sound, so that is no failure).
    const ErrorCode code = MbGetError();
    FrameHeader frame{};
    if (s == 0 || !ReadFrameHeader(area, &frame, before)) {
      ResetAreaCursor(area);
      MbSetError(code);
    } else {
      area->cursorMsgNo = s;
      area->cursorFrame = before;
      area->cursorPrev = frame.prevFrame;
      area->cursorNext = frame.nextFrame;
    }
  }
  if (header.highWater >= s) {
    header.highWater = header.highWater - s > r ? header.highWater - r : s;
  }
}

// Removes messages from the front of the chain (skipMsgs 0) down to limit,
// in an order that a crash at any write cannot turn into damage:
//   1. The run F1 .. Fk (messages 1 .. k) is checked, and ends where a
//      message cannot go (open, or not where the chain says). Nothing is
//      written yet.
//   2. The base header goes to the file with the chain starting at A (the
//      frame after the run) and the counts lowered: the commit. Until the
//      index is written back, its first k entries still name the run, and
//      A's prevFrame still names Fk; the next cached writable open puts
//      both right (see RepairInterruptedWrites).
//   3. A's prevFrame becomes 0.
//   4. The run's frame headers become free frames linked in a row behind
//      the free chain's last frame; they are on no chain, so nobody sees
//      these writes. Then the last free frame is linked to F1: from here
//      the free chain on disk runs on past the last frame the base header
//      names, to Fk, until the release writes the base header that names
//      Fk. A write that fails here leaves the run's frames on no chain:
//      their space is lost, never a message.
//   5. The run's index entries go (written back, before that base header).
int32_t TrimFront(AreaHandle* area, uint32_t limit) {
  BaseHeader& header = area->header;
  const uint32_t want = header.msgCount - limit;
  int32_t result = 1;
  uint32_t k = 0;
  int32_t prev = 0;
  int32_t cur = header.firstFrame;
  while (k < want) {
    const uint32_t n = k + 1;
    IndexEntry entry{};
    FrameHeader frame{};
    if (FindOpenMsg(area, n) != nullptr) {
      MbSetError(ERR_STILL_OPEN);
    } else if (!GetIndexEntry(area, n, &entry) || !ReadFrameHeader(area, &frame, cur)) {
      // the code is set
    } else if (entry.frameOffset != static_cast<uint32_t>(cur) || frame.frameType != FT_MESSAGE ||
               frame.prevFrame != prev) {
      MbSetError(ERR_INVALID_FRAME);
    } else {
      prev = cur;
      cur = frame.nextFrame;
      ++k;
      continue;
    }
    result = 0;
    break;
  }
  if (k == 0) return result;
  const int32_t first = header.firstFrame;
  const int32_t after = cur;

  const BaseHeader saved = header;
  header.firstFrame = after;
  if (after == 0) header.lastFrame = 0;
  header.msgCount -= k;
  header.highMsg -= k;
  // What the index holds so far (entries of messages pending elsewhere on
  // this handle) goes first, as before every base header; the run's own
  // entries are still in it.
  if (!IndexCacheSync(area) || !WriteBaseHeader(area)) {
    const ErrorCode code = MbGetError();
    header = saved;
    return MbSetError(code), 0;
  }
  for (uint32_t i = 0; i < k; ++i) ShiftOpenMsgNumbers(area, 1);
  FollowRemoval(area, 0, k, 0, after);

  // Tried again after the frees when it fails: a passing fault then leaves
  // nothing behind.
  bool joined = after == 0 || SetPrevLink(area, after, 0);

  bool freed = true;
  int32_t link = header.lastFreeFrame;
  int32_t at = first;
  for (uint32_t i = 0; i < k && freed; ++i) {
    FrameHeader frame{};
    freed = ReadFrameHeader(area, &frame, at) != 0;
    if (!freed) break;
    const int32_t next = i + 1 < k ? frame.nextFrame : 0;
    frame.frameType = FT_FREE;
    frame.msgLength = 0;
    frame.ctrlLength = 0;
    frame.prevFrame = link;
    frame.nextFrame = next;
    freed = WriteFrameHeader(area, frame, at) != 0;
    link = at;
    at = next;
  }
  if (freed && header.lastFreeFrame != 0) freed = SetNextLink(area, header.lastFreeFrame, first);
  if (freed) {
    if (header.firstFreeFrame == 0) header.firstFreeFrame = first;
    header.lastFreeFrame = prev;
  } else {
    result = 0;
  }

  if (!joined) joined = SetPrevLink(area, after, 0);
  if (!joined) result = 0;

  for (uint32_t i = 0; i < k; ++i) {
    if (!RemoveIndexEntry(area, 1, nullptr)) {
      result = 0;
      break;
    }
  }
  return result;
}

}  // namespace

int32_t TrimArea(AreaHandle* area, int32_t forNew) {
  BaseHeader& header = area->header;
  const uint32_t s = header.skipMsgs;
  if (header.maxMsgs == 0 || header.msgCount == 0 || header.msgCount <= s) return 1;
  const uint32_t limit = forNew == 1 ? header.maxMsgs - 1 : header.maxMsgs;
  if (header.msgCount <= limit) return 1;

  bool tookCache = false;
  if (area->indexCacheCount == 0 && header.msgCount - (limit > s ? limit : s) > 1) {
    const ErrorCode code = MbGetError();
    tookCache = IndexCacheBegin(area) != 0;
    MbSetError(code);  // without the cache the removals are only slower
  }
  if (s == 0) {
    int32_t result = TrimFront(area, limit);
    if (tookCache && !IndexCacheEnd(area)) result = 0;
    return result;
  }

  const uint32_t d = s + 1;
  int32_t result = 1;
  uint32_t r = 0;
  int32_t before = 0;     // B: the frame of message s (0 when s is 0)
  int32_t after = 0;      // A: the old nextFrame of the last frame freed
  int32_t lastFreed = 0;  // the last frame freed
  for (;;) {
    if (FindOpenMsg(area, d) != nullptr) {
      MbSetError(ERR_STILL_OPEN);
      result = 0;
      break;
    }
    IndexEntry entry{};
    if (!GetIndexEntry(area, d, &entry)) {
      result = 0;
      break;
    }
    const int32_t offset = static_cast<int32_t>(entry.frameOffset);
    FrameHeader frame{};
    if (!ReadFrameHeader(area, &frame, offset)) {
      result = 0;
      break;
    }
    bool placed = frame.frameType == FT_MESSAGE;
    if (placed && r == 0 && s == 0) {
      placed = offset == header.firstFrame && frame.prevFrame == 0;
    } else if (placed && r == 0) {
      FrameHeader previous{};
      if (frame.prevFrame == 0 || !ReadFrameHeader(area, &previous, frame.prevFrame)) {
        placed = false;
      } else {
        placed = previous.nextFrame == offset;
      }
    } else if (placed) {
      placed = offset == after && frame.prevFrame == lastFreed;
    }
    if (!placed) {
      MbSetError(ERR_INVALID_FRAME);
      result = 0;
      break;
    }

    const FrameHeader kept = frame;
    if (!AppendToFreeChain(area, &frame, offset)) {
      result = 0;
      break;
    }
    const bool cached = area->indexCacheCount > 0;
    const uint32_t entries = cached ? IndexEntryCount(area) : 0;
    const bool removed = RemoveIndexEntry(area, d, nullptr) != 0;
    if (!removed) {
      result = 0;
      // A cached removal that fails only for want of its spare slot
      // (ERR_CANT_DELETE) has taken the entry out all the same: undoing the
      // free-chain append then would leave a frame in the message chain
      // that the index no longer names, so the round is finished instead.
      if (!cached || IndexEntryCount(area) + 1 != entries) {
        const ErrorCode code = MbGetError();
        if (UnlinkFromFreeChain(area, frame, offset)) WriteFrameHeader(area, kept, offset);
        MbSetError(code);
        break;
      }
    }
    if (r == 0) before = kept.prevFrame;
    after = kept.nextFrame;
    lastFreed = offset;
    ShiftOpenMsgNumbers(area, d);
    header.msgCount -= 1;
    header.highMsg -= 1;
    r += 1;
    if (!removed || header.msgCount <= limit || header.msgCount <= s) break;
  }

  if (tookCache && !IndexCacheEnd(area)) result = 0;
  if (r == 0) return result;

  // Join the message chain around the run: every frame of it is on the free
  // chain now, so the run is cut out at its two ends in one step.
  if (!SetNextLink(area, before, after)) result = 0;
  if (after != 0 && !SetPrevLink(area, after, before)) result = 0;
  if (after == 0) header.lastFrame = before;

  FollowRemoval(area, s, r, before, after);
  return result;
}

}  // namespace msgbase
