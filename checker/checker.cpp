#include "checker/checker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "checker/checker_bytes.h"
#include "checker/checker_file.h"

namespace areatool {
namespace {

constexpr uint32_t BASE_HEADER_SIZE = 256;
constexpr uint32_t FRAME_HEADER_SIZE = 28;
constexpr uint32_t MSG_HEADER_SIZE = 238;
constexpr uint32_t INDEX_ENTRY_SIZE = 12;
constexpr uint32_t FRAME_MAGIC = 0xAFAE4453;
constexpr uint16_t FRAME_MESSAGE = 0;
constexpr uint16_t FRAME_FREE = 1;
constexpr uint16_t FRAME_IN_USE = 3;
constexpr uint32_t ATTR_RECEIVED = 0x4;
constexpr uint32_t ATTR_UID = 0x20000;
// toHash of an entry whose header is being written.
constexpr uint32_t HASH_BEING_WRITTEN = 0xFFFFFFFF;

int64_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// A length in memory for one that a file gives: where it is more than the
// memory can hold (a 32-bit system), the largest length, which no
// allocation gets, so that it fails as it does elsewhere and is never read
// short.
size_t InMemory(uint64_t n) {
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
    if (n > SIZE_MAX) return SIZE_MAX;
  }
  return static_cast<size_t>(n);
}

std::string Hex(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", v);
  return buffer;
}
std::string Num(int64_t v) { return std::to_string(v); }

struct Base {
  uint32_t length, msgCount, highMsg, skipMsgs, nextUid, firstFrame, lastFrame, firstFree, lastFree,
      endFrame, frameHeaderSize;
};

struct Frame {
  uint32_t magic, next, prev, frameLength, msgLength, ctrlLength;
  uint16_t type;
};

// The library's rule: only a path longer than the four characters keeps
// its base name when they are dropped, so ".sqd" is a base path itself.
std::string StripAreaExtension(const std::string& path) {
  size_t n = path.size();
  if (n > 4 && path[n - 4] == '.' && (path[n - 3] == 'S' || path[n - 3] == 's') &&
      (path[n - 2] == 'Q' || path[n - 2] == 'q'))
    return path.substr(0, n - 4);
  return path;
}

// The start of an error's text about one frame or index entry ("message
// chain: frame 256", "index: entry 3"), put together only when a text is
// given: most frames and entries have none, and an area has millions.
struct Where {
  const std::string& head;
  int64_t number;

  std::string Text() const { return head + Num(number); }
};
std::string operator+(const Where& where, const char* rest) { return where.Text() + rest; }

// A set of 32-bit values (frame offsets) in one open-addressed table with
// linear probing, kept at most half full. The walks ask it once or twice for
// every frame, millions of times in a large area, where a node per value
// cost more than the rest of the check. 0 marks an empty slot, so the value
// 0 is kept apart.
class OffsetSet {
 public:
  OffsetSet() = default;
  explicit OffsetSet(size_t expected) { Resize(expected); }

  // Whether value was not in the set before.
  bool insert(uint32_t value) {
    if (value == 0) return !std::exchange(hasZero_, true);
    if (2 * (count_ + 1) > slots_.size()) Resize(count_ + 1);
    size_t i = Home(value);
    for (; slots_[i] != 0; i = (i + 1) & mask_) {
      if (slots_[i] == value) return false;
    }
    slots_[i] = value;
    ++count_;
    return true;
  }
  bool contains(uint32_t value) const {
    if (value == 0) return hasZero_;
    if (slots_.empty()) return false;
    for (size_t i = Home(value); slots_[i] != 0; i = (i + 1) & mask_) {
      if (slots_[i] == value) return true;
    }
    return false;
  }
  size_t size() const { return count_ + (hasZero_ ? 1 : 0); }

 private:
  size_t Home(uint32_t value) const {
    return static_cast<size_t>((uint64_t{value} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // Room for at least twice count values, all that are in it moved over.
  void Resize(size_t count) {
    unsigned bits = 4;
    while ((size_t{1} << bits) < 2 * count) ++bits;
    if ((size_t{1} << bits) <= slots_.size()) return;
    std::vector<uint32_t> old(size_t{1} << bits, 0);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - bits;
    for (uint32_t value : old) {
      if (value == 0) continue;
      size_t i = Home(value);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = value;
    }
  }

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t count_ = 0;
  bool hasZero_ = false;
};

// The data file read through one window of 64 KiB aligned to 4 KiB: the
// walks read a frame header of 28 bytes or a message header of 238 at a
// time, frame after frame forwards and then backwards, and a read of the
// system for each cost more than the check of what it read. A read that
// reaches past the size the file had when it was opened, or that the window
// cannot be filled for, goes to the file itself, as it did without the
// window.
class WindowedFile : public AreaFile {
 public:
  explicit WindowedFile(std::unique_ptr<AreaFile> file)
      : file_(std::move(file)), window_(new uint8_t[WINDOW_SIZE]) {}
  bool open() const override { return file_->open(); }
  bool LockShared() override { return file_->LockShared(); }
  uint64_t size() const override { return file_->size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t n) const override {
    const uint64_t size = file_->size();
    if (n > WINDOW_SIZE / 2 || offset > size || n > size - offset)
      return file_->ReadAt(offset, buffer, n);
    if (offset < start_ || offset + n > start_ + length_) {
      // Behind the window (a walk backwards), the new one ends where the
      // read does; else it begins there.
      const uint64_t end = (offset + n + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
      const uint64_t start = offset < start_ && length_ != 0
                                 ? (end > WINDOW_SIZE ? end - WINDOW_SIZE : 0)
                                 : offset / PAGE_SIZE * PAGE_SIZE;
      const size_t length = static_cast<size_t>(std::min<uint64_t>(WINDOW_SIZE, size - start));
      if (!file_->ReadAt(start, window_.get(), length)) {
        length_ = 0;
        return file_->ReadAt(offset, buffer, n);
      }
      start_ = start;
      length_ = length;
    }
    if (n != 0) std::memcpy(buffer, window_.get() + (offset - start_), n);
    return true;
  }

 private:
  static constexpr size_t WINDOW_SIZE = 64 * 1024;
  static constexpr uint64_t PAGE_SIZE = 4096;

  std::unique_ptr<AreaFile> file_;
  std::unique_ptr<uint8_t[]> window_;
  mutable uint64_t start_ = 0;
  mutable size_t length_ = 0;
};

class Checker {
 public:
  explicit Checker(CheckReport* report) : r_(report) {}

  // The area at basePath, in real files found by find.
  void Run(const std::string& basePath, const FindFile& find);
  // The area in data and index, whose names the report already holds;
  // lastreadMissing adds its warning once the base header has been read.
  void Check(std::unique_ptr<AreaFile> data, AreaFile& index, bool lastreadMissing);

 private:
  void Error(const std::string& what) {
    const std::string kind = ErrorKind(what);
    if (r_->errors.size() < CheckReport::MAX_KEPT) {
      r_->errors.push_back(what);
      r_->problems.push_back({kind, true, at_, msg_, what});
    }
    ++r_->errorCount;
    if (kind == "index" || kind == "message_count") {
      ++r_->indexErrorCount;
    } else if (kind != "free_chain") {
      ++r_->chainErrorCount;
    }
  }
  void Warning(const std::string& what) {
    r_->warnings.push_back(what);
    r_->problems.push_back({WarningKind(what), false, at_, msg_, what});
  }
  std::string ErrorKind(const std::string& what) const {
    if (!kind_.empty()) return kind_;
    for (const char* k : {"base header", "message chain", "free chain", "index", "data file"}) {
      if (what.rfind(k, 0) == 0) {
        std::string kind = k;
        std::replace(kind.begin(), kind.end(), ' ', '_');
        return kind;
      }
    }
    return "message_chain";
  }
  static std::string WarningKind(const std::string& what) {
    if (what.find("interrupted") != std::string::npos || what.find("stopped") != std::string::npos)
      return "interrupted_write";
    return "notice";
  }
  // What the errors and warnings found now concern (see Problem).
  int64_t at_ = -1;
  uint32_t msg_ = 0;
  std::string kind_;

  // Reads the base header into b (BASE_HEADER_SIZE bytes); false, with its
  // warning or error given, when the data file holds none.
  bool ReadBaseHeader(AreaFile& index, uint8_t* b);
  bool CheckBase(const uint8_t* bytes, uint64_t fileSize);
  // Notes the frames that the counted index entries name (countedFrames_,
  // unframed_): a frame one of them names is a message, never one whose
  // append was left uncommitted. An index that an interrupted trim left is
  // read as it will be put right.
  void NoteCountedFrames(AreaFile& index);
  bool ReadFrame(uint32_t offset, Frame* f);
  // Walks a chain from its first frame by nextFrame; returns the frames in
  // chain order. Frame contents are checked here.
  std::vector<uint32_t> WalkForward(const char* chain, uint32_t first, uint32_t last, bool free);
  // Whether the walk, at cur behind the chain's last frame last, runs into
  // what an interrupted write left there: then it is warned of, and the
  // walk ends.
  bool InterruptedTail(const std::string& name, uint32_t last, uint32_t cur, bool free);
  // Reads the frame at cur, reached from prev after walked frames; false,
  // with the error given, when the walk cannot go on (outside the frames, a
  // cycle, more frames than fit, no frame header there).
  bool ReachFrame(const std::string& name, uint32_t prev, uint32_t cur, size_t walked,
                  OffsetSet* seen, Frame* f);
  // The frame's prevFrame against the frame walked from, prev: a stale
  // link that an interrupted write left is warned of and kept in
  // backLinks_ for the walk backwards.
  void CheckBackLink(const Where& where, const Frame& f, uint32_t prev, uint32_t cur, bool free);
  // The frame's extent, type and lengths; position is its place on the
  // chain, from 0.
  void CheckFrameFields(const Where& where, const Frame& f, uint32_t cur, bool free,
                        size_t position);
  // A whole walk ended at prev, where the base header says last.
  void CheckChainEnd(const std::string& name, uint32_t prev, uint32_t last, bool free);
  // No frame on both chains, and no two frames overlapping.
  void CheckFramesApart(const std::vector<uint32_t>& messages, const std::vector<uint32_t>& free);
  // Walks from the last frame by prevFrame; returns the frames in chain
  // order (reversed back).
  // message: the message chain, whose last frame may link to endFrame (see
  // WalkForward).
  std::vector<uint32_t> WalkBackward(const char* chain, uint32_t first, uint32_t last,
                                     bool message);
  bool InBounds(uint32_t offset) const {
    return Signed(offset) >= Signed(base_.length) && Signed(offset) < Signed(base_.endFrame);
  }
  void CheckIndex(AreaFile& index, const std::vector<uint32_t>& messageFrames, bool chainComplete);
  void CheckEntries(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& frames,
                    bool chainComplete);
  // An entry beyond the count: a spare slot, or the trace of a creation
  // that was interrupted.
  void CheckEntryBeyondCount(const Where& where, uint32_t offset, uint32_t uid, uint32_t toHash);
  // The frame that counted entry i (from 0) names against the chain.
  void CheckEntryFrame(const Where& where, uint64_t i, uint32_t offset, uint32_t uid,
                       const std::vector<uint32_t>& frames, const OffsetSet& onChain);
  // The entry's toHash and uid against the header of the frame it names.
  void CheckEntryHeader(const Where& where, uint32_t offset, uint32_t uid, uint32_t toHash);
  // Whether the frame named by the first frame's prevFrame is the last one
  // that a trim from the front cut off: a message frame still linking to
  // first, or a frame freed already.
  bool TrimmedOff(uint32_t named, uint32_t first);
  // Whether a free frame's prevFrame, naming named instead of expected, is
  // the trace of a free frame that a new message took off the chain: named
  // is still the free frame between them, or a message frame by now.
  bool TakenInFront(uint32_t named, uint32_t cur, uint32_t expected);
  // Whether the last message frame's nextFrame, next, names a message being
  // appended that the base header has not taken in: endFrame, or a frame
  // that no counted entry names. Under a cache level several messages are
  // appended before the base header takes them in, and after a power loss
  // the frame named may hold any of what was written to it: its new header,
  // or still the free frame's that the append took.
  bool UncommittedAppend(uint32_t last, uint32_t next);
  // Whether the frames from cur on, behind the free chain's last frame
  // last, are free, empty and link back, up to a nextFrame of 0.
  bool SoundFreeTail(uint32_t last, uint32_t cur);
  // Whether the frame at fresh is the new frame of a replacement of the
  // frame at old that was stopped while it was linked in: old is marked in
  // use, fresh is a message frame with the same links.
  bool ReplacementOf(uint32_t fresh, uint32_t old);
  // Whether the chain's frame at offset can be the message with this uid
  // whose replacement was stopped: marked in use or a message frame, and
  // holding that uid if its header holds one.
  bool StoppedReplacement(uint32_t offset, uint32_t uid);
  // Whether the frame at offset holds a sound message: a message frame with
  // the right magic, after the base header and within the data file (which
  // may reach beyond endFrame when the base header that moved it was
  // lost), whose lengths fit.
  bool HoldsMessage(uint32_t offset);

  CheckReport* r_;
  // Frames whose prevFrame is the trace of an interrupted write, and the
  // frame it stands for.
  std::unordered_map<uint32_t, uint32_t> backLinks_;
  OffsetSet countedFrames_;
  // Positions (from 0) of the counted index entries that name no frame.
  std::unordered_set<uint64_t> unframed_;
  // The message chain's last frame when the base header's lastFrame names
  // the new frame of a stopped replacement of it instead; else 0.
  uint32_t lastReplaced_ = 0;
  bool freeTailPending_ = false;
  // Whether the shared hold on byte 0 was refused: another program holds
  // the area lock.
  bool heldByAnother_ = false;
  std::unique_ptr<AreaFile> data_;
  Base base_{};
  uint64_t maxSteps_ = 0;
};

bool Checker::CheckBase(const uint8_t* b, uint64_t fileSize) {
  base_.length = Get16(b + 0);
  base_.msgCount = Get32(b + 4);
  base_.highMsg = Get32(b + 8);
  base_.skipMsgs = Get32(b + 12);
  base_.nextUid = Get32(b + 20);
  base_.firstFrame = Get32(b + 104);
  base_.lastFrame = Get32(b + 108);
  base_.firstFree = Get32(b + 112);
  base_.lastFree = Get32(b + 116);
  base_.endFrame = Get32(b + 120);
  base_.frameHeaderSize = Get16(b + 130);
  r_->msgCount = base_.msgCount;

  bool walkable = true;
  if (base_.length < BASE_HEADER_SIZE) {
    Error("base header: length " + Num(base_.length) + " is below 256");
    walkable = false;
  }
  if (base_.msgCount != base_.highMsg)
    Error("base header: msgCount " + Num(base_.msgCount) + " differs from highMsg " +
          Num(base_.highMsg));
  if (base_.msgCount > static_cast<uint32_t>(base_.nextUid + 1))
    Error("base header: msgCount " + Num(base_.msgCount) + " is above nextUid + 1 (nextUid " +
          Num(base_.nextUid) + ")");
  if (Signed(base_.endFrame) < Signed(base_.length)) {
    Error("base header: endFrame " + Num(Signed(base_.endFrame)) + " is below length " +
          Num(base_.length));
    walkable = false;
  }
  if (base_.frameHeaderSize < FRAME_HEADER_SIZE)
    Error("base header: frameHeaderSize " + Num(base_.frameHeaderSize) +
          " is smaller than a frame header (28)");
  if (walkable && static_cast<uint64_t>(Signed(base_.endFrame)) > fileSize)
    Error("base header: endFrame " + Num(Signed(base_.endFrame)) +
          " lies beyond the end of the data file (" + Num(static_cast<int64_t>(fileSize)) +
          " bytes)");
  const struct {
    const char* name;
    uint32_t value;
  } ends[] = {{"firstFrame", base_.firstFrame},
              {"lastFrame", base_.lastFrame},
              {"firstFreeFrame", base_.firstFree},
              {"lastFreeFrame", base_.lastFree}};
  for (const auto& e : ends) {
    if (e.value != 0 && walkable && !InBounds(e.value))
      Error("base header: " + std::string(e.name) + " " + Num(Signed(e.value)) +
            " lies outside the frames [" + Num(base_.length) + ", " + Num(Signed(base_.endFrame)) +
            ")");
  }
  if ((base_.firstFrame == 0) != (base_.lastFrame == 0))
    Error("base header: message chain ends firstFrame " + Num(Signed(base_.firstFrame)) +
          " and lastFrame " + Num(Signed(base_.lastFrame)) + " (one of them is 0)");
  if ((base_.firstFree == 0) != (base_.lastFree == 0))
    Error("base header: free chain ends firstFreeFrame " + Num(Signed(base_.firstFree)) +
          " and lastFreeFrame " + Num(Signed(base_.lastFree)) + " (one of them is 0)");
  if (walkable) {
    maxSteps_ = (static_cast<uint64_t>(Signed(base_.endFrame)) - base_.length) / FRAME_HEADER_SIZE;
  }
  return walkable;
}

bool Checker::ReadFrame(uint32_t offset, Frame* f) {
  uint8_t b[FRAME_HEADER_SIZE];
  if (!data_->ReadAt(offset, b, sizeof b)) return false;
  f->magic = Get32(b);
  f->next = Get32(b + 4);
  f->prev = Get32(b + 8);
  f->frameLength = Get32(b + 12);
  f->msgLength = Get32(b + 16);
  f->ctrlLength = Get32(b + 20);
  f->type = Get16(b + 24);
  return true;
}

std::vector<uint32_t> Checker::WalkForward(const char* chain, uint32_t first, uint32_t last,
                                           bool free) {
  std::vector<uint32_t> frames;
  OffsetSet seen;
  const std::string name = chain;
  const std::string frameHead = name + ": frame ";
  uint32_t prev = 0;
  uint32_t cur = first;
  bool complete = true;
  while (cur != 0) {
    at_ = cur;
    msg_ = free ? 0 : static_cast<uint32_t>(frames.size() + 1);
    if (prev != 0 && prev == last && InterruptedTail(name, prev, cur, free)) break;
    Frame f;
    if (!ReachFrame(name, prev, cur, frames.size(), &seen, &f)) {
      complete = false;
      break;
    }
    frames.push_back(cur);
    const Where where{frameHead, Signed(cur)};
    CheckBackLink(where, f, prev, cur, free);
    CheckFrameFields(where, f, cur, free, frames.size() - 1);
    prev = cur;
    cur = f.next;
  }
  at_ = -1;
  msg_ = 0;
  if (complete) CheckChainEnd(name, prev, last, free);
  return frames;
}

bool Checker::InterruptedTail(const std::string& name, uint32_t last, uint32_t cur, bool free) {
  if (!free && UncommittedAppend(last, cur)) {
    // A message appended under the lock is linked behind the last frame
    // before the base header takes it in; a crash in between leaves
    // this, with the area as it was before the append.
    Warning(name + ": the last frame " + Num(Signed(last)) + " links to " +
            (cur == base_.endFrame ? std::string("endFrame") : "frame " + Num(Signed(cur))) +
            " (an append was interrupted before it was committed)");
    return true;
  }
  if (free && SoundFreeTail(last, cur)) {
    // A trim links the frames it freed behind the free chain's last frame
    // before the base header names the new last one.
    Warning(name + ": the last frame " + Num(Signed(last)) +
            " links on to frames freed by a trim that was interrupted");
    freeTailPending_ = true;
    return true;
  }
  return false;
}

bool Checker::ReachFrame(const std::string& name, uint32_t prev, uint32_t cur, size_t walked,
                         OffsetSet* seen, Frame* f) {
  if (!InBounds(cur)) {
    Error(name + ": " +
          (prev ? "nextFrame of frame " + Num(Signed(prev)) : std::string("first frame")) + " is " +
          Num(Signed(cur)) + ", outside the frames [" + Num(base_.length) + ", " +
          Num(Signed(base_.endFrame)) + ")");
    return false;
  }
  if (!seen->insert(cur)) {
    Error(name + ": cycle: frame " + Num(Signed(cur)) + " is reached again after " +
          Num(static_cast<int64_t>(walked)) + " frames");
    return false;
  }
  if (walked > maxSteps_) {
    Error(name + ": more frames than the file can hold");
    return false;
  }
  if (!ReadFrame(cur, f)) {
    Error(name + ": frame " + Num(Signed(cur)) +
          ": frame header cut off by the end of the data file");
    return false;
  }
  if (f->magic != FRAME_MAGIC) {
    Error(name + ": frame " + Num(Signed(cur)) + ": bad magic " + Hex(f->magic));
    return false;
  }
  return true;
}

void Checker::CheckBackLink(const Where& where, const Frame& f, uint32_t prev, uint32_t cur,
                            bool free) {
  if (!free && f.prev != prev && prev != 0 && ReplacementOf(f.prev, prev)) {
    // A replacement links its new frame in from behind: the next frame's
    // prevFrame first, the previous frame's nextFrame last.
    Warning(where + ": prevFrame names frame " + Num(Signed(f.prev)) +
            ", the new frame of a replacement of frame " + Num(Signed(prev)) + " that was stopped");
    backLinks_[cur] = prev;
  } else if (!free && f.prev != prev && f.prev != 0 && TrimmedOff(f.prev, cur)) {
    // A trim commits in its base header, and links past the run it cut
    // out, before it links the frame behind the run back.
    Warning(where + ": prevFrame still names frame " + Num(Signed(f.prev)) +
            ", the last one trimmed off (a trim was interrupted)");
    backLinks_[cur] = prev;
  } else if (free && f.prev != prev && TakenInFront(f.prev, cur, prev)) {
    // A new message takes a free frame off the chain before it links the
    // next one back past it.
    Warning(where + ": prevFrame still names frame " + Num(Signed(f.prev)) +
            ", which a new message took off the free chain (it was interrupted)");
    backLinks_[cur] = prev;
  } else if (f.prev != prev) {
    Error(where + ": prevFrame is " + Num(Signed(f.prev)) + ", expected " + Num(Signed(prev)));
  }
}

void Checker::CheckFrameFields(const Where& where, const Frame& f, uint32_t cur, bool free,
                               size_t position) {
  const int64_t frame_end =
      Signed(cur) + static_cast<int64_t>(base_.frameHeaderSize) + f.frameLength;
  if (frame_end > Signed(base_.endFrame))
    Error(where + ": its data (" + Num(f.frameLength) + " bytes) runs past endFrame " +
          Num(Signed(base_.endFrame)));
  if (free) {
    if (f.type != FRAME_FREE) Error(where + ": type " + Num(f.type) + " on the free chain");
    if (f.msgLength != 0 || f.ctrlLength != 0)
      Error(where + ": free frame with msgLength " + Num(f.msgLength) + " and ctrlLength " +
            Num(f.ctrlLength));
    return;
  }
  if (f.type == FRAME_IN_USE && unframed_.count(position) != 0) {
    // A replacement marks the old frame after its entry says 0, and
    // gives it back before the entry names it again.
    Warning(where +
            ": marked in use, its index entry names no frame (a replacement was stopped; "
            "the next writable open gives the message its frame back)");
  } else if (f.type == FRAME_IN_USE) {
    Error(where + ": still marked in use (a rewrite was never finished)");
  } else if (f.type != FRAME_MESSAGE) {
    Error(where + ": type " + Num(f.type) + " on the message chain");
  }
  if (f.msgLength < MSG_HEADER_SIZE || f.msgLength > f.frameLength)
    Error(where + ": msgLength " + Num(f.msgLength) + " outside [238, frameLength " +
          Num(f.frameLength) + "]");
  else if (f.ctrlLength > f.msgLength - MSG_HEADER_SIZE)
    Error(where + ": ctrlLength " + Num(f.ctrlLength) + " does not fit msgLength " +
          Num(f.msgLength));
}

void Checker::CheckChainEnd(const std::string& name, uint32_t prev, uint32_t last, bool free) {
  if (prev == last) return;
  if (!free && prev != 0 && ReplacementOf(last, prev)) {
    Warning(name + ": the base header's lastFrame names frame " + Num(Signed(last)) +
            ", the new frame of a replacement of the last frame " + Num(Signed(prev)) +
            " that was stopped");
    lastReplaced_ = prev;
  } else {
    Error(name + ": the chain ends at frame " + Num(Signed(prev)) + " but the base header says " +
          Num(Signed(last)));
  }
}

std::vector<uint32_t> Checker::WalkBackward(const char* chain, uint32_t first, uint32_t last,
                                            bool message) {
  std::vector<uint32_t> frames;
  OffsetSet seen;
  const std::string name = std::string(chain) + " (backwards)";
  uint32_t after = 0;
  uint32_t cur = message && lastReplaced_ != 0 ? lastReplaced_ : last;
  bool complete = true;
  while (cur != 0) {
    if (!InBounds(cur) || !seen.insert(cur) || frames.size() > maxSteps_) {
      Error(name + ": " + (InBounds(cur) ? "cycle at frame " : "link outside the frames: ") +
            Num(Signed(cur)));
      complete = false;
      break;
    }
    Frame f;
    if (!ReadFrame(cur, &f) || f.magic != FRAME_MAGIC) {
      Error(name + ": no valid frame header at " + Num(Signed(cur)));
      complete = false;
      break;
    }
    frames.push_back(cur);
    const bool interruptedAppend = message && after == 0 && UncommittedAppend(cur, f.next);
    const bool interruptedFree = !message && after == 0 && freeTailPending_;
    if (f.next != after && !interruptedAppend && !interruptedFree)
      Error(name + ": frame " + Num(Signed(cur)) + ": nextFrame is " + Num(Signed(f.next)) +
            ", expected " + Num(Signed(after)));
    after = cur;
    // A stale back link that WalkForward explained is read as it should be.
    const auto fixed = backLinks_.empty() ? backLinks_.end() : backLinks_.find(cur);
    cur = fixed != backLinks_.end() ? fixed->second : f.prev;
  }
  if (complete && after != first)
    Error(name + ": the chain starts at frame " + Num(Signed(after)) +
          " but the base header says " + Num(Signed(first)));
  std::reverse(frames.begin(), frames.end());
  return frames;
}

bool Checker::TrimmedOff(uint32_t named, uint32_t first) {
  Frame f;
  if (!InBounds(named) || !ReadFrame(named, &f) || f.magic != FRAME_MAGIC) return false;
  return (f.type == FRAME_MESSAGE && f.next == first) || f.type == FRAME_FREE;
}

bool Checker::TakenInFront(uint32_t named, uint32_t cur, uint32_t expected) {
  Frame f;
  if (named == 0 || !InBounds(named) || !ReadFrame(named, &f) || f.magic != FRAME_MAGIC)
    return false;
  return f.type == FRAME_MESSAGE || (f.type == FRAME_FREE && f.next == cur && f.prev == expected);
}

bool Checker::UncommittedAppend(uint32_t last, uint32_t next) {
  if (next == base_.endFrame) return true;
  Frame f;
  return next != last && InBounds(next) && !countedFrames_.contains(next) && ReadFrame(next, &f) &&
         f.magic == FRAME_MAGIC;
}

bool Checker::ReplacementOf(uint32_t fresh, uint32_t old) {
  Frame n;
  Frame o;
  return fresh != old && InBounds(fresh) && InBounds(old) && ReadFrame(fresh, &n) &&
         ReadFrame(old, &o) && n.magic == FRAME_MAGIC && o.magic == FRAME_MAGIC &&
         n.type == FRAME_MESSAGE && o.type == FRAME_IN_USE && n.prev == o.prev && n.next == o.next;
}

bool Checker::HoldsMessage(uint32_t offset) {
  Frame f;
  if (Signed(offset) < Signed(base_.length) || !ReadFrame(offset, &f)) return false;
  return f.magic == FRAME_MAGIC && f.type == FRAME_MESSAGE && f.msgLength >= MSG_HEADER_SIZE &&
         f.msgLength <= f.frameLength && f.ctrlLength <= f.msgLength - MSG_HEADER_SIZE &&
         uint64_t{offset} + base_.frameHeaderSize + f.frameLength <= data_->size();
}

bool Checker::StoppedReplacement(uint32_t offset, uint32_t uid) {
  Frame f;
  uint8_t header[MSG_HEADER_SIZE];
  if (!ReadFrame(offset, &f) || (f.type != FRAME_IN_USE && f.type != FRAME_MESSAGE)) return false;
  if (!data_->ReadAt(static_cast<uint64_t>(offset) + base_.frameHeaderSize, header, sizeof header))
    return false;
  return (Get32(header) & ATTR_UID) == 0 || Get32(header + 214) == uid;
}

bool Checker::SoundFreeTail(uint32_t last, uint32_t cur) {
  OffsetSet seen;
  uint32_t previous = last;
  while (cur != 0) {
    Frame f;
    if (!InBounds(cur) || !seen.insert(cur) || seen.size() > maxSteps_ || !ReadFrame(cur, &f) ||
        f.magic != FRAME_MAGIC || f.type != FRAME_FREE || f.prev != previous || f.msgLength != 0 ||
        f.ctrlLength != 0)
      return false;
    previous = cur;
    cur = f.next;
  }
  return true;
}

// The index as a trim from the front leaves it when it was stopped between
// its base header and the write-back of its index (see the library's
// RealignIndexAfterTrim; the same rule, worked out here on its own): k
// entries beyond the count that are no spare slots and hold uids below
// nextUid, the entries before them shifted down k slots as far as the
// write-back got. Empty when the index is not in that state.
std::vector<uint8_t> RealignedAfterTrim(const std::vector<uint8_t>& bytes, uint32_t count,
                                        uint32_t nextUid, uint32_t firstFrame, uint32_t skip,
                                        uint64_t* runLength = nullptr) {
  const uint64_t total = bytes.size() / INDEX_ENTRY_SIZE;
  const auto entry = [&](uint64_t n) { return bytes.data() + (n - 1) * INDEX_ENTRY_SIZE; };
  const auto spare = [&](uint64_t n) {
    return Get32(entry(n)) == 0 && Get32(entry(n) + 4) == 0xFFFFFFFFu &&
           Get32(entry(n) + 8) == 0xFFFFFFFFu;
  };
  uint64_t k = 0;
  bool trimmed = false;
  for (uint64_t n = uint64_t{count} + 1; n <= total && !spare(n); ++n, ++k) {
    if (Get32(entry(n) + 4) < nextUid) trimmed = true;
  }
  if (k == 0 || !trimmed || count == 0 || skip > count) return {};
  if (runLength != nullptr) *runLength = k;
  uint64_t j = skip;
  for (uint64_t p = uint64_t{skip} + 1; p <= count; ++p) {
    const bool equal = std::memcmp(entry(p), entry(p + k), INDEX_ENTRY_SIZE) == 0;
    if (equal) j = p;
    if (!equal && j != skip) break;
  }
  std::vector<uint8_t> out = bytes;
  for (uint64_t p = j + 1; p <= count; ++p)
    std::memcpy(out.data() + (p - 1) * INDEX_ENTRY_SIZE, entry(p + k), INDEX_ENTRY_SIZE);
  for (uint64_t p = uint64_t{count} + 1; p <= count + k; ++p) {
    uint8_t* e = out.data() + (p - 1) * INDEX_ENTRY_SIZE;
    std::memset(e, 0, 4);
    std::memset(e + 4, 0xFF, 8);
  }
  // Without skip the first entry must name the first frame; behind skip
  // messages the check of the realigned index against the chain decides.
  if (skip == 0 && Get32(out.data()) != firstFrame) return {};
  return out;
}

uint32_t EntryHash(const uint8_t* header) {
  uint32_t hash = IndexNameHash(reinterpret_cast<const char*>(header + 40), 36);
  if (Get32(header) & ATTR_RECEIVED) hash |= 0x80000000u;
  return hash;
}

void Checker::CheckIndex(AreaFile& index, const std::vector<uint32_t>& frames, bool chainComplete) {
  const std::string path = r_->indexPath;
  if (!index.open()) {
    Error("index: can't open " + path);
    return;
  }
  if (index.size() % INDEX_ENTRY_SIZE != 0)
    Warning("index: " + Num(static_cast<int64_t>(index.size() % INDEX_ENTRY_SIZE)) +
            " bytes of a partial entry at its end are ignored");
  const uint64_t count = index.size() / INDEX_ENTRY_SIZE;
  r_->indexEntries = static_cast<uint32_t>(count);
  std::vector<uint8_t> bytes(InMemory(count * INDEX_ENTRY_SIZE));
  if (count != 0 && !index.ReadAt(0, bytes.data(), bytes.size())) {
    Error("index: can't read " + path);
    return;
  }
  uint64_t run = 0;
  const std::vector<uint8_t> realigned = RealignedAfterTrim(bytes, base_.msgCount, base_.nextUid,
                                                            base_.firstFrame, base_.skipMsgs, &run);
  if (!realigned.empty()) {
    // Behind skip messages the run may still be linked in (the trim links
    // past it after its base header): then the chain holds the run's
    // frames, which the index's old entries name, behind message skip.
    std::vector<uint32_t> chain = frames;
    const uint64_t s = base_.skipMsgs;
    if (s != 0 && chain.size() == base_.msgCount + run) {
      bool runLinked = true;
      for (uint64_t i = 0; runLinked && i < run; ++i)
        runLinked =
            chain[static_cast<size_t>(s + i)] == Get32(bytes.data() + (s + i) * INDEX_ENTRY_SIZE);
      if (runLinked)
        chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(s),
                    chain.begin() + static_cast<std::ptrdiff_t>(s + run));
    }
    CheckReport trial;
    CheckReport* report = r_;
    r_ = &trial;
    CheckEntries(realigned, chain, chainComplete);
    r_ = report;
    if (trial.errorCount == 0) {
      r_->warnings.insert(r_->warnings.end(), trial.warnings.begin(), trial.warnings.end());
      r_->problems.insert(r_->problems.end(), trial.problems.begin(), trial.problems.end());
      Warning(
          "index: the entries of the messages trimmed off are still in it (a trim "
          "was interrupted before its index was written back)");
      return;
    }
  }
  CheckEntries(bytes, frames, chainComplete);
}

void Checker::CheckEntries(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& frames,
                           bool chainComplete) {
  const uint64_t count = bytes.size() / INDEX_ENTRY_SIZE;
  if (count < base_.msgCount)
    Error("index: " + Num(static_cast<int64_t>(count)) + " entries for " + Num(base_.msgCount) +
          " messages");
  if (chainComplete && frames.size() != base_.msgCount) {
    // The chain is whole, walked both ways: it is the count that is wrong.
    kind_ = "message_count";
    Error("message chain: " + Num(static_cast<int64_t>(frames.size())) +
          " frames but the base header counts " + Num(base_.msgCount) + " messages");
    kind_.clear();
  }

  OffsetSet onChain(frames.size());
  for (uint32_t frame : frames) onChain.insert(frame);
  const std::string entryHead = "index: entry ";
  uint32_t prevUid = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes.data() + i * INDEX_ENTRY_SIZE;
    const uint32_t offset = Get32(e), uid = Get32(e + 4), toHash = Get32(e + 8);
    const Where where{entryHead, static_cast<int64_t>(i + 1)};
    at_ = offset == 0 ? -1 : Signed(offset);
    msg_ = i < base_.msgCount ? static_cast<uint32_t>(i + 1) : 0;
    if (i >= base_.msgCount) {
      CheckEntryBeyondCount(where, offset, uid, toHash);
      continue;
    }
    CheckEntryFrame(where, i, offset, uid, frames, onChain);
    if (uid == 0) {
      Error(where + ": uid 0");
    } else {
      if (uid <= prevUid)
        Error(where + ": uid " + Num(uid) + " does not grow (previous " + Num(prevUid) + ")");
      if (uid >= base_.nextUid)
        Error(where + ": uid " + Num(uid) + " is not below nextUid " + Num(base_.nextUid));
      prevUid = uid;
    }
    if (offset != 0 && onChain.contains(offset)) CheckEntryHeader(where, offset, uid, toHash);
  }
  at_ = -1;
  msg_ = 0;
}

void Checker::CheckEntryBeyondCount(const Where& where, uint32_t offset, uint32_t uid,
                                    uint32_t toHash) {
  const bool spare = offset == 0 && uid == 0xFFFFFFFFu && toHash == 0xFFFFFFFFu;
  // A new message's entry reaches the file before the base header that
  // counts it and gives out its uid; a crash in between leaves an entry
  // with a uid not yet given out, which the next message's entry
  // overwrites.
  if (!spare && uid >= base_.nextUid)
    Warning(where + " lies beyond the " + Num(base_.msgCount) +
            " messages: a message creation was interrupted before it was committed");
  else if (!spare)
    Error(where + " lies beyond the " + Num(base_.msgCount) + " messages but is not a spare slot");
}

void Checker::CheckEntryFrame(const Where& where, uint64_t i, uint32_t offset, uint32_t uid,
                              const std::vector<uint32_t>& frames, const OffsetSet& onChain) {
  if (offset == 0 && i < frames.size() && uid != 0 &&
      StoppedReplacement(frames[static_cast<size_t>(i)], uid)) {
    // A replacement's entry says 0 from its open until its new frame is
    // linked in; the frame in its place is the old one or the new one.
    Warning(where + " names no frame, but message " + Num(static_cast<int64_t>(i + 1)) +
            " of the message chain is at " + Num(Signed(frames[static_cast<size_t>(i)])) +
            " (a replacement was stopped; the next writable open names it again)");
  } else if (offset == 0) {
    Error(where + " names no frame (a message write was never finished)");
  } else if (!onChain.contains(offset) && HoldsMessage(offset)) {
    // The chain lost its way to a message that is still there: a rebuild
    // of the index from the chain would drop it, so this is damage of the
    // chain, not of the index.
    kind_ = "message_chain";
    Error(where + ": frame " + Num(Signed(offset)) +
          " holds a message that the message chain does not reach");
    kind_.clear();
    ++r_->messagesOffChain;
  } else if (i < frames.size() && offset != frames[static_cast<size_t>(i)]) {
    Error(where + ": frame " + Num(Signed(offset)) + ", but message " +
          Num(static_cast<int64_t>(i + 1)) + " of the message chain is at " +
          Num(Signed(frames[static_cast<size_t>(i)])));
  } else if (i >= frames.size() && !onChain.contains(offset)) {
    Error(where + ": frame " + Num(Signed(offset)) + " is not on the message chain");
  }
}

void Checker::CheckEntryHeader(const Where& where, uint32_t offset, uint32_t uid, uint32_t toHash) {
  uint8_t header[MSG_HEADER_SIZE];
  if (!data_->ReadAt(static_cast<uint64_t>(offset) + base_.frameHeaderSize, header, sizeof header))
    return;
  const uint32_t expected = EntryHash(header);
  if (toHash == HASH_BEING_WRITTEN && expected != HASH_BEING_WRITTEN)
    // The entry goes to the file with this marker before a header write
    // that changes the addressee: the write was interrupted, and as a
    // header can straddle two pages, it may be torn. The next writable
    // open under the lock that reads the header mends it.
    Warning(where +
            ": toHash marks a header write that was interrupted (the header may be torn; its "
            "addressee gives " +
            Hex(expected) + ")");
  else if (toHash != expected)
    Error(where + ": toHash " + Hex(toHash) + ", but the header's addressee gives " +
          Hex(expected));
  if ((Get32(header) & ATTR_UID) && Get32(header + 214) != uid)
    Error(where + ": uid " + Num(uid) + ", but the message header says " +
          Num(Get32(header + 214)));
}

void Checker::Run(const std::string& basePath, const FindFile& find) {
  const std::string base = StripAreaExtension(basePath);
  // The report keeps a file's name as asked until it is open under the
  // name found, so that a failure names the file as given.
  r_->dataPath = base + ".SQD";
  r_->indexPath = base + ".SQI";
  const std::string dataFound = find(r_->dataPath);
  auto data = std::make_unique<DiskFile>(dataFound);
  if (!data->open()) {
    Error("data file: can't open " + r_->dataPath);
    return;
  }
  r_->dataPath = dataFound;
  heldByAnother_ = !data->LockShared();
  if (heldByAnother_ && LOCKED_BYTES_KEEP_READERS_OUT) {
    // There the base header cannot be read; the hold was waited for.
    Error("data file: can't lock " + r_->dataPath +
          ": another program holds the area lock, and this system keeps others from reading "
          "the locked byte (check it again later)");
    r_->lockedOut = true;
    return;
  }
  if (heldByAnother_)
    Warning("another program holds the area lock: the files may change while they are read");
  const bool lastreadMissing = !FileExists(find(base + ".SQL"));
  const std::string indexFound = find(r_->indexPath);
  DiskFile index(indexFound);
  if (index.open()) r_->indexPath = indexFound;
  Check(std::move(data), index, lastreadMissing);
}

bool Checker::ReadBaseHeader(AreaFile& index, uint8_t* b) {
  if (data_->size() >= BASE_HEADER_SIZE && data_->ReadAt(0, b, BASE_HEADER_SIZE)) return true;
  // A new area's maker writes the base header last, under the lock: a
  // data file without one beside an empty (or no) index is a creation
  // that was stopped, with no message in it, which the next command that
  // creates the area finishes.
  if (data_->size() < BASE_HEADER_SIZE && (!index.open() || index.size() == 0)) {
    Warning(
        "the area's creation was stopped before its base header was written (it holds no "
        "message; the next command that creates the area finishes it)");
  } else if (data_->size() >= BASE_HEADER_SIZE) {
    Error("base header: can't read the data file");
  } else {
    Error("base header: the data file holds only " + Num(static_cast<int64_t>(data_->size())) +
          " of its 256 bytes");
  }
  return false;
}

void Checker::NoteCountedFrames(AreaFile& index) {
  if (!index.open() || index.size() < INDEX_ENTRY_SIZE) return;
  std::vector<uint8_t> entries(InMemory(index.size() / INDEX_ENTRY_SIZE * INDEX_ENTRY_SIZE));
  if (!index.ReadAt(0, entries.data(), entries.size())) return;
  std::vector<uint8_t> realigned =
      RealignedAfterTrim(entries, base_.msgCount, base_.nextUid, base_.firstFrame, base_.skipMsgs);
  if (!realigned.empty()) entries.swap(realigned);
  const uint64_t counted = std::min<uint64_t>(base_.msgCount, entries.size() / 12);
  for (uint64_t i = 0; i < counted; ++i) {
    const uint32_t frame = Get32(&entries[static_cast<size_t>(i * 12)]);
    countedFrames_.insert(frame);
    if (frame == 0) unframed_.insert(i);
  }
}

void Checker::CheckFramesApart(const std::vector<uint32_t>& messages,
                               const std::vector<uint32_t>& free) {
  OffsetSet onMessageChain(messages.size());
  for (uint32_t m : messages) onMessageChain.insert(m);
  kind_ = "free_chain";
  for (uint32_t f : free) {
    if (onMessageChain.contains(f)) Error("frame " + Num(Signed(f)) + " is on both chains");
  }
  kind_.clear();
  // Each extent: start, end, and whether it is a free frame.
  std::vector<std::tuple<int64_t, int64_t, bool>> extents;
  for (const auto* list : {&messages, &free}) {
    for (uint32_t offset : *list) {
      Frame f;
      if (!ReadFrame(offset, &f)) continue;
      const int64_t end =
          Signed(offset) + static_cast<int64_t>(base_.frameHeaderSize) + f.frameLength;
      extents.emplace_back(Signed(offset), end, list == &free);
      if (list == &free) r_->freeBytes += static_cast<uint64_t>(end - Signed(offset));
    }
  }
  // The frames of a sound area lie on the chain in the file's order.
  if (!std::is_sorted(extents.begin(), extents.end())) std::sort(extents.begin(), extents.end());
  // Compared with the frame that reaches furthest so far, not only with the
  // one before it: a long frame may cover several that follow it.
  size_t reach = 0;
  for (size_t i = 1; i < extents.size(); ++i) {
    const auto [start, end, isFree] = extents[i];
    const auto [reachStart, reachEnd, reachFree] = extents[reach];
    if (start < reachEnd && start != reachStart) {
      kind_ = isFree || reachFree ? "free_chain" : "message_chain";
      at_ = start;
      Error("frame " + Num(start) + " overlaps frame " + Num(reachStart) + ", which runs to " +
            Num(reachEnd));
      kind_.clear();
      at_ = -1;
    }
    if (end > reachEnd) reach = i;
  }
}

void Checker::Check(std::unique_ptr<AreaFile> data, AreaFile& index, bool lastreadMissing) {
  data_ = std::make_unique<WindowedFile>(std::move(data));
  uint8_t b[BASE_HEADER_SIZE];
  if (!ReadBaseHeader(index, b)) return;
  if (lastreadMissing) Warning("the lastread file is missing (a writable open creates it)");
  if (!CheckBase(b, data_->size())) return;
  NoteCountedFrames(index);

  const std::vector<uint32_t> forward =
      WalkForward("message chain", base_.firstFrame, base_.lastFrame, false);
  const std::vector<uint32_t> backward =
      WalkBackward("message chain", base_.firstFrame, base_.lastFrame, true);
  const std::vector<uint32_t> free_forward =
      WalkForward("free chain", base_.firstFree, base_.lastFree, true);
  const std::vector<uint32_t> free_backward =
      WalkBackward("free chain", base_.firstFree, base_.lastFree, false);
  r_->messageFrames = static_cast<uint32_t>(forward.size());
  r_->freeFrames = static_cast<uint32_t>(free_forward.size());
  const bool chain_sound = forward == backward;
  if (!chain_sound && r_->ok()) Error("message chain: the walks forwards and backwards disagree");
  if (free_forward != free_backward && r_->ok())
    Error("free chain: the walks forwards and backwards disagree");
  CheckFramesApart(forward, free_forward);
  CheckIndex(index, forward, chain_sound);
}

}  // namespace

uint32_t IndexNameHash(const char* name, size_t maxLength) {
  uint32_t h = 0;
  for (size_t i = 0; i < maxLength && name[i] != '\0'; ++i) {
    int32_t c = static_cast<int8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = h * 16 + static_cast<uint32_t>(c);
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h = h | g | (g >> 24);
  }
  return h & 0x7FFFFFFFu;
}

bool CheckReport::MessageChainSound() const { return chainErrorCount == 0; }

bool CheckReport::OnlyFreeChainDamaged() const {
  if (errorCount > errors.size()) return false;
  for (const Problem& p : problems)
    if (p.error && p.kind != "free_chain") return false;
  return true;
}

namespace {

uint64_t Fnv64(std::string_view bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  return h;
}

uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32; }

constexpr uint32_t JOURNAL_MAGIC = 0x314A5153;
constexpr uint32_t JOURNAL_HEADER_SIZE = 64;

void NoteJournal(JournalState state, CheckReport* report) {
  if (state == JournalState::NONE) return;
  Problem p;
  p.kind = "pack_journal";
  p.error = state == JournalState::DAMAGED;
  p.text = state == JournalState::COMMITTED
               ? "a pack was stopped after its journal was committed: no program but a pack opens "
                 "the area until the rewrite is finished (the packed image is checked here; run "
                 "areatool pack to finish it)"
           : state == JournalState::NOT_COMMITTED
               ? "a pack journal that was never committed lies beside the area (nothing heeds it; "
                 "the next pack removes it)"
               : "the pack journal's image does not fit its hash: the rewrite cannot be finished";
  report->packPending = state == JournalState::COMMITTED;
  if (p.error) {
    report->errors.push_back(p.text);
    ++report->errorCount;
    ++report->chainErrorCount;
  } else {
    report->warnings.push_back(p.text);
  }
  report->problems.insert(report->problems.begin(), p);
}

CheckReport CheckWithJournal(
    std::string_view data, std::string_view index, std::string_view journal, bool hasJournal,
    const std::function<CheckReport(std::string_view, std::string_view)>& check) {
  std::string_view imageData, imageIndex;
  const JournalState state =
      hasJournal ? ReadJournal(journal, &imageData, &imageIndex) : JournalState::NONE;
  CheckReport report = state == JournalState::COMMITTED ? check(imageData, imageIndex)
                       : state == JournalState::DAMAGED ? CheckReport{}
                                                        : check(data, index);
  NoteJournal(state, &report);
  return report;
}

}  // namespace

JournalState ReadJournal(std::string_view journal, std::string_view* data,
                         std::string_view* index) {
  if (journal.size() < JOURNAL_HEADER_SIZE) return JournalState::NOT_COMMITTED;
  const auto* h = reinterpret_cast<const uint8_t*>(journal.data());
  if (Get32(h) != JOURNAL_MAGIC || Get32(h + 4) != JOURNAL_HEADER_SIZE ||
      Get64(h + 56) != Fnv64(journal.substr(0, 56)))
    return JournalState::NOT_COMMITTED;
  const uint64_t dataSize = Get32(h + 32), indexSize = Get32(h + 36);
  const std::string_view image = journal.substr(JOURNAL_HEADER_SIZE);
  if (image.size() != dataSize + indexSize || Fnv64(image) != Get64(h + 40))
    return JournalState::DAMAGED;
  *data = image.substr(0, static_cast<size_t>(dataSize));
  *index = image.substr(static_cast<size_t>(dataSize));
  return JournalState::COMMITTED;
}

CheckReport CheckAreaBytes(std::string_view data, std::string_view index,
                           const std::string_view* journal) {
  return CheckWithJournal(data, index, journal ? *journal : std::string_view(), journal != nullptr,
                          [](std::string_view d, std::string_view i) {
                            CheckReport report;
                            report.dataPath = "(data file in memory)";
                            report.indexPath = "(index file in memory)";
                            MemoryFile indexFile(i);
                            Checker(&report).Check(std::make_unique<MemoryFile>(d), indexFile,
                                                   false);
                            return report;
                          });
}

CheckReport CheckArea(const std::string& basePath, const FindFile& find) {
  const std::string journalPath = find(StripAreaExtension(basePath) + ".SQJ");
  if (!FileExists(journalPath)) {
    CheckReport report;
    Checker(&report).Run(basePath, find);
    return report;
  }
  // A journal is read whole: it is there only while a pack is stopped.
  std::string journal;
  DiskFile file(journalPath);
  journal.resize(InMemory(file.size()));
  if (!file.open() || !file.ReadAt(0, journal.data(), journal.size())) journal.clear();
  std::string_view imageData, imageIndex;
  const JournalState state = ReadJournal(journal, &imageData, &imageIndex);
  CheckReport report;
  if (state == JournalState::COMMITTED) {
    report = CheckAreaBytes(imageData, imageIndex);
    report.dataPath = journalPath + " (the packed data file)";
    report.indexPath = journalPath + " (the packed index file)";
  } else if (state == JournalState::NOT_COMMITTED) {
    Checker(&report).Run(basePath, find);
  }
  NoteJournal(state, &report);
  return report;
}

std::string FormatCheckReport(const CheckReport& r, size_t maxErrors) {
  std::string out = "data file:     " + r.dataPath + "\nindex file:    " + r.indexPath + "\n";
  out += "messages:      " + Num(r.msgCount) + " (message chain " + Num(r.messageFrames) +
         " frames, index " + Num(r.indexEntries) + " entries)\n";
  out += "free frames:   " + Num(r.freeFrames) + "\n";
  for (const std::string& w : r.warnings) out += "warning: " + w + "\n";
  const size_t shown = std::min(r.errors.size(), maxErrors);
  for (size_t i = 0; i < shown; ++i) out += "error: " + r.errors[i] + "\n";
  if (r.errorCount > shown) out += "... and " + std::to_string(r.errorCount - shown) + " more\n";
  if (r.indexErrorCount != 0 && r.MessageChainSound())
    out += "the message chain is sound: areatool reindex rebuilds the index from it\n";
  const bool freeChain = std::any_of(r.problems.begin(), r.problems.end(), [](const Problem& p) {
    return p.error && p.kind == "free_chain";
  });
  if (freeChain && r.MessageChainSound()) {
    out += std::string("the free chain is damaged: areatool pack rewrites the area without it") +
           (r.OnlyFreeChainDamaged() ? "\n" : ", once the index is sound\n");
  }
  if (!r.MessageChainSound() && r.messagesOffChain == 0) {
    out +=
        "the message chain, the base header or the data file is damaged: no areatool command "
        "mends this (keep a copy of the area's files)\n";
  }
  if (r.messagesOffChain != 0) {
    const bool one = r.messagesOffChain == 1;
    out += "the message chain does not reach " + Num(static_cast<int64_t>(r.messagesOffChain)) +
           (one ? " message that the index names" : " messages that the index names") +
           ": a rebuild of the index from the chain would lose " + (one ? "it" : "them") +
           ", so areatool reindex refuses, and nothing mends this automatically (keep a copy "
           "of the area's files)\n";
  }
  if (r.sound()) {
    out += "OK\n";
  } else if (r.ok()) {
    out += "PACK PENDING: run areatool pack to finish it\n";
  } else {
    out += "DAMAGED: " + std::to_string(r.errorCount) +
           (r.errorCount == 1 ? " problem\n" : " problems\n");
  }
  return out;
}

std::vector<uint8_t> IndexAfterInterruptedTrim(std::string_view data, std::string_view index) {
  if (data.size() < BASE_HEADER_SIZE) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  const std::vector<uint8_t> bytes(index.begin(), index.end() - index.size() % INDEX_ENTRY_SIZE);
  return RealignedAfterTrim(bytes, Get32(b + 4), Get32(b + 20), Get32(b + 104), Get32(b + 12));
}

namespace {

// The message in the frame at offset, its data frameHeaderSize bytes behind
// it; false when it cannot be read: a frame outside the file or without its
// magic, lengths that do not fit the frame.
bool ReadMessageFrame(std::string_view data, uint32_t offset, uint32_t frameHeaderSize,
                      StoredMessage* m) {
  const uint64_t start = uint64_t{offset} + frameHeaderSize;
  if (offset < BASE_HEADER_SIZE || frameHeaderSize < FRAME_HEADER_SIZE || start > data.size())
    return false;
  const uint8_t* f = reinterpret_cast<const uint8_t*>(data.data()) + offset;
  const uint32_t frameLength = Get32(f + 12), msgLength = Get32(f + 16), ctrlLength = Get32(f + 20);
  if (Get32(f) != FRAME_MAGIC || msgLength < MSG_HEADER_SIZE || msgLength > frameLength ||
      ctrlLength > msgLength - MSG_HEADER_SIZE || start + msgLength > data.size())
    return false;
  const std::string_view body = data.substr(static_cast<size_t>(start), msgLength);
  m->frame = offset;
  m->header = std::string(body.substr(0, MSG_HEADER_SIZE));
  m->ctrl = std::string(body.substr(MSG_HEADER_SIZE, ctrlLength));
  m->text = std::string(body.substr(MSG_HEADER_SIZE + ctrlLength));
  return true;
}

}  // namespace

std::vector<StoredMessage> ReadStoredMessages(std::string_view data, std::string_view index,
                                              const std::string_view* journal,
                                              uint32_t* unreadable) {
  std::string_view imageData, imageIndex;
  if (journal != nullptr &&
      ReadJournal(*journal, &imageData, &imageIndex) == JournalState::COMMITTED) {
    data = imageData;
    index = imageIndex;
  }
  std::vector<StoredMessage> out;
  uint32_t bad = 0;
  if (data.size() >= BASE_HEADER_SIZE) {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    const uint32_t count = Get32(b + 4);
    const uint32_t frameHeaderSize = Get16(b + 130);
    std::vector<uint8_t> entries = IndexAfterInterruptedTrim(data, index);
    if (entries.empty()) entries.assign(index.begin(), index.end());
    for (uint32_t n = 1; n <= count; ++n) {
      const uint64_t at = uint64_t{n - 1} * INDEX_ENTRY_SIZE;
      if (at + INDEX_ENTRY_SIZE > entries.size()) {
        bad += count - n + 1;
        break;
      }
      StoredMessage m;
      m.number = n;
      if (!ReadMessageFrame(data, Get32(&entries[static_cast<size_t>(at)]), frameHeaderSize, &m)) {
        ++bad;
        continue;
      }
      out.push_back(std::move(m));
    }
  }
  if (unreadable != nullptr) *unreadable = bad;
  return out;
}

bool ReadChainMessages(std::string_view data, std::vector<StoredMessage>* out) {
  out->clear();
  if (data.size() < BASE_HEADER_SIZE) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  const uint32_t frameHeaderSize = Get16(b + 130);
  const uint32_t last = Get32(b + 108);
  for (uint32_t offset = Get32(b + 104); offset != 0;) {
    StoredMessage m;
    m.number = static_cast<uint32_t>(out->size()) + 1;
    // ReadMessageFrame keeps the frame header within the file, nextFrame
    // too; a walk longer than the file has frames is a cycle.
    if (out->size() > data.size() / FRAME_HEADER_SIZE ||
        !ReadMessageFrame(data, offset, frameHeaderSize, &m))
      return false;
    out->push_back(std::move(m));
    if (offset == last) break;
    offset = Get32(b + offset + 4);
  }
  return true;
}

}  // namespace areatool
