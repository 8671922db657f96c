// The file layer's descriptor routines, the same on every platform: the
// checks of offsets and sizes that file.h documents, and the read cache,
// on top of the primitives of os_file.h.
//
// The read cache. While it is on for a descriptor (FileUseReadCache: the
// area lock is held, so no other program changes the file), a small read is
// served from a few blocks, copies of stretches of the file kept in memory.
// The file stays the authority: every write goes to it at once, and a block
// only ever holds what the file holds. What keeps that true:
// - A block holds bytes start .. start + valid - 1 as read in one refill,
//   and atEnd says that the refill met the end of the file there; nothing
//   else is known of the file beyond start + valid.
// - A write through the descriptor itself updates the bytes of every block
//   that it covers once it has succeeded, and drops the blocks that it
//   covers when it failed (any part of it may have reached the file), and
//   every block that it makes longer than atEnd says. A size change drops
//   the blocks it reaches.
// - A write or size change through another descriptor of the same file, in
//   this process, bumps the stale count of every descriptor of that file
//   with the read cache on, after it reached the file; a descriptor drops
//   all its blocks before it next reads when its count moved. (Descriptors of
//   other processes are kept out by the lock.)
// - Turning the read cache off, any change of a byte-range lock of the
//   descriptor, and closing it drop and release all its blocks.
// So a read served from a block returns what a read of the file would
// return at that moment, and a read that runs past a block's end goes on
// in the next block (refilled if need be): it comes back short only at the
// real end of the file.
//
// Syncs. Each slot also remembers whether anything was written through its
// descriptor since its last FileSyncWritten (set before the write is made,
// so that a write that fails part-way counts too); the barriers of the
// library then sync only the files that a commit depends on and that
// changed.
//
// Threads. A descriptor and its read cache are used by one thread at a time
// (the thread that uses its area handle), but other threads may open,
// close and write other descriptors meanwhile, of other files or of the
// same file. The table of descriptors is therefore lock-free: a slot is
// claimed and given up by the thread that opens and closes its descriptor,
// other threads only look at its key, its identity and its place in the
// set of cached slots, and tell it through its atomic stale count that a
// write made its blocks stale. The blocks themselves are touched only by
// the descriptor's own thread.
#include "msgbase/base/file.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "msgbase/base/base.h"
#include "msgbase/base/os_file.h"
#include "msgbase/base/runtime.h"

namespace msgbase {

namespace {

// The last offset that a signed 32-bit value holds: nothing is read or
// written beyond it.
constexpr uint64_t MAX_OFFSET = INT32_MAX;

// --- The configuration: MSGBASE_READ_CACHE -------------------------------------

constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB = 1024 * KIB;
// Block sizes are multiples of this (a page), between these bounds.
constexpr uint32_t BLOCK_GRAIN = 4 * KIB;
constexpr uint32_t MIN_BLOCK_SIZE = BLOCK_GRAIN;
constexpr uint32_t MAX_BLOCK_SIZE = MIB;
// Measured on a relink and a first link of 400,000 messages (242 MB in the
// page cache): 32 to 64 KiB blocks were fastest, 16 KiB a little slower
// (more calls), 128 KiB and more 10 to 25 % slower, as each refill then
// copies more than the processor's second-level cache holds before the
// bytes are read.
constexpr uint32_t DEFAULT_BLOCK_SIZE = 64 * KIB;
// Blocks per descriptor: at least two, so that two places read in turn
// (a header near the start and a record far behind it) keep one block each.
constexpr uint32_t BLOCK_COUNT = 4;
static_assert(BLOCK_COUNT >= 2);
// A refill that does not continue the one before reads this much only
// (capped by the block size): a lone read of a few hundred bytes need not
// copy a whole block. Refills that follow each other double up to the
// block size.
constexpr uint32_t FIRST_FILL = 16 * KIB;

// The block size that MSGBASE_READ_CACHE asks for (see file.h), 0 for none.
uint32_t ConfiguredBlockSize() {
  const char* value = std::getenv("MSGBASE_READ_CACHE");
  if (value == nullptr || *value == '\0') return DEFAULT_BLOCK_SIZE;
  if (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) return 0;
  uint64_t number = 0;
  const char* p = value;
  for (; *p >= '0' && *p <= '9' && number <= MAX_BLOCK_SIZE; ++p) number = number * 10 + (*p - '0');
  if (p == value) return DEFAULT_BLOCK_SIZE;
  if (*p == 'K' || *p == 'k') {
    number *= KIB;
    ++p;
  } else if (*p == 'M' || *p == 'm') {
    number *= MIB;
    ++p;
  }
  if (*p != '\0') return DEFAULT_BLOCK_SIZE;
  if (number < MIN_BLOCK_SIZE) return MIN_BLOCK_SIZE;
  if (number > MAX_BLOCK_SIZE) return MAX_BLOCK_SIZE;
  return static_cast<uint32_t>(number - number % BLOCK_GRAIN);
}

// --- The table of descriptors -------------------------------------------------

// Descriptors tracked at once. One that finds no slot free is not tracked:
// it never gets a read cache, and its writes make every block in the process
// stale, as its file cannot be told.
constexpr uint32_t SLOT_COUNT = 1024;
constexpr uint32_t MASK_WORDS = SLOT_COUNT / 64;

// Slot keys: the descriptor + 1, or one of these.
constexpr uint32_t KEY_FREE = 0;               // never used: a lookup stops here
constexpr uint32_t KEY_GONE = 0xFFFFFFFF;      // given up; may be claimed again
constexpr uint32_t KEY_CLAIMING = 0xFFFFFFFE;  // being set up by its opener

struct Block {
  uint8_t* bytes;  // capacity bytes, or null before the first refill
  int64_t start;   // offset of bytes[0]
  uint32_t valid;  // bytes held; 0 = empty
  bool atEnd;      // the file ended at start + valid when it was filled
  uint64_t lastUse;
};

struct Slot {
  std::atomic<uint32_t> key;
  // The file's identity, published by the key.
  std::atomic<uint64_t> device;
  std::atomic<uint64_t> inode;
  // Bumped by writes through other descriptors of the file.
  std::atomic<uint32_t> stale;
  // Owned by the descriptor's thread.
  uint32_t seen;      // the stale count the blocks were checked against
  bool written;       // written through since the last FileSyncWritten
  uint32_t capacity;  // block size while the read cache is on, else 0
  uint64_t clock;     // use counter for the least recently used block
  int64_t lastFillEnd;
  uint32_t lastFillLength;
  Block blocks[BLOCK_COUNT];
};

Slot slots[SLOT_COUNT];
// Bit i of the set: slots[i] has the read cache on.
std::atomic<uint64_t> cachedSlots[MASK_WORDS];
std::atomic<int32_t> cachedCount{0};

uint32_t KeyOf(int32_t fd) { return static_cast<uint32_t>(fd) + 1; }

uint32_t Home(int32_t fd) { return static_cast<uint32_t>(fd) % SLOT_COUNT; }

Slot* FindSlot(int32_t fd) {
  if (fd < 0) return nullptr;
  const uint32_t key = KeyOf(fd);
  for (uint32_t i = 0, at = Home(fd); i < SLOT_COUNT; ++i, at = (at + 1) % SLOT_COUNT) {
    const uint32_t found = slots[at].key.load(std::memory_order_acquire);
    if (found == key) return &slots[at];
    if (found == KEY_FREE) return nullptr;
  }
  return nullptr;
}

uint32_t IndexOf(const Slot* slot) { return static_cast<uint32_t>(slot - slots); }

bool ReadCacheOn(const Slot* slot) { return slot->capacity != 0; }

void DropBlocks(Slot* slot) {
  for (Block& b : slot->blocks) {
    b.valid = 0;
    b.atEnd = false;
  }
  slot->lastFillLength = 0;
}

void ReadCacheOff(Slot* slot) {
  if (!ReadCacheOn(slot)) return;
  const uint32_t index = IndexOf(slot);
  cachedSlots[index / 64].fetch_and(~(uint64_t{1} << (index % 64)));
  cachedCount.fetch_sub(1);
  for (Block& b : slot->blocks) {
    Release(b.bytes);
    b = Block{};
  }
  slot->capacity = 0;
  slot->lastFillLength = 0;
}

void ReadCacheOnFor(Slot* slot, uint32_t capacity) {
  if (ReadCacheOn(slot) || capacity == 0) return;
  slot->capacity = capacity;
  slot->seen = slot->stale.load();
  // Seen as cached before the first refill: a write that another thread
  // finishes after this point makes the blocks stale.
  const uint32_t index = IndexOf(slot);
  cachedCount.fetch_add(1);
  cachedSlots[index / 64].fetch_or(uint64_t{1} << (index % 64));
}

void Track(int32_t fd, const FileIdentity& identity) {
  // A slot still keyed by this number belongs to a descriptor that was
  // closed behind the layer's back: it is this one now.
  Slot* slot = FindSlot(fd);
  if (slot == nullptr) {
    for (uint32_t i = 0, at = Home(fd); i < SLOT_COUNT && slot == nullptr;
         ++i, at = (at + 1) % SLOT_COUNT) {
      uint32_t found = slots[at].key.load();
      if ((found == KEY_FREE || found == KEY_GONE) &&
          slots[at].key.compare_exchange_strong(found, KEY_CLAIMING)) {
        slot = &slots[at];
      }
    }
    if (slot == nullptr) return;
  } else {
    ReadCacheOff(slot);
  }
  slot->device.store(identity.device, std::memory_order_relaxed);
  slot->inode.store(identity.inode, std::memory_order_relaxed);
  slot->capacity = 0;
  slot->clock = 0;
  slot->lastFillLength = 0;
  // Writes through other descriptors of the file are theirs to sync.
  slot->written = false;
  slot->key.store(KeyOf(fd), std::memory_order_release);
}

void Untrack(int32_t fd) {
  Slot* slot = FindSlot(fd);
  if (slot == nullptr) return;
  ReadCacheOff(slot);
  slot->key.store(KEY_GONE, std::memory_order_release);
}

// --- Keeping the blocks true to the file ---------------------------------------

bool Touches(const Block& b, int64_t offset, int64_t end) {
  return b.valid != 0 && offset < b.start + b.valid && end > b.start;
}

// A change that ends at end makes the file longer than a block that met
// its end says.
bool Grows(const Block& b, int64_t end) {
  return b.valid != 0 && b.atEnd && end > b.start + b.valid;
}

// The descriptor's own blocks after a write of count bytes at offset.
void OwnWrite(Slot* slot, int64_t offset, const uint8_t* bytes, uint32_t count, bool written) {
  const int64_t end = offset + count;
  for (Block& b : slot->blocks) {
    const bool touches = Touches(b, offset, end);
    if (Grows(b, end) || (touches && !written)) {
      b.valid = 0;
      b.atEnd = false;
    } else if (touches) {
      const int64_t from = offset > b.start ? offset : b.start;
      const int64_t to = end < b.start + b.valid ? end : b.start + b.valid;
      std::memcpy(b.bytes + (from - b.start), bytes + (from - offset),
                  static_cast<size_t>(to - from));
    }
  }
}

// The descriptor's own blocks after a size change to size (any size when
// the change failed).
void OwnSizeChange(Slot* slot, int64_t size, bool changed) {
  for (Block& b : slot->blocks) {
    if (!changed || Grows(b, size) || (b.valid != 0 && b.start + b.valid > size)) {
      b.valid = 0;
      b.atEnd = false;
    }
  }
}

// Tells every other cached descriptor of the writer's file (of every file
// when the writer is not tracked) that its blocks are stale.
void OthersStale(const Slot* writer) {
  const uint64_t device = writer != nullptr ? writer->device.load(std::memory_order_relaxed) : 0;
  const uint64_t inode = writer != nullptr ? writer->inode.load(std::memory_order_relaxed) : 0;
  for (uint32_t word = 0; word < MASK_WORDS; ++word) {
    uint64_t bits = cachedSlots[word].load();
    while (bits != 0) {
      const uint32_t index = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      Slot& other = slots[index];
      if (&other == writer) continue;
      if (writer == nullptr || (other.device.load(std::memory_order_relaxed) == device &&
                                other.inode.load(std::memory_order_relaxed) == inode)) {
        other.stale.fetch_add(1);
      }
    }
  }
}

// --- Reading through the read cache --------------------------------------------

Block* BlockAt(Slot* slot, int64_t position) {
  for (Block& b : slot->blocks) {
    if (b.valid != 0 && position >= b.start && position < b.start + b.valid) return &b;
  }
  return nullptr;
}

// Whether a block knows that the file ends at or before position.
bool KnownEnd(const Slot* slot, int64_t position) {
  for (const Block& b : slot->blocks) {
    if (b.valid != 0 && b.atEnd && position >= b.start + b.valid) return true;
  }
  return false;
}

// Refills a block with the stretch of the file around position: an empty
// one that has its buffer, else one not used yet, else the least recently
// used. Null on failure: with the file layer's code when the read failed
// (*noMemory false), or with the code as it was when no buffer could be
// allocated (*noMemory true).
Block* Refill(Slot* slot, int32_t fd, int64_t position, bool* noMemory) {
  *noMemory = false;
  Block* victim = nullptr;
  for (Block& b : slot->blocks) {
    if (b.valid == 0 && b.bytes != nullptr) {
      victim = &b;
      break;
    }
  }
  for (Block& b : slot->blocks) {
    if (victim == nullptr && b.bytes == nullptr) victim = &b;
  }
  if (victim == nullptr) {
    victim = &slot->blocks[0];
    for (Block& b : slot->blocks) {
      if (b.lastUse < victim->lastUse) victim = &b;
    }
  }
  if (victim->bytes == nullptr) {
    const ErrorCode code = MbGetError();
    victim->bytes = static_cast<uint8_t*>(Allocate(slot->capacity, false));
    if (victim->bytes == nullptr) {
      MbSetError(code);
      *noMemory = true;
      return nullptr;
    }
  }
  // Refills that follow each other (a walk through the file) double in
  // length up to the block size; any other starts small.
  const bool onward = slot->lastFillLength != 0 && position >= slot->lastFillEnd &&
                      position < slot->lastFillEnd + slot->lastFillLength;
  uint32_t length = onward ? 2 * slot->lastFillLength : FIRST_FILL;
  if (length > slot->capacity) length = slot->capacity;
  const int64_t start = position - position % BLOCK_GRAIN;
  victim->valid = 0;
  victim->atEnd = false;
  slot->lastFillLength = 0;
  uint32_t got = 0;
  if (!OsFileReadAt(fd, static_cast<int32_t>(start), victim->bytes, length, &got)) return nullptr;
  victim->start = start;
  victim->valid = got;
  victim->atEnd = got < length;
  slot->lastFillEnd = start + got;
  slot->lastFillLength = length;
  return victim;
}

int32_t CachedRead(Slot* slot, int32_t fd, int32_t offset, uint8_t* out, uint32_t count,
                   uint32_t* got) {
  const uint32_t stale = slot->stale.load();
  if (stale != slot->seen) {
    DropBlocks(slot);
    slot->seen = stale;
  }
  uint32_t done = 0;
  while (done < count) {
    const int64_t position = int64_t{offset} + done;
    Block* b = BlockAt(slot, position);
    if (b == nullptr) {
      if (KnownEnd(slot, position)) break;
      bool noMemory = false;
      b = Refill(slot, fd, position, &noMemory);
      if (b == nullptr) {
        if (!noMemory) return 0;
        uint32_t rest = 0;
        if (!OsFileReadAt(fd, static_cast<int32_t>(position), out + done, count - done, &rest)) {
          return 0;
        }
        done += rest;
        break;
      }
      if (position >= b->start + b->valid) break;
    }
    const int64_t available = b->start + b->valid - position;
    const uint32_t n = available < count - done ? static_cast<uint32_t>(available) : count - done;
    std::memcpy(out + done, b->bytes + (position - b->start), n);
    b->lastUse = ++slot->clock;
    done += n;
  }
  *got = done;
  return 1;
}

}  // namespace

int32_t FileOpen(const char* path, uint32_t flags, int32_t* fd) {
  return FileOpenLike(path, flags, NO_FILE, fd);
}

int32_t FileOpenLike(const char* path, uint32_t flags, int32_t model, int32_t* fd) {
  if (*fd != NO_FILE) return MbSetError(ERR_ALREADY_EXISTS), 1;
  FileIdentity identity{};
  if (!OsFileOpen(path, flags, model, fd, &identity)) return 0;
  Track(*fd, identity);
  return 1;
}

int32_t FileClose(int32_t* fd) {
  if (*fd == NO_FILE) return 1;
  // The slot goes first: once the system has closed the descriptor, its
  // number may be given to another open at once.
  Untrack(*fd);
  const int32_t closed = OsFileClose(*fd);
  *fd = NO_FILE;
  return closed;
}

int32_t FileLength(int32_t fd) { return OsFileLength(fd); }

int32_t FileSetSize(int32_t fd, int32_t size) {
  if (size < 0) return MbSetError(ERR_INVALID_PARAM), 0;
  Slot* slot = FindSlot(fd);
  if (slot != nullptr) slot->written = true;
  const int32_t changed = OsFileSetSize(fd, size);
  if (cachedCount.load() != 0) {
    if (slot != nullptr && ReadCacheOn(slot)) OwnSizeChange(slot, size, changed != 0);
    OthersStale(slot);
  }
  return changed;
}

int32_t FileReadAt(int32_t fd, int32_t offset, void* buffer, uint32_t count, uint32_t* got) {
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), 0;
  uint32_t done = 0;
  Slot* slot = cachedCount.load(std::memory_order_relaxed) != 0 ? FindSlot(fd) : nullptr;
  if (slot != nullptr && ReadCacheOn(slot) && count < slot->capacity) {
    if (!CachedRead(slot, fd, offset, static_cast<uint8_t*>(buffer), count, &done)) return 0;
  } else if (!OsFileReadAt(fd, offset, buffer, count, &done)) {
    return 0;
  }
  if (got != nullptr) *got = done;
  return 1;
}

int32_t FileWriteAt(int32_t fd, int32_t offset, const void* buffer, uint32_t count,
                    uint32_t* written) {
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), 0;
  if (static_cast<uint64_t>(offset) + count > MAX_OFFSET) return MbSetError(ERR_CANT_WRITE), 0;
  Slot* slot = FindSlot(fd);
  if (slot != nullptr) slot->written = true;
  const int32_t ok = OsFileWriteAt(fd, offset, buffer, count);
  if (cachedCount.load() != 0) {
    if (slot != nullptr && ReadCacheOn(slot)) {
      OwnWrite(slot, offset, static_cast<const uint8_t*>(buffer), count, ok != 0);
    }
    OthersStale(slot);
  }
  if (!ok) return 0;
  if (written != nullptr) *written = count;
  return 1;
}

int32_t FileSyncWritten(int32_t fd) {
  Slot* slot = FindSlot(fd);
  if (slot != nullptr && !slot->written) return 1;
  if (!FileSync(fd)) return 0;
  if (slot != nullptr) slot->written = false;
  return 1;
}

int32_t FileLockRange(int32_t fd, int32_t offset, int32_t length, int32_t lock) {
  // Whatever the change, the blocks do not outlive the lock they were
  // made under.
  Slot* slot = FindSlot(fd);
  if (slot != nullptr) ReadCacheOff(slot);
  return OsFileLockRange(fd, offset, length, lock);
}

void FileUseReadCache(int32_t fd, int32_t on) {
  Slot* slot = FindSlot(fd);
  if (slot == nullptr) return;
  if (on != 0) {
    ReadCacheOnFor(slot, ConfiguredBlockSize());
  } else {
    ReadCacheOff(slot);
  }
}

}  // namespace msgbase
