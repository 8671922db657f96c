// Trimming an area to its message limit.
//
// The messages removed are always a run at the front of the message chain,
// right behind the first skipMsgs messages, cut out in one step by TrimRun,
// whose base header goes first so that a crash leaves nothing the next
// open cannot put right.
//
// Several removals in an area whose index is not cached take an index
// cache level for the duration: removing an entry from the file shifts
// every entry behind it, which would cost O(removals x messages), while the
// cache shifts within one chunk and writes the changed range back once.
// If that write-back fails, the level stays held (the entries stay in
// memory and are written again when the area is closed) and the trim fails.
#include "msgbase/trim.h"

#include "msgbase/area_handle.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/cursor.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msg_handle.h"

namespace msgbase {

namespace {

// The cursor and highWater after r messages behind the first s were
// removed (B: the frame of message s, 0 when s is 0; A: the frame that
// followed the run). The cursor's numbers are still those from before.
void FollowRemoval(AreaHandle* area, uint32_t s, uint32_t r, int32_t before, int32_t after) {
  BaseHeader& header = area->header;
  if (!CursorFollowsRemoval(area->cursor, s, r, before, after)) {
    // The current message was removed: message s becomes current, or the
    // cursor goes before the first message when s is 0 or s's frame cannot
    // be read (a reset cursor is always sound, so that is no failure).
    const KeepError saved;
    FrameHeader frame{};
    if (s == 0 || !ReadFrameHeader(area, &frame, before)) {
      ResetCursor(area->cursor, area->header.firstFrame);
    } else {
      SetCursor(area->cursor, s, before, frame);
    }
  }
  if (header.highWater >= s) {
    header.highWater = header.highWater - s > r ? header.highWater - r : s;
  }
}

// Removes the run of messages behind the first s (skipMsgs) down to limit,
// in an order that a crash at any write cannot turn into damage. B is the
// frame of message s (0 when s is 0), F1 .. Fk the run, A the frame after
// it:
//   1. The run is checked, and ends where a message cannot go (open, or not
//      where the chain says). Nothing is written yet.
//   2. The base header goes to the file with the counts lowered (and, when
//      s is 0, the chain starting at A): the commit, after the data file
//      and then the index written back so far are synced, and synced
//      itself before the steps below; or, at the front, a header with
//      only the run taken out, which needs no sync before it
//      (CommitsAlone). Until the index is written back,
//      its entries s + 1 .. s + k still name the run; when s is not 0, B
//      still links to F1, so the chain holds the run k frames beyond the
//      count; A's prevFrame still names Fk. The next cached
//      writable open puts all of it right (see RepairStoppedTrim);
//      until then a read-only handle sees the area as that open will leave
//      it (TakeReadView in area.cpp).
//   3. B links to A (when s is not 0), then A back to B (or to 0).
//   4. The run's frame headers become free frames linked in a row behind
//      the free chain's last frame; they are on no chain, so nobody sees
//      these writes. They are synced, then the last free frame is linked
//      to F1: from here the free chain on disk runs on past the last frame
//      the base header names, to Fk, until the release writes the base
//      header that names Fk. A write that fails here leaves the run's frames on no chain:
//      their space is lost, never a message.
//   5. The run's index entries go (written back, before that base header,
//      and only once the data file with the links of steps 3 and 4 is
//      synced: a shift that lands never leaves B linking into the run).
//      The shift is one long write that a power loss can tear inside an
//      entry or land in part; the next writable open rebuilds such an
//      index from the chain (see RepairTornIndex in repair.cpp).
// The run that step 1 found: B, F1 .. Fk and A, with B's and A's headers as
// read then. The links are set in these copies, so that joining the chain
// needs no read that could fail by then.
struct Run {
  int32_t before = 0;
  int32_t first = 0;
  int32_t last = 0;
  int32_t after = 0;
  uint32_t k = 0;
  FrameHeader beforeFrame{};
  FrameHeader afterFrame{};
};

// Step 1: up to want messages behind the first s that may go. 0 (with the
// code) when the run ends early at a message that cannot go; run->k says
// how many can.
int32_t FindRun(AreaHandle* area, uint32_t s, uint32_t want, Run* run) {
  BaseHeader& header = area->header;
  // B is found from the run's first frame, as message s itself may be
  // under replacement (its entry then names no frame): F1's prevFrame,
  // which must link on to F1.
  int32_t cur = header.firstFrame;
  // F1's header when it was read to find B, for the first round below.
  FrameHeader firstFrame{};
  if (s != 0) {
    IndexEntry entry{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, s + 1, &entry)) return 0;
    cur = static_cast<int32_t>(entry.frameOffset);
    if (!ReadFrameHeader(area, &firstFrame, cur)) return 0;
    run->before = firstFrame.prevFrame;
    if (run->before == 0 || !ReadFrameHeader(area, &run->beforeFrame, run->before) ||
        run->beforeFrame.nextFrame != cur) {
      return MbSetError(ERR_INVALID_FRAME), 0;
    }
  }
  int32_t result = 1;
  int32_t prev = run->before;
  run->first = cur;
  while (run->k < want) {
    const uint32_t n = s + run->k + 1;
    IndexEntry entry{};
    FrameHeader frame{};
    const bool known = s != 0 && run->k == 0;
    if (known) frame = firstFrame;
    if (FindOpenMsg(area, n) != nullptr) {
      MbSetError(ERR_STILL_OPEN);
    } else if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry) ||
               (!known && !ReadFrameHeader(area, &frame, cur))) {
      // the code is set
    } else if (cur == run->before && cur != 0) {
      // Each frame of the run links back to the one before it, so the walk
      // can come round again only to B, whose own back link it never held
      // against anything: the chain runs in a circle through B, and no run
      // of it can be cut out.
      run->k = 0;
      MbSetError(ERR_INVALID_FRAME);
    } else if (entry.frameOffset != static_cast<uint32_t>(cur) || frame.frameType != FT_MESSAGE ||
               frame.prevFrame != prev) {
      MbSetError(ERR_INVALID_FRAME);
    } else {
      prev = cur;
      cur = frame.nextFrame;
      ++run->k;
      continue;
    }
    result = 0;
    break;
  }
  run->last = prev;
  run->after = cur;
  return result;
}

// Whether the trim can commit on its own, in a base header that differs
// from what the file holds only by the run: a run at the front of the chain
// (s is 0), the run and A messages the file's base header counts (A's frame
// is on the disk since that header's commit), and no header rewrite kept in
// memory for a frame of the run. Behind skipMsgs, B's link into the run
// stays on the disk until the next write-back, and the trims of a session
// would pile up there beyond what the next open can tell apart, so such a
// trim commits in full.
// Such a commit depends on no write since the last commit, so it needs no
// sync before it: a session of trimming adds (each trim frees the frame the
// next message takes) pays one sync per trim, the one after the header
// that takes the run off the file's chain before its frames are written
// again. What the session added meanwhile stays for the next full write-back.
bool CommitsAlone(const AreaHandle* area, uint32_t s, const Run& run) {
  const BaseHeader& stored = area->stored;
  return s == 0 && area->storedIsCurrent && area->keptHeaders.count == 0 && run.after != 0 &&
         stored.msgCount == stored.highMsg && run.k < stored.msgCount;
}

// The file's base header with the run taken out: its chain starts at A, and
// its counts are lowered by k; the rest is as the file has it.
// The index on the disk still names the run until a write-back, which is
// the stopped trim's trace that the next writable open puts right.
int32_t WriteTrimAlone(AreaHandle* area, const Run& run) {
  BaseHeader stored = area->stored;
  stored.firstFrame = run.after;
  stored.msgCount -= run.k;
  stored.highMsg -= run.k;
  return WriteStoredBaseHeader(area, stored, BARRIER_AFTER_ONLY);
}

// Step 2: the base header with the counts lowered (and the chain's ends
// moved past the run), after what the index holds so far (entries of
// messages pending elsewhere on this handle; the run's own entries are
// still in it). On failure the image is as before.
int32_t CommitRun(AreaHandle* area, uint32_t s, const Run& run) {
  BaseHeader& header = area->header;
  const BaseHeader saved = header;
  if (s == 0) header.firstFrame = run.after;
  if (run.after == 0) header.lastFrame = run.before;
  header.msgCount -= run.k;
  header.highMsg -= run.k;
  if (CommitsAlone(area, s, run) ? !WriteTrimAlone(area, run)
                                 : !SyncIndexAfterData(area) || !WriteBaseHeader(area)) {
    header = saved;
    return 0;
  }
  for (uint32_t i = 0; i < run.k; ++i) ShiftOpenMsgNumbers(area, s + 1);
  return 1;
}

// Step 4: the run's frames become free frames linked in a row behind the
// free chain's last frame, which then links to F1. 0 when a write failed:
// the frames are then on no chain.
int32_t FreeRun(AreaHandle* area, const Run& run) {
  BaseHeader& header = area->header;
  int32_t link = header.lastFreeFrame;
  int32_t at = run.first;
  for (uint32_t i = 0; i < run.k; ++i) {
    FrameHeader frame{};
    if (!ReadFrameHeader(area, &frame, at)) return 0;
    const int32_t next = i + 1 < run.k ? frame.nextFrame : 0;
    frame.frameType = FT_FREE;
    frame.msgLength = 0;
    frame.ctrlLength = 0;
    frame.prevFrame = link;
    frame.nextFrame = next;
    if (!WriteFrameHeader(area, frame, at)) return 0;
    link = at;
    at = next;
  }
  // The frames are free on the disk before the free chain links to them:
  // a power loss never leaves it running into a message frame.
  if (header.lastFreeFrame != 0) {
    SyncAreaData(area);
    if (!SetNextLink(area, header.lastFreeFrame, run.first)) return 0;
  }
  if (header.firstFreeFrame == 0) header.firstFreeFrame = run.first;
  header.lastFreeFrame = run.last;
  return 1;
}

int32_t TrimRun(AreaHandle* area, uint32_t s, uint32_t limit) {
  const BaseHeader& header = area->header;
  const uint32_t want = header.msgCount - (limit > s ? limit : s);
  Run run;
  int32_t result = FindRun(area, s, want, &run);
  if (run.k == 0) return result;
  if (run.after != 0 && !ReadFrameHeader(area, &run.afterFrame, run.after)) return 0;
  if (!CommitRun(area, s, run)) return 0;

  // Step 3. Each link is tried again after the frees when it fails: a
  // passing fault then leaves nothing behind.
  run.beforeFrame.nextFrame = run.after;
  run.afterFrame.prevFrame = run.before;
  bool linkedPast = s == 0 || WriteFrameHeader(area, run.beforeFrame, run.before);
  bool linkedBack = run.after == 0 || WriteFrameHeader(area, run.afterFrame, run.after);
  if (!FreeRun(area, run)) result = 0;
  if (!linkedPast) linkedPast = WriteFrameHeader(area, run.beforeFrame, run.before);
  if (!linkedBack) linkedBack = WriteFrameHeader(area, run.afterFrame, run.after);
  if (!linkedPast || !linkedBack) result = 0;
  // The cursor reads B's links as they are now.
  FollowRemoval(area, s, run.k, run.before, run.after);

  // Step 5. The links around the run and its frees are on the disk before
  // any part of the shift lands: under a cache level the shift waits for
  // the next write-back, which syncs the data file first
  // (SyncIndexAfterData); without one it is written now.
  if (area->locks.cacheLevels == 0) SyncAreaData(area);
  for (uint32_t i = 0; i < run.k; ++i) {
    if (!RemoveIndexEntry(area->indexCache, area->indexFile, s + 1, nullptr)) return 0;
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
  if (area->indexCache.levels == 0 && header.msgCount - (limit > s ? limit : s) > 1) {
    const KeepError saved;  // without the cache the removals are only slower
    tookCache = IndexCacheBegin(area->indexCache, area->indexFile) != 0;
  }
  int32_t result = TrimRun(area, s, limit);
  if (tookCache && !IndexCacheEnd(area->indexCache, area->indexFile)) result = 0;
  return result;
}

}  // namespace msgbase
