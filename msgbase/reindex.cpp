// Rebuilding an area's index from its message chain.
//
// The steps of MbReindexArea, and what holds on disk after each (the area
// lock is held from the first to the last). M is the base header's count
// before, N the number of messages on the chain, C the smaller of the two.
//   1. The chain is walked and checked, its headers read; the new entries,
//      the ids of the headers that carry none and the new nextUid are
//      worked out in memory (UidRule), and compared with the old index,
//      whose entries within the count must name no sound message off the
//      chain (a rebuild would drop it). Nothing is written: damage, ids out
//      of order, or messages off the chain end the call here.
//   2. Each header without an id gets its new one, in chain order: msgUid
//      first (ignored while ATTR_UID is clear; a header that has the bit
//      with a msgUid of 0 has it cleared before), then ATTR_UID in attr (a
//      write that changes one byte); then the data file is flushed. A stop
//      leaves the old index and base header, and headers that carry ids
//      the old index does not know (at worst, index damage); the next
//      rebuild gives the others the ids that this one would have (see
//      UidRule), so it ends where this one would.
//   3. The index: made when missing; cut to C entries where it is longer,
//      so that no entry lies beyond the count; entries 1 ... C written in
//      place where they differ; flushed (and, when made, its directory). A
//      stop leaves an index that is damaged or short, never one with
//      entries beyond the count: a writable open's repairs would take such
//      entries for those of an interrupted trim and shift the index, behind
//      skipMsgs even relink frames by it. Short is harmless: the repairs
//      find nothing to do, readers see the messages that the index holds.
//   4. The base header, when its count or nextUid changes: msgCount and
//      highMsg N, the new nextUid (one write; its fields lie in its first
//      24 bytes). Flushed. With N < M this is the commit; with N > M the
//      count now runs beyond the index (short, as above).
//   5. N > M: entries C + 1 ... N appended, flushed. The rebuilt area.
// Every state that a stop leaves is the old area, the rebuilt one, or a
// state that the next MbReindexArea rebuilds to the same files: the chain
// and the headers it has already stamped decide everything it writes.
#include "msgbase/reindex.h"

#include <algorithm>
#include <cstring>

#include "msgbase/area.h"
#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msg_header.h"
#include "msgbase/name_hash.h"
#include "msgbase/pack_journal.h"

namespace msgbase {

UidRule::Outcome UidRule::Next(uint32_t carried, uint32_t* uid) {
  if (carried != 0) {
    *uid = carried;
    if (carried == 0xFFFFFFFFu) return OUT_OF_ORDER;
    const bool grows = carried > previous_;
    if (next_ <= carried) next_ = carried + 1;
    previous_ = carried;
    previousGiven_ = false;
    return grows ? KEPT : OUT_OF_ORDER;
  }
  // next_ exceeds every id taken so far; 0xFFFFFFFF is never given.
  if (next_ == 0xFFFFFFFFu) return OUT_OF_IDS;
  *uid = next_++;
  previous_ = *uid;
  previousGiven_ = true;
  return GIVEN;
}

namespace {

// Entries compared, read and written per transfer of the index.
constexpr uint32_t BLOCK_ENTRIES = 1u << 16;
constexpr uint32_t BLOCK_BYTES = BLOCK_ENTRIES * INDEX_ENTRY_SIZE;

// A block of bytes from the allocator that grows by doubling, given back at
// the end of its scope.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { Release(bytes_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool Reserve(size_t room) {
    if (room <= room_) return true;
    size_t grown = room_ == 0 ? 4096 : room_;
    while (grown < room) grown *= 2;
    auto* bytes = static_cast<uint8_t*>(Allocate(grown, false));
    if (bytes == nullptr) return false;
    if (size_ != 0) std::memcpy(bytes, bytes_, size_);
    Release(bytes_);
    bytes_ = bytes;
    room_ = grown;
    return true;
  }
  bool Append(const uint8_t* bytes, size_t count) {
    if (!Reserve(size_ + count)) return false;
    std::memcpy(bytes_ + size_, bytes, count);
    size_ += count;
    return true;
  }
  uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
};

// A header that gets its new id: where it lies, the id, its attr as read.
struct Stamp {
  int32_t header;
  uint32_t uid;
  uint32_t attr;
};
constexpr size_t STAMP_SIZE = 12;

void EncodeStamp(const Stamp& s, uint8_t out[STAMP_SIZE]) {
  EncodeFixed32(out, static_cast<uint32_t>(s.header));
  EncodeFixed32(out + 4, s.uid);
  EncodeFixed32(out + 8, s.attr);
}

Stamp DecodeStamp(const uint8_t in[STAMP_SIZE]) {
  return {static_cast<int32_t>(DecodeFixed32(in)), DecodeFixed32(in + 4), DecodeFixed32(in + 8)};
}

// What step 1 found.
struct Plan {
  Buffer entries;  // the new index, N stored entries
  Buffer frames;   // the chain's N frame offsets (uint32_t, host order), sorted after the walk
  Buffer stamps;   // Stamp records, in chain order
  Buffer block;    // BLOCK_BYTES for the old index
  uint32_t count = 0;
  uint32_t nextUid = 0;
  int32_t oldSize = 0;  // the index file's length (0 when missing)
};

class ChainWalk {
 public:
  explicit ChainWalk(AreaHandle* area) : area_(area), h_(area->header) {}

  // Step 1's walk: the entries, stamps and nextUid into plan, what it
  // found into stats.
  int32_t Run(Plan* plan, ReindexStats* stats);

 private:
  bool InFrames(int32_t offset) const {
    return offset >= static_cast<int32_t>(h_.length) && offset < h_.endFrame;
  }
  // The frame header at offset, with its magic checked (ERR_INVALID_FRAME),
  // and, when header is not null, the message header behind it.
  int32_t Read(int32_t offset, FrameHeader* frame, MessageHeader* header);
  // A frame header at offset when it has the right magic; false otherwise.
  bool Peek(int32_t offset, FrameHeader* frame);
  // The frame at cur, met after the one at prev (whose frame header is
  // before), and its message header: a message frame or one still in use,
  // with lengths that fit, whose back link names prev or steps over one of
  // the traces below. 0 with the code otherwise.
  int32_t Meet(int32_t cur, int32_t prev, const FrameHeader& before, FrameHeader* frame,
               MessageHeader* header);
  // The traces of interrupted writes that the walk steps over (as the next
  // cached writable open and the checker read them; see repair.cpp):
  // - the frame that prevFrame names instead of the one before is the last
  //   one a trim cut off: a message frame still linking on to this one, or
  //   a frame freed already;
  bool TrimmedOff(int32_t named, int32_t offset);
  // - the frame at fresh is the new frame of a stopped replacement of the
  //   frame at old, which is still in use: a message frame with its links;
  bool ReplacementOf(int32_t fresh, const FrameHeader& old, int32_t oldOffset);
  // - the last frame links to a message being appended that the base
  //   header never took in: at endFrame, or a message frame that links
  //   back to it and ends the chain.
  bool UncommittedAppend(int32_t last, int32_t next);

  AreaHandle* area_;
  const BaseHeader& h_;
};

int32_t ChainWalk::Read(int32_t offset, FrameHeader* frame, MessageHeader* header) {
  const uint32_t fhs = h_.frameHeaderSize;
  uint8_t bytes[1024];
  uint32_t want = header != nullptr && fhs + MSG_HEADER_SIZE <= sizeof bytes ? fhs + MSG_HEADER_SIZE
                                                                             : FRAME_HEADER_SIZE;
  uint32_t got = 0;
  if (!FileReadAt(area_->dataFile, offset, bytes, want, &got)) return 0;
  if (got < FRAME_HEADER_SIZE) return MbSetError(ERR_INVALID_DATA), 0;
  DecodeFrameHeader(bytes, frame);
  if (frame->magic != FRAME_MAGIC) return MbSetError(ERR_INVALID_FRAME), 0;
  if (header == nullptr) return 1;
  if (want == FRAME_HEADER_SIZE) {
    // A frame header region too long for the buffer: the message header is
    // read on its own.
    if (!FileReadAt(area_->dataFile, offset + static_cast<int32_t>(fhs), bytes, MSG_HEADER_SIZE,
                    &got)) {
      return 0;
    }
    if (got < MSG_HEADER_SIZE) return MbSetError(ERR_INVALID_DATA), 0;
    DecodeMessageHeader(bytes, header);
    return 1;
  }
  // The caller checks the lengths before it uses the header: a frame too
  // short for one holds none.
  if (got == want) DecodeMessageHeader(bytes + fhs, header);
  return got == want ? 1 : (MbSetError(ERR_INVALID_DATA), 0);
}

bool ChainWalk::Peek(int32_t offset, FrameHeader* frame) {
  if (!InFrames(offset)) return false;
  const KeepError saved;
  return Read(offset, frame, nullptr) != 0;
}

bool ChainWalk::TrimmedOff(int32_t named, int32_t offset) {
  FrameHeader frame{};
  return Peek(named, &frame) && ((frame.frameType == FT_MESSAGE && frame.nextFrame == offset) ||
                                 frame.frameType == FT_FREE);
}

bool ChainWalk::ReplacementOf(int32_t fresh, const FrameHeader& old, int32_t oldOffset) {
  FrameHeader frame{};
  return old.frameType == FT_IN_USE && fresh != oldOffset && Peek(fresh, &frame) &&
         frame.frameType == FT_MESSAGE && frame.prevFrame == old.prevFrame &&
         frame.nextFrame == old.nextFrame;
}

bool ChainWalk::UncommittedAppend(int32_t last, int32_t next) {
  FrameHeader frame{};
  return next == h_.endFrame || (Peek(next, &frame) && frame.frameType == FT_MESSAGE &&
                                 frame.prevFrame == last && frame.nextFrame == 0);
}

void NoteProblem(ReindexStats* stats, uint32_t msgNo, int32_t offset, uint32_t uid,
                 const UidRule& before) {
  if (stats->uidProblems < REINDEX_UID_PROBLEMS_KEPT) {
    ReindexUidProblem& p = stats->problems[stats->uidProblems];
    p.msgNo = msgNo;
    p.frameOffset = offset;
    p.uid = uid;
    p.previousUid = before.previous();
    p.previousGiven = before.previousGiven() ? 1 : 0;
  }
  ++stats->uidProblems;
}

int32_t ChainWalk::Meet(int32_t cur, int32_t prev, const FrameHeader& before, FrameHeader* frame,
                        MessageHeader* header) {
  if (!Read(cur, frame, header)) return 0;
  if (frame->frameType != FT_MESSAGE && frame->frameType != FT_IN_USE) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  if (frame->msgLength < MSG_HEADER_SIZE || frame->msgLength > frame->frameLength ||
      frame->ctrlLength > frame->msgLength - MSG_HEADER_SIZE ||
      int64_t{cur} + h_.frameHeaderSize + frame->frameLength > h_.endFrame) {
    return MbSetError(ERR_INVALID_SIZE), 0;
  }
  if (frame->prevFrame != prev && !(prev != 0 && ReplacementOf(frame->prevFrame, before, prev)) &&
      !(frame->prevFrame != 0 && TrimmedOff(frame->prevFrame, cur))) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  return 1;
}

// The n-th message of the chain, in the frame at cur: its unique id by the
// rule (a stamp for its header when one is given, a problem noted when its
// own is out of order), and its index entry and frame offset into the plan.
int32_t TakeMessage(uint32_t n, int32_t cur, uint32_t fhs, const FrameHeader& frame,
                    const MessageHeader& header, UidRule* rule, Plan* plan, ReindexStats* stats) {
  const uint32_t carried = (header.attr & ATTR_UID) != 0 ? header.msgUid : 0;
  const UidRule ahead = *rule;
  uint32_t uid = 0;
  switch (rule->Next(carried, &uid)) {
    case UidRule::OUT_OF_ORDER:
      NoteProblem(stats, n, cur, uid, ahead);
      break;
    case UidRule::OUT_OF_IDS:
      return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
    case UidRule::GIVEN: {
      if (stats->idsGiven++ == 0) stats->firstIdGiven = uid;
      stats->lastIdGiven = uid;
      uint8_t stamp[STAMP_SIZE];
      EncodeStamp({cur + static_cast<int32_t>(fhs), uid, header.attr}, stamp);
      if (!plan->stamps.Append(stamp, sizeof stamp)) return 0;
      break;
    }
    case UidRule::KEPT:
      break;
  }
  // A frame still in use holds a message whose replacement was stopped:
  // its entry names no frame, the trace that a writable open puts right.
  const bool inUse = frame.frameType == FT_IN_USE;
  if (inUse) ++stats->stoppedReplacements;
  uint8_t entry[INDEX_ENTRY_SIZE];
  EncodeIndexEntry({inUse ? 0u : static_cast<uint32_t>(cur), uid, HeaderToHash(header)}, entry);
  const auto offset = static_cast<uint32_t>(cur);
  if (!plan->entries.Append(entry, sizeof entry) ||
      !plan->frames.Append(reinterpret_cast<const uint8_t*>(&offset), sizeof offset)) {
    return 0;
  }
  return 1;
}

int32_t ChainWalk::Run(Plan* plan, ReindexStats* stats) {
  if ((h_.firstFrame == 0) != (h_.lastFrame == 0)) return MbSetError(ERR_INVALID_FRAME), 0;
  // Every message frame spans at least a frame header and a message header
  // and frames do not overlap: a walk longer than this runs in a circle.
  // The bound is what the file holds: a damaged endFrame may lie far
  // beyond it.
  const uint32_t fhs = h_.frameHeaderSize;
  const int32_t fileSize = FileLength(area_->dataFile);
  if (fileSize < 0) return 0;
  const int64_t end = h_.endFrame < fileSize ? h_.endFrame : fileSize;
  const int64_t most = end > h_.length ? (end - h_.length) / (fhs + MSG_HEADER_SIZE) : 0;
  const size_t expected = h_.msgCount < most ? h_.msgCount : 0;
  if (!plan->entries.Reserve(expected * INDEX_ENTRY_SIZE) ||
      !plan->frames.Reserve(expected * sizeof(uint32_t))) {
    return 0;
  }
  UidRule rule(h_.nextUid);
  int32_t prev = 0;
  FrameHeader before{};
  int32_t cur = h_.firstFrame;
  int32_t last = 0;
  FrameHeader lastFrame{};
  uint32_t n = 0;
  // The traces stepped over let a frame's back link name another than the
  // one before it, so the back links alone do not keep the walk from
  // coming round again. A circle is found as the frames are met (Brent's
  // method): the walk is held against one frame it passed, taken anew
  // after 1, 2, 4, ... steps, so that within a few rounds of the circle
  // the frame held is on it and is met again. That costs no memory and
  // leaves the walk linear; the bound above would stop it too, but only
  // after as many steps as the whole file could hold.
  int32_t held = 0;
  uint32_t stride = 1;
  uint32_t sinceHeld = 0;
  while (cur != 0) {
    if (n >= most || !InFrames(cur) || cur == held) return MbSetError(ERR_INVALID_FRAME), 0;
    FrameHeader frame{};
    MessageHeader header{};
    if (!Meet(cur, prev, before, &frame, &header)) return 0;
    ++n;
    if (!TakeMessage(n, cur, fhs, frame, header, &rule, plan, stats)) return 0;
    last = cur;
    lastFrame = frame;
    if (cur == h_.lastFrame && frame.nextFrame != 0 && UncommittedAppend(cur, frame.nextFrame)) {
      break;
    }
    if (++sinceHeld == stride) {
      held = cur;
      stride *= 2;
      sinceHeld = 0;
    }
    prev = cur;
    before = frame;
    cur = frame.nextFrame;
  }
  // The chain ends where the base header says, or that names the new frame
  // of a stopped replacement of its last message.
  if (last != h_.lastFrame && !ReplacementOf(h_.lastFrame, lastFrame, last)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  if (stats->uidProblems > 0) return MbSetError(ERR_UID_ORDER), 0;
  plan->count = n;
  plan->nextUid = rule.nextUid() > h_.nextUid ? rule.nextUid() : h_.nextUid;
  return 1;
}

// The old index's whole entries from first (0-based), up to count of them,
// into the plan's block; *got receives how many there were.
int32_t ReadOldEntries(AreaHandle* area, Plan* plan, uint32_t first, uint32_t count,
                       uint32_t* got) {
  *got = 0;
  if (area->indexFile == NO_FILE) return 1;
  uint32_t bytes = 0;
  if (!FileReadAt(area->indexFile, static_cast<int32_t>(first * INDEX_ENTRY_SIZE),
                  plan->block.data(), count * INDEX_ENTRY_SIZE, &bytes)) {
    return 0;
  }
  *got = bytes / INDEX_ENTRY_SIZE;
  return 1;
}

// Whether the frame at offset holds a sound message: a message frame with
// the right magic, after the base header and within the data file (which
// may reach beyond endFrame when the base header that moved it was lost),
// whose lengths fit; *frame receives its frame header. -1 when it cannot be
// read.
int32_t HoldsSoundMessage(AreaHandle* area, uint32_t offset, int64_t fileLength,
                          FrameHeader* frame) {
  const BaseHeader& h = area->header;
  if (offset < h.length || offset > INT32_MAX || int64_t{offset} + FRAME_HEADER_SIZE > fileLength) {
    return 0;
  }
  uint8_t bytes[FRAME_HEADER_SIZE];
  uint32_t got = 0;
  if (!FileReadAt(area->dataFile, static_cast<int32_t>(offset), bytes, sizeof bytes, &got)) {
    return -1;
  }
  if (got < sizeof bytes) return 0;
  DecodeFrameHeader(bytes, frame);
  return frame->magic == FRAME_MAGIC && frame->frameType == FT_MESSAGE &&
                 frame->msgLength >= MSG_HEADER_SIZE && frame->msgLength <= frame->frameLength &&
                 frame->ctrlLength <= frame->msgLength - MSG_HEADER_SIZE &&
                 int64_t{offset} + h.frameHeaderSize + frame->frameLength <= fileLength
             ? 1
             : 0;
}

// The trace of a trim stopped before its index was written back (see
// RealignIndexAfterTrim): *k receives the number of entries beyond the
// count up to the first spare slot, or 0 when none of them holds a uid
// below nextUid (then they are an uncommitted creation's, or nothing).
int32_t TrimTrace(AreaHandle* area, Plan* plan, uint32_t entries, uint32_t* k) {
  *k = 0;
  bool trimmed = false;
  const BaseHeader& h = area->header;
  for (uint32_t first = h.msgCount; first < entries; first += BLOCK_ENTRIES) {
    const uint32_t count = entries - first < BLOCK_ENTRIES ? entries - first : BLOCK_ENTRIES;
    uint32_t got = 0;
    if (!ReadOldEntries(area, plan, first, count, &got)) return 0;
    for (uint32_t i = 0; i < got; ++i) {
      IndexEntry entry{};
      DecodeIndexEntry(plan->block.data() + i * INDEX_ENTRY_SIZE, &entry);
      if (IsSpareEntry(entry)) {
        if (!trimmed) *k = 0;
        return 1;
      }
      if (entry.uid < h.nextUid) trimmed = true;
      ++*k;
    }
  }
  if (!trimmed) *k = 0;
  return 1;
}

// An entry that names a sound message off the chain: its number, the
// frame, the frame's nextFrame, and what following nextFrame from it finds.
struct OffChain {
  uint32_t number;
  uint32_t frame;
  uint32_t next;
  uint8_t leads;  // see Lead
};
enum Lead : uint8_t { UNKNOWN, WALKING, TO_CHAIN, ELSEWHERE };

// Whether the frames of a stopped trim explain the candidates: with the
// run F1 .. Fk cut from the chain by a trim whose index was not written
// back, entries within the count may still name run frames, message frames
// that link on from one to the next and from Fk onto the chain. Each
// candidate whose nextFrame links lead onto the chain through other
// candidates is marked TO_CHAIN, each walk once (linear, but for the
// searches); *tolerated receives how many.
int32_t FollowRuns(OffChain* c, size_t n, const uint32_t* frames, size_t chainLength,
                   uint32_t* tolerated) {
  std::sort(c, c + n, [](const OffChain& a, const OffChain& b) { return a.frame < b.frame; });
  Buffer path;
  if (!path.Reserve(n * sizeof(uint32_t))) return 0;
  auto* walked = reinterpret_cast<uint32_t*>(path.data());
  *tolerated = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t length = 0;
    size_t at = i;
    Lead found = ELSEWHERE;
    while (c[at].leads == UNKNOWN) {
      c[at].leads = WALKING;
      walked[length++] = static_cast<uint32_t>(at);
      const uint32_t next = c[at].next;
      if (std::binary_search(frames, frames + chainLength, next)) {
        found = TO_CHAIN;
        break;
      }
      const OffChain key{0, next, 0, UNKNOWN};
      const OffChain* hit = std::lower_bound(
          c, c + n, key, [](const OffChain& a, const OffChain& b) { return a.frame < b.frame; });
      if (hit == c + n || hit->frame != next) break;
      at = static_cast<size_t>(hit - c);
      if (c[at].leads == TO_CHAIN || c[at].leads == ELSEWHERE)
        found = static_cast<Lead>(c[at].leads);
    }
    for (size_t w = 0; w < length; ++w) c[walked[w]].leads = found;
  }
  for (size_t i = 0; i < n; ++i) *tolerated += c[i].leads == TO_CHAIN ? 1 : 0;
  return 1;
}

// Step 1's look at the old index: its entries within the old count that
// name a frame off the chain holding a sound message, counted in stats. A
// rebuild from the chain would drop those messages, and the next append
// could write over their frames. Beside the trace of a stopped trim of k
// messages, up to k of them may be the run it trimmed off, which is no
// longer the area's: those are passed over when they link on onto the
// chain. Reads one frame header per entry naming a frame off the chain;
// O(M log N) besides.
int32_t FindMessagesOffChain(AreaHandle* area, Plan* plan, ReindexStats* stats) {
  if (area->indexFile == NO_FILE || plan->oldSize < static_cast<int32_t>(INDEX_ENTRY_SIZE)) {
    return 1;
  }
  auto* frames = reinterpret_cast<uint32_t*>(plan->frames.data());
  const size_t n = plan->frames.size() / sizeof(uint32_t);
  if (n != 0) std::sort(frames, frames + n);
  const uint32_t entries = static_cast<uint32_t>(plan->oldSize) / INDEX_ENTRY_SIZE;
  const uint32_t counted = area->header.msgCount < entries ? area->header.msgCount : entries;
  int64_t fileLength = -1;
  Buffer found;
  for (uint32_t first = 0; first < counted; first += BLOCK_ENTRIES) {
    const uint32_t count = counted - first < BLOCK_ENTRIES ? counted - first : BLOCK_ENTRIES;
    uint32_t got = 0;
    if (!ReadOldEntries(area, plan, first, count, &got)) return 0;
    for (uint32_t i = 0; i < got; ++i) {
      IndexEntry entry{};
      DecodeIndexEntry(plan->block.data() + i * INDEX_ENTRY_SIZE, &entry);
      if (entry.frameOffset == 0 || std::binary_search(frames, frames + n, entry.frameOffset)) {
        continue;
      }
      if (fileLength < 0) {
        fileLength = FileLength(area->dataFile);
        if (fileLength < 0) return 0;
      }
      FrameHeader frame{};
      const int32_t sound = HoldsSoundMessage(area, entry.frameOffset, fileLength, &frame);
      if (sound < 0) return 0;
      if (sound == 0) continue;
      const OffChain c{first + i + 1, entry.frameOffset, static_cast<uint32_t>(frame.nextFrame),
                       UNKNOWN};
      if (!found.Append(reinterpret_cast<const uint8_t*>(&c), sizeof c)) return 0;
    }
  }
  auto* offChain = reinterpret_cast<OffChain*>(found.data());
  const size_t candidates = found.size() / sizeof(OffChain);
  if (candidates == 0) return 1;
  uint32_t k = 0;
  uint32_t tolerated = 0;
  if (!TrimTrace(area, plan, entries, &k)) return 0;
  if (k != 0 && !FollowRuns(offChain, candidates, frames, n, &tolerated)) return 0;
  const bool trimmedOff = tolerated != 0 && tolerated <= k;
  for (size_t i = 0; i < candidates; ++i) {
    const OffChain& c = offChain[i];
    if (trimmedOff && c.leads == TO_CHAIN) continue;
    ++stats->offChain;
    if (stats->firstOffChain == 0 || c.number < stats->firstOffChain) {
      stats->firstOffChain = c.number;
      stats->firstOffChainFrame = static_cast<int32_t>(c.frame);
    }
  }
  return stats->offChain == 0 ? 1 : (MbSetError(ERR_OFF_CHAIN), 0);
}

// Step 1's comparison: how many new entries differ from the old ones in
// their place (an entry the old file lacks differs).
int32_t CountChanged(AreaHandle* area, Plan* plan, uint32_t* changed) {
  *changed = 0;
  for (uint32_t first = 0; first < plan->count; first += BLOCK_ENTRIES) {
    const uint32_t count =
        plan->count - first < BLOCK_ENTRIES ? plan->count - first : BLOCK_ENTRIES;
    uint32_t got = 0;
    if (!ReadOldEntries(area, plan, first, count, &got)) return 0;
    const uint8_t* fresh = plan->entries.data() + size_t{first} * INDEX_ENTRY_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
      if (i >= got || std::memcmp(plan->block.data() + i * INDEX_ENTRY_SIZE,
                                  fresh + i * INDEX_ENTRY_SIZE, INDEX_ENTRY_SIZE) != 0) {
        ++*changed;
      }
    }
  }
  return 1;
}

// Step 2: the stamps, then a flush.
int32_t StampHeaders(AreaHandle* area, const Plan& plan) {
  const size_t stamps = plan.stamps.size() / STAMP_SIZE;
  if (stamps == 0) return 1;
  const auto writeAttr = [area](const Stamp& s, uint32_t attr) {
    uint8_t bytes[4];
    EncodeFixed32(bytes, attr);
    return FileWriteAt(area->dataFile, s.header + static_cast<int32_t>(MH_ATTR), bytes, 4, nullptr);
  };
  for (size_t i = 0; i < stamps; ++i) {
    const Stamp s = DecodeStamp(plan.stamps.data() + i * STAMP_SIZE);
    uint8_t uid[4];
    EncodeFixed32(uid, s.uid);
    // A header with ATTR_UID and a msgUid of 0 carries no id either: the
    // bit goes first, so that a torn write of msgUid is never taken for one.
    const uint32_t bare = s.attr & ~static_cast<uint32_t>(ATTR_UID);
    if ((s.attr != bare && !writeAttr(s, bare)) ||
        !FileWriteAt(area->dataFile, s.header + static_cast<int32_t>(MH_MSG_UID), uid, 4,
                     nullptr) ||
        !writeAttr(s, s.attr | ATTR_UID)) {
      return 0;
    }
  }
  return FileSync(area->dataFile);
}

// Writes the new entries first ... first + count - 1 (0-based) where the
// file's differ from them; *wrote is set when anything was written.
int32_t WriteEntries(AreaHandle* area, Plan* plan, uint32_t first, uint32_t count, bool* wrote) {
  for (uint32_t at = first; at < first + count; at += BLOCK_ENTRIES) {
    const uint32_t span = first + count - at < BLOCK_ENTRIES ? first + count - at : BLOCK_ENTRIES;
    uint32_t got = 0;
    if (!ReadOldEntries(area, plan, at, span, &got)) return 0;
    const uint8_t* fresh = plan->entries.data() + size_t{at} * INDEX_ENTRY_SIZE;
    uint32_t from = span;
    uint32_t to = 0;
    for (uint32_t i = 0; i < span; ++i) {
      if (i >= got || std::memcmp(plan->block.data() + i * INDEX_ENTRY_SIZE,
                                  fresh + i * INDEX_ENTRY_SIZE, INDEX_ENTRY_SIZE) != 0) {
        if (from == span) from = i;
        to = i + 1;
      }
    }
    if (from == span) continue;
    if (!FileWriteAt(area->indexFile, static_cast<int32_t>((at + from) * INDEX_ENTRY_SIZE),
                     fresh + from * INDEX_ENTRY_SIZE, (to - from) * INDEX_ENTRY_SIZE, nullptr)) {
      return 0;
    }
    *wrote = true;
  }
  return 1;
}

// Steps 2 to 5 on the plan.
int32_t Rebuild(AreaHandle* area, Plan* plan) {
  if (!StampHeaders(area, *plan)) return 0;
  BaseHeader& h = area->header;
  const uint32_t oldCount = h.msgCount;
  const uint32_t both = plan->count < oldCount ? plan->count : oldCount;
  // Step 3.
  const bool made = area->indexFile == NO_FILE;
  if (made) {
    AreaNames names;
    MakeAreaNames(area, &names);
    if (!FileOpenLike(names.index, AreaFileFlags(0) | FO_CREATE_NEW, area->dataFile,
                      &area->indexFile)) {
      return 0;
    }
  }
  bool wrote = false;
  const int64_t keep = int64_t{both} * INDEX_ENTRY_SIZE;
  if (plan->oldSize > keep) {
    if (!FileSetSize(area->indexFile, static_cast<int32_t>(keep))) return 0;
    wrote = true;
  }
  if (!WriteEntries(area, plan, 0, both, &wrote)) return 0;
  if (wrote && !FileSync(area->indexFile)) return 0;
  if (made) {
    char dir[MAX_BASE_PATH + 1];
    AreaDirectory(area, dir);
    if (!FileSyncDirectory(dir)) return 0;
  }
  // Step 4.
  if (h.msgCount != plan->count || h.nextUid != plan->nextUid) {
    h.msgCount = plan->count;
    h.highMsg = plan->count;
    h.nextUid = plan->nextUid;
    if (!WriteBaseHeader(area) || !FileSync(area->dataFile)) return 0;
  }
  // Step 5.
  if (plan->count > both) {
    bool appended = false;
    if (!WriteEntries(area, plan, both, plan->count - both, &appended) ||
        (appended && !FileSync(area->indexFile))) {
      return 0;
    }
  }
  return 1;
}

int32_t Reindex(AreaHandle* area, bool indexExists, uint32_t flags, ReindexStats* stats) {
  const int32_t pending = PackJournalPending(area);
  if (pending != 0) return pending > 0 ? (MbSetError(ERR_PACK_PENDING), 0) : 0;
  if (!ReadBaseHeader(area)) return 0;
  const BaseHeader& h = area->header;
  stats->indexMissing = indexExists ? 0 : 1;
  stats->oldMsgCount = h.msgCount;
  stats->oldNextUid = h.nextUid;
  Plan plan;
  if (indexExists) {
    plan.oldSize = FileLength(area->indexFile);
    if (plan.oldSize < 0) return 0;
    stats->oldEntries = static_cast<uint32_t>(plan.oldSize) / INDEX_ENTRY_SIZE;
  }
  // Every block is had before anything is written.
  if (!plan.block.Reserve(BLOCK_BYTES)) return 0;
  ChainWalk walk(area);
  if (!walk.Run(&plan, stats)) return 0;
  stats->messages = plan.count;
  stats->newNextUid = plan.nextUid;
  if (!FindMessagesOffChain(area, &plan, stats)) return 0;
  if (!CountChanged(area, &plan, &stats->changedEntries)) return 0;
  const bool same = indexExists && stats->changedEntries == 0 && stats->idsGiven == 0 &&
                    plan.oldSize == int64_t{plan.count} * INDEX_ENTRY_SIZE &&
                    h.msgCount == plan.count && h.nextUid == plan.nextUid;
  if (same) {
    stats->unchanged = 1;
    return 1;
  }
  if ((flags & REINDEX_DRY_RUN) != 0) return 1;
  return Rebuild(area, &plan);
}

}  // namespace

}  // namespace msgbase

using namespace msgbase;

extern "C" int32_t MbReindexArea(const char* basePath, uint32_t flags, ReindexStats* stats) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  ReindexStats local{};
  if (stats == nullptr) stats = &local;
  *stats = ReindexStats{};
  bool indexExists = false;
  AreaHandle* area =
      OpenMaintenanceHandle(basePath, true, &indexExists, (flags & REINDEX_DRY_RUN) != 0);
  if (area == nullptr) return 0;
  const int32_t ok = Reindex(area, indexExists, flags, stats);
  const ErrorCode code = MbGetError();
  const int32_t closed = CloseMaintenanceHandle(area);
  if (!ok) return MbSetError(code), 0;
  return closed;
}
