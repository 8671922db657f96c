// Repairs of what an interrupted write under the lock can leave, made at
// the outermost writable cache level before anything else reads the area,
// or by a writer without the cache before it changes the area.
//
// One repair per trace that a stopped write leaves, each looking for that
// exact trace and leaving any other damage alone, for the check to report;
// RepairInterruptedWrites, at the end, runs them in their order. The
// traces, how a stopped write leaves each, what `areatool check` says of it
// and which repair puts it right: doc/format.md, "Traces and their
// repairs". No message changes; a write that fails is left for the next
// open to try.
#include "msgbase/repair.h"

#include <cstdint>

#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"
#include "msgbase/name_hash.h"

namespace msgbase {

namespace {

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

// A trim stopped between its base header and the write-back of its index
// (TrimRun in trim.cpp): the index is shifted into place, by the rule of
// RealignIndexAfterTrim and the frames of MessageFrameOf. Behind skip
// messages the trim links B (message skip's frame) past the run to A (now
// message skip + 1's), then A back to B: either may still be to do. B must
// still link to the run's first frame, and A back to a frame of the run (a
// message frame linking on to A, or one freed already).
void RepairStoppedTrim(AreaHandle* area) {
  const BaseHeader& header = area->header;
  const uint32_t skip = header.skipMsgs;
  IndexEntry runStart{};
  if (!RealignIndexAfterTrim(area, header.highMsg, header.nextUid, header.firstFrame, skip,
                             &runStart, MessageFrameOf) ||
      skip == 0) {
    return;
  }
  IndexEntry b{};
  IndexEntry a{};
  FrameHeader bFrame{};
  FrameHeader aFrame{};
  const bool hasA =
      header.highMsg > skip && GetIndexEntry(area->indexCache, area->indexFile, skip + 1, &a);
  if (!GetIndexEntry(area->indexCache, area->indexFile, skip, &b) || b.frameOffset == 0 ||
      !ReadFrameHeader(area, &bFrame, static_cast<int32_t>(b.frameOffset))) {
    return;
  }
  const int32_t bAt = static_cast<int32_t>(b.frameOffset);
  const int32_t aAt = hasA ? static_cast<int32_t>(a.frameOffset) : 0;
  if (runStart.frameOffset != 0 && bFrame.nextFrame == static_cast<int32_t>(runStart.frameOffset) &&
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

// A trim from the front, stopped before it linked the new first frame
// back: its prevFrame still names the last frame cut off, and becomes 0.
// Only the trim's own trace is mended; any other back link stays as it is.
void RepairTrimmedFirstBackLink(AreaHandle* area) {
  const int32_t first = area->header.firstFrame;
  FrameHeader frame{};
  if (first != 0 && ReadFrameHeader(area, &frame, first) && frame.prevFrame != 0 &&
      TrimmedOff(area, frame.prevFrame, first)) {
    frame.prevFrame = 0;
    WriteFrameHeader(area, frame, first);
  }
}

// Whether the counted entries can be the index of the chain, by what the
// cache shows at once: their uids grow, the first names firstFrame, the
// last lastFrame, and behind skipMsgs the entry of message skip + 1 names
// the frame that message skip's frame links on to. An index shift that a
// power loss left torn (a 12-byte entry straddles a 512-byte sector) or
// landed in part out of order fails one of them. Entries that name no frame
// (pending replacements) are passed over.
bool IndexFitsChain(AreaHandle* area) {
  const BaseHeader& header = area->header;
  const uint32_t count = header.highMsg;
  uint32_t previous = 0;
  IndexEntry entry{};
  for (uint32_t n = 1; n <= count; ++n) {
    if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry))
      return true;  // nothing to tell by
    if (entry.frameOffset == 0) continue;
    if (entry.uid <= previous) return false;
    previous = entry.uid;
    if (n == 1 && entry.frameOffset != static_cast<uint32_t>(header.firstFrame)) return false;
    if (n == count && entry.frameOffset != static_cast<uint32_t>(header.lastFrame)) return false;
  }
  const uint32_t skip = header.skipMsgs;
  IndexEntry b{};
  IndexEntry a{};
  FrameHeader frame{};
  if (skip != 0 && skip < count && GetIndexEntry(area->indexCache, area->indexFile, skip, &b) &&
      GetIndexEntry(area->indexCache, area->indexFile, skip + 1, &a) && b.frameOffset != 0 &&
      a.frameOffset != 0 && ReadFrameHeader(area, &frame, static_cast<int32_t>(b.frameOffset)) &&
      frame.nextFrame != static_cast<int32_t>(a.frameOffset)) {
    return false;
  }
  return true;
}

// The counted entries made again from the chain, in two walks: the first
// checks that the chain holds count message frames (or frames in use),
// linked both ways, whose uids grow (the header's own under ATTR_UID, else
// the entry's where it still names the frame); only then the second writes
// the entries, a frame in use getting an entry of 0 as its replacement left
// it (RepairStoppedReplacements gives it back). A chain that does not pass
// is left for the check to report.
void RebuildIndexFromChain(AreaHandle* area) {
  const BaseHeader& header = area->header;
  const uint32_t count = header.highMsg;
  for (int pass = 0; pass < 2; ++pass) {
    int32_t cur = header.firstFrame;
    int32_t prev = 0;
    uint32_t previous = 0;
    for (uint32_t n = 1; n <= count; ++n) {
      FrameHeader frame{};
      MessageHeader stored{};
      IndexEntry entry{};
      if (cur == 0 || !ReadFrameHeader(area, &frame, cur) || frame.prevFrame != prev ||
          (frame.frameType != FT_MESSAGE && frame.frameType != FT_IN_USE) ||
          !ReadMsgHeaderAt(area, &stored, cur)) {
        return;
      }
      uint32_t uid = (stored.attr & ATTR_UID) != 0 ? stored.msgUid : 0;
      if (uid == 0 && GetIndexEntry(area->indexCache, area->indexFile, n, &entry) &&
          entry.frameOffset == static_cast<uint32_t>(cur)) {
        uid = entry.uid;
      }
      if (uid == 0 || uid <= previous || uid >= header.nextUid) return;
      previous = uid;
      if (pass == 1) {
        const IndexEntry rebuilt =
            frame.frameType == FT_IN_USE
                ? ReservedIndexEntry(uid)
                : IndexEntry{static_cast<uint32_t>(cur), uid, HeaderToHash(stored)};
        if (!SetIndexEntry(area->indexCache, area->indexFile, n, rebuilt)) return;
      }
      prev = cur;
      cur = frame.nextFrame;
    }
    if (prev != header.lastFrame) return;
  }
}

// An index shift torn inside an entry, or landed in part out of order: what
// no sync can order. The counted entries are rebuilt from the chain when
// they cannot be its index. True when they can be (before or after).
bool RepairTornIndex(AreaHandle* area) {
  if (IndexFitsChain(area)) return true;
  RebuildIndexFromChain(area);
  return IndexFitsChain(area);
}

// Entries beyond the count that are no spare slot and hold a uid already
// given out: holes and torn entries of an append that a power loss stopped,
// once RepairStoppedTrim has found no trim in them. They become spare. Only
// for counted entries that are the chain's index: while they are not, those
// beyond may be all that still names some message.
void RepairEntriesBeyondCount(AreaHandle* area) {
  const uint32_t total = IndexEntryCount(area->indexCache, area->indexFile);
  for (uint32_t n = area->header.highMsg + 1; n <= total; ++n) {
    IndexEntry entry{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry)) return;
    if (!IsSpareEntry(entry) && entry.uid < area->header.nextUid)
      SetIndexEntry(area->indexCache, area->indexFile, n, SPARE_INDEX_ENTRY);
  }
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
// header) is left alone, for the check to report.
void RepairStoppedReplacements(AreaHandle* area) {
  BaseHeader& header = area->header;
  const uint32_t count = header.highMsg;
  for (uint32_t n = FindUnframedEntry(area->indexCache, 1); n != 0 && n <= count;
       n = FindUnframedEntry(area->indexCache, n + 1)) {
    IndexEntry entry{};
    IndexEntry before{};
    FrameHeader frame{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry) || entry.uid == 0) continue;
    if (n > 1 && (!GetIndexEntry(area->indexCache, area->indexFile, n - 1, &before) ||
                  before.frameOffset == 0))
      continue;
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
        if (!IndexCacheSync(area->indexCache, area->indexFile) || !WriteBaseHeader(area)) continue;
      }
      frame.frameType = FT_MESSAGE;
      if (!WriteFrameHeader(area, frame, at)) continue;
    } else if (frame.frameType != FT_MESSAGE) {
      continue;
    }
    MessageHeader stored{};
    if (!ReadMsgHeaderAt(area, &stored, at)) continue;
    if ((stored.attr & ATTR_UID) != 0 && stored.msgUid != entry.uid) continue;
    entry.frameOffset = static_cast<uint32_t>(at);
    entry.toHash = HeaderToHash(stored);
    WriteIndexEntryThrough(area->indexCache, area->indexFile, n, entry);
  }
}

// An append that the base header never took in (stopped before the close
// or the cache release that commits it): the last counted frame still
// links on to the frame appended, at endFrame or a free frame taken, which
// after a power loss holds any part of what was written to it (its new
// header, or still the free frame's). The chain is cut back to the last
// frame, provided the last message's entry names it: else the base
// header's lastFrame is what is wrong, and the frame behind it may be a
// message.
void RepairUncommittedAppend(AreaHandle* area) {
  const BaseHeader& header = area->header;
  const int32_t last = header.lastFrame;
  FrameHeader frame{};
  FrameHeader appended{};
  IndexEntry lastEntry{};
  if (last != 0 && ReadFrameHeader(area, &frame, last) && frame.nextFrame != 0 &&
      GetIndexEntry(area->indexCache, area->indexFile, header.highMsg, &lastEntry) &&
      lastEntry.frameOffset == static_cast<uint32_t>(last) &&
      (frame.nextFrame == header.endFrame || ReadFrameHeader(area, &appended, frame.nextFrame))) {
    frame.nextFrame = 0;
    WriteFrameHeader(area, frame, last);
  }
}

// A new message that took the first free frame, stopped before the next
// one's prevFrame was cleared. (Further down the chain such a trace is put
// right when the chain is next walked for a frame: TakenInFront.)
void RepairTakenFreeBackLink(AreaHandle* area) {
  const int32_t firstFree = area->header.firstFreeFrame;
  FrameHeader frame{};
  if (firstFree != 0 && ReadFrameHeader(area, &frame, firstFree) && frame.prevFrame != 0 &&
      TakenInFront(area, frame.prevFrame, firstFree, 0)) {
    frame.prevFrame = 0;
    WriteFrameHeader(area, frame, firstFree);
  }
}

// The frames a stopped trim freed, linked on behind the free chain's last
// frame before a base header named the new last one: the base header takes
// them in when they form a sound free chain.
void RepairTrimmedFreeTail(AreaHandle* area) {
  BaseHeader& header = area->header;
  const int32_t lastFree = header.lastFreeFrame;
  const int32_t fileSize = FileLength(area->dataFile);
  FrameHeader frame{};
  if (lastFree == 0 || fileSize <= 0 || !ReadFrameHeader(area, &frame, lastFree) ||
      frame.nextFrame == 0) {
    return;
  }
  // Follow the frames freed: each free, empty and linking back, up to one
  // whose nextFrame is 0; at most as many as the file can hold (the frames
  // do not overlap, and each spans a frame header at least: not endFrame,
  // which only a damaged header puts beyond the file). Every frame passed
  // links back to the one before it and nothing is written on the way, so
  // the walk can meet a frame a second time only where it began, whose back
  // link it never held against anything: a chain that runs in a circle
  // ends there, at once and without any memory of the frames met.
  const int64_t end = header.endFrame < fileSize ? header.endFrame : fileSize;
  const int64_t room = (end - header.length) / FRAME_HEADER_SIZE;
  int32_t previous = lastFree;
  int32_t cur = frame.nextFrame;
  int64_t steps = 0;
  FrameHeader next{};
  while (cur != 0 && cur != lastFree && steps++ <= room && ReadFrameHeader(area, &next, cur) &&
         next.frameType == FT_FREE && next.prevFrame == previous && next.msgLength == 0 &&
         next.ctrlLength == 0) {
    previous = cur;
    cur = next.nextFrame;
  }
  if (cur == 0) {
    header.lastFreeFrame = previous;
    if (IndexCacheSync(area->indexCache, area->indexFile)) WriteBaseHeader(area);
  }
}

}  // namespace

// The frame of a message's entry, for the realignment of a trimmed index:
// a message frame (or one in use) whose header carries the entry's uid
// (when it carries one), and for an entry that names a frame, gives its
// hash (or the marker of a header being written), as the entries a trim
// shifts do. An entry of no frame is a message under replacement: its frame
// is the one after previous (firstFrame for the first message), as
// RepairStoppedReplacements finds it once the index is in place.
int32_t MessageFrameOf(AreaHandle* area, const IndexEntry& entry, int32_t previous) {
  FrameHeader frame{};
  int32_t at = static_cast<int32_t>(entry.frameOffset);
  if (at == 0) {
    if (entry.uid == 0) return 0;
    at = area->header.firstFrame;
    if (previous != 0) at = ReadFrameHeader(area, &frame, previous) ? frame.nextFrame : 0;
  }
  MessageHeader stored{};
  if (at == 0 || !ReadFrameHeader(area, &frame, at) ||
      (frame.frameType != FT_MESSAGE && frame.frameType != FT_IN_USE) ||
      !ReadMsgHeaderAt(area, &stored, at)) {
    return 0;
  }
  if ((stored.attr & ATTR_UID) != 0 && stored.msgUid != entry.uid) return 0;
  if (entry.frameOffset != 0 && entry.toHash != TO_HASH_BEING_WRITTEN &&
      entry.toHash != HeaderToHash(stored)) {
    return 0;
  }
  return at;
}

namespace {

// Entry n of the cached index (no file is read); false beyond its end.
bool CachedEntry(AreaHandle* area, uint32_t n, IndexEntry* e) {
  return GetIndexEntry(area->indexCache, area->indexFile, n, e) != 0;
}

// The k entries that a trim left behind the count: those up to the first
// spare slot, when one of them carries a uid given out already (an
// interrupted creation leaves only uids not given out yet there); else 0.
uint32_t EntriesLeftByTrim(AreaHandle* area, uint32_t count, uint32_t total, uint32_t nextUid) {
  uint32_t k = 0;
  bool trimmed = false;
  for (uint32_t n = count + 1; n <= total; ++n) {
    IndexEntry e{};
    if (!CachedEntry(area, n, &e) || IsSpareEntry(e)) break;
    if (e.uid < nextUid) trimmed = true;
    ++k;
  }
  return trimmed ? k : 0;
}

// How far the write-back got (j). It shifts entries down from the front:
// entries 1 .. j are in place, and the ones behind them are still the old
// ones, k slots further than they belong. Entry p of the shifted part is
// entry p + k exactly when p + k was not yet overwritten, which holds for
// the last min(j, k) shifted entries and for no entry behind them; so j is
// the end of the first run of such pairs, and skip when there is none (the
// first skip entries are never moved). The pairs are told by their uids,
// which grow along the old index: only two copies of one entry share one.
// (The frame of an entry may yet be named by the repair of a stopped
// replacement, which must not change what this finds.) False when an entry
// cannot be read.
bool WriteBackReached(AreaHandle* area, uint32_t count, uint32_t skip, uint32_t k, uint32_t* j) {
  *j = skip;
  for (uint32_t p = skip + 1; p <= count; ++p) {
    IndexEntry a{};
    IndexEntry b{};
    if (!CachedEntry(area, p, &a) || !CachedEntry(area, p + k, &b)) return false;
    const bool equal = a.uid == b.uid;
    if (equal) *j = p;
    if (!equal && *j != skip) break;
  }
  return true;
}

// Whether the index as the trim leaves it (entry p is the one now at p, or
// at p + k behind j) is what a trim leaves: without skip, a first entry
// that names the chain's first frame (or none, for a first message whose
// replacement was stopped; behind skip messages the caller checks the
// frames); the messages' entries with ids that grow and were given out;
// and behind the k entries no other that is neither a spare slot nor an
// interrupted creation's. Any other index is damaged, and stays so for
// the check to report.
bool LeftByTrim(AreaHandle* area, uint32_t count, uint32_t total, uint32_t nextUid,
                int32_t firstFrame, uint32_t skip, uint32_t j, uint32_t k) {
  const auto realigned = [&](uint32_t p, IndexEntry* e) {
    return CachedEntry(area, p > j ? p + k : p, e);
  };
  IndexEntry newFirst{};
  if (!realigned(skip + 1, &newFirst) ||
      (skip == 0 && newFirst.frameOffset != 0 &&
       newFirst.frameOffset != static_cast<uint32_t>(firstFrame))) {
    return false;
  }
  uint32_t previousUid = 0;
  for (uint32_t p = 1; p <= count; ++p) {
    IndexEntry e{};
    if (!realigned(p, &e) || e.uid <= previousUid || e.uid >= nextUid) return false;
    previousUid = e.uid;
  }
  for (uint32_t n = count + k + 1; n <= total; ++n) {
    IndexEntry e{};
    if (!CachedEntry(area, n, &e) || (!IsSpareEntry(e) && e.uid < nextUid)) return false;
  }
  return true;
}

// Whether each moved entry fits a frame. The frames are followed along the
// index as it stands, as the repair of stopped replacements would name them
// (which runs after this, and must not turn a refusal here into a
// realignment by the next open): an entry of no frame takes the frame
// after the one before it, when that frame can hold its message.
bool MovedEntriesFit(AreaHandle* area, uint32_t count, uint32_t j, uint32_t k,
                     EntryFrameFn frameOf) {
  int32_t previous = 0;
  for (uint32_t q = 1; frameOf != nullptr && q <= count + k; ++q) {
    IndexEntry e{};
    if (!CachedEntry(area, q, &e)) return false;
    const bool moved = q > j + k;
    int32_t at = static_cast<int32_t>(e.frameOffset);
    if (moved || at == 0) at = q > 1 && previous == 0 && at == 0 ? 0 : frameOf(area, e, previous);
    if (moved && at == 0) return false;
    previous = at;
  }
  return true;
}

}  // namespace

bool RealignIndexAfterTrim(AreaHandle* area, uint32_t count, uint32_t nextUid, int32_t firstFrame,
                           uint32_t skip, IndexEntry* runStart, EntryFrameFn frameOf) {
  if (runStart != nullptr) *runStart = IndexEntry{};
  if (area->indexCache.levels == 0 || count == 0 || skip > count) return false;
  const KeepError saved;
  const uint32_t total = IndexEntryCount(area->indexCache, area->indexFile);
  const uint32_t k = EntriesLeftByTrim(area, count, total, nextUid);
  if (k == 0) return false;
  uint32_t j = skip;
  if (!WriteBackReached(area, count, skip, k, &j) ||
      !LeftByTrim(area, count, total, nextUid, firstFrame, skip, j, k) ||
      !MovedEntriesFit(area, count, j, k, frameOf)) {
    return false;
  }
  // The run's first entry, while the write-back has not reached it.
  if (runStart != nullptr && j == skip) CachedEntry(area, skip + 1, runStart);
  ShiftCachedEntries(area->indexCache, j + 1, count, k);
  return true;
}

// The repairs in an order in which none changes what an earlier one looked
// at, so that one pass leaves nothing that the next open would put right:
// a second open changes nothing.
// - The stopped trim's index first: the others find messages by the index.
// - The first frame's back link before the index is held against the chain
//   (the rebuild's walk holds it to 0) and before the replacements (the
//   repair of a stopped replacement of message 1 needs it to be 0).
// - The entries beyond the count become spare only once the counted ones
//   are the chain's index (see RepairEntriesBeyondCount).
// - The replacements before the chain's end, whose lastFrame they may turn
//   back.
// - The free chain last.
void RepairInterruptedWrites(AreaHandle* area) {
  if ((area->openFlags & AF_READONLY) != 0) return;
  const KeepError saved;
  RepairStoppedTrim(area);
  RepairTrimmedFirstBackLink(area);
  if (RepairTornIndex(area)) RepairEntriesBeyondCount(area);
  RepairStoppedReplacements(area);
  RepairUncommittedAppend(area);
  RepairTakenFreeBackLink(area);
  RepairTrimmedFreeTail(area);
}

namespace {

// Whether the slot beyond the image's count holds a stopped trim's trace:
// no spare slot, a uid given out already. The slot is read straight (its
// absence is no error: a short read); an index that long cannot lie in a
// data file's offsets. 0 with the code when it cannot be read.
int32_t LookForStoppedTrim(AreaHandle* area, bool* trace) {
  const BaseHeader& header = area->header;
  *trace = false;
  const int64_t at = int64_t{header.highMsg} * INDEX_ENTRY_SIZE;
  if (at > INT32_MAX - int64_t{INDEX_ENTRY_SIZE}) return 1;
  uint8_t bytes[INDEX_ENTRY_SIZE];
  uint32_t got = 0;
  if (!FileReadAt(area->indexFile, static_cast<int32_t>(at), bytes, INDEX_ENTRY_SIZE, &got)) {
    return 0;
  }
  if (got < INDEX_ENTRY_SIZE) return 1;
  IndexEntry beyond{};
  DecodeIndexEntry(bytes, &beyond);
  *trace = beyond.uid < header.nextUid;
  return 1;
}

bool UncachedWriter(const AreaHandle* area) {
  return (area->openFlags & AF_READONLY) == 0 && !area->maintenance &&
         area->locks.cacheLevels == 0 && area->indexCache.levels == 0;
}

}  // namespace

int32_t RepairBeforeUncachedWrite(AreaHandle* area) {
  if (!UncachedWriter(area) || area->locks.headerLevels != 1) return 1;
  bool trace = false;
  if (!LookForStoppedTrim(area, &trace)) return 0;
  if (!trace) return 1;
  if (!IndexCacheBegin(area->indexCache, area->indexFile)) return 0;
  RepairInterruptedWrites(area);
  // Under no cache level, the release of the index level would write the
  // entries without the barriers: the write-back that syncs the data file
  // first, and the index after, goes before it.
  if (!SyncIndexAfterData(area) || !IndexCacheEnd(area->indexCache, area->indexFile)) {
    const KeepError saved;
    IndexCacheDrop(area->indexCache);
    return 0;
  }
  return 1;
}

int32_t RepairBeforeUncachedRewrite(AreaHandle* area) {
  if (!UncachedWriter(area) || area->locks.areaLevels != 0) return 1;
  bool trace = false;
  if (!LookForStoppedTrim(area, &trace)) return 0;
  if (!trace) return 1;
  if (!LockBaseHeader(area)) return 0;
  if (!RepairBeforeUncachedWrite(area)) {
    const KeepError saved;
    UnlockBaseHeader(area);
    return 0;
  }
  return UnlockBaseHeader(area);
}

}  // namespace msgbase
