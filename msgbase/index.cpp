// The index: entries in the file, or in the chunked cache while the area
// holds it.
//
// Cache invariants (indexCacheCount > 0):
// - The chunks in list order hold entries 1 .. entryCount without gaps;
//   indexHints.entryCount is the sum of their counts and lastChunk is the
//   list's tail.
// - hintChunk (when not null) is in the list and its first entry is number
//   hintFirst. Every change that renumbers entries resets the hint to a
//   chunk whose first number it knows.
// - No slot below firstMaybeFree has frameOffset 0. Every write of an entry
//   with frameOffset 0, and every removal (the entries behind it move down),
//   lowers it as far as needed.
// - dirtyFirst .. dirtyLast covers every entry changed since the load
//   (both 0 = none), but for changes that IndexCacheForgetChanges kept
//   from the file; the flush writes exactly that range.
// - directory (when not null and not stale) holds the chunkCount chunks in
//   list order and tree the Fenwick sums of the counts of all but the last;
//   appends touch only the last chunk, so they never update the tree. A
//   stale directory is rebuilt from the list before its next use.
// IndexCacheInvariantsHold checks these. In builds without NDEBUG every
// routine below that changes the cache asserts them when it returns
// (CheckedOnReturn); a lookup, which moves only the hint, is checked with
// the next change, so that a walk over the entries stays linear.
#include "msgbase/index.h"

#include <cassert>
#include <cstring>

#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"

namespace msgbase {

namespace {

static_assert(sizeof(IndexEntry) == INDEX_ENTRY_SIZE);

// Byte offset of entry index (from 0) in the file, or -1 when it lies past
// what a 32-bit signed offset can address.
int64_t EntryOffset(uint64_t index) {
  uint64_t offset = index * INDEX_ENTRY_SIZE;
  return offset > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int64_t>(offset);
}

// Raw transfers of whole entries; the result is the number of whole entries
// moved, or -1 when the file layer fails (its code stays set).
int32_t ReadIndexBytes(AreaHandle* area, uint32_t first, uint8_t* bytes, uint32_t count) {
  int64_t offset = EntryOffset(first);
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), -1;
  uint32_t got = 0;
  if (!FileReadAt(area->indexFile, static_cast<int32_t>(offset), bytes, count * INDEX_ENTRY_SIZE,
                  &got)) {
    return -1;
  }
  return static_cast<int32_t>(got / INDEX_ENTRY_SIZE);
}

int32_t WriteIndexBytes(AreaHandle* area, uint32_t first, const uint8_t* bytes, uint32_t count) {
  int64_t offset = EntryOffset(first);
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), -1;
  uint32_t written = 0;
  if (!FileWriteAt(area->indexFile, static_cast<int32_t>(offset), bytes, count * INDEX_ENTRY_SIZE,
                   &written)) {
    return -1;
  }
  return static_cast<int32_t>(written / INDEX_ENTRY_SIZE);
}

// Entries moved per write by the encoding transfer below: one chunk's
// worth, through a bounce buffer on the stack.
constexpr uint32_t TRANSFER_ENTRIES = INDEX_CHUNK_ENTRIES;

int32_t WriteIndexEntries(AreaHandle* area, uint32_t first, const IndexEntry* entries,
                          uint32_t count) {
  uint8_t bytes[TRANSFER_ENTRIES * INDEX_ENTRY_SIZE];
  uint32_t done = 0;
  while (done < count) {
    uint32_t want = count - done < TRANSFER_ENTRIES ? count - done : TRANSFER_ENTRIES;
    for (uint32_t i = 0; i < want; ++i)
      EncodeIndexEntry(entries[done + i], bytes + i * INDEX_ENTRY_SIZE);
    int32_t put = WriteIndexBytes(area, first + done, bytes, want);
    if (put < 0) return -1;
    done += static_cast<uint32_t>(put);
    if (static_cast<uint32_t>(put) < want) break;
  }
  return static_cast<int32_t>(done);
}

bool Cached(const AreaHandle* area) { return area->indexCacheCount > 0; }

// Held by each routine that changes the cache: in builds without NDEBUG it
// asserts the cache's invariants when the routine returns, whichever way it
// returns; under NDEBUG it is empty and costs nothing.
struct CheckedOnReturn {
#ifdef NDEBUG
  explicit CheckedOnReturn(const AreaHandle*) {}
#else
  explicit CheckedOnReturn(const AreaHandle* a) : area(a) {}
  ~CheckedOnReturn() { assert(IndexCacheInvariantsHold(area)); }
  CheckedOnReturn(const CheckedOnReturn&) = delete;
  CheckedOnReturn& operator=(const CheckedOnReturn&) = delete;
  const AreaHandle* area;
#endif
};

bool SameEntry(const IndexEntry& a, const IndexEntry& b) {
  return a.frameOffset == b.frameOffset && a.uid == b.uid && a.toHash == b.toHash;
}

// Writes entry n to the file; a failed write keeps the file layer's code.
int32_t WriteEntryToFile(AreaHandle* area, uint32_t n, const IndexEntry& entry) {
  uint8_t bytes[INDEX_ENTRY_SIZE];
  EncodeIndexEntry(entry, bytes);
  const int32_t put = WriteIndexBytes(area, n - 1, bytes, 1);
  if (put == 1) return 1;
  if (put == 0) MbSetError(ERR_CANT_WRITE);
  return 0;
}

IndexChunk* AsChunk(ListNode* node) { return reinterpret_cast<IndexChunk*>(node); }
IndexChunk* NextChunk(const IndexChunk* chunk) { return AsChunk(chunk->link.next); }
IndexChunk* PrevChunk(const IndexChunk* chunk) { return AsChunk(chunk->link.prev); }

void MarkIndexDirty(AreaHandle* area, uint32_t first, uint32_t last) {
  if (area->dirtyFirst == 0 || area->dirtyFirst > first) area->dirtyFirst = first;
  if (area->dirtyLast == 0 || area->dirtyLast < last) area->dirtyLast = last;
}

// Marks entries first .. last changed, and the slots from first on moved.
void MarkIndexMoved(AreaHandle* area, uint32_t first, uint32_t last) {
  MarkIndexDirty(area, first, last);
  if (area->movedFirst == 0 || area->movedFirst > first) area->movedFirst = first;
}

void NoteFreeSlot(AreaHandle* area, uint32_t n) {
  IndexCacheHints& hints = area->indexHints;
  if (hints.firstMaybeFree == 0 || hints.firstMaybeFree > n) hints.firstMaybeFree = n;
}

uint32_t LowBit(uint32_t i) { return i & (0u - i); }

// Sum of the counts of directory[0 .. i - 1] (i < chunkCount).
uint32_t TreePrefix(const IndexCacheHints& hints, uint32_t i) {
  uint32_t sum = 0;
  for (; i > 0; i -= LowBit(i)) sum += hints.tree[i];
  return sum;
}

// Adds delta to the count at directory position i - 1 (never the tail).
void TreeAdd(IndexCacheHints& hints, uint32_t i, uint32_t delta) {
  for (; i < hints.chunkCount; i += LowBit(i)) hints.tree[i] += delta;
}

void TreeBuild(IndexCacheHints& hints) {
  uint32_t size = hints.chunkCount == 0 ? 0 : hints.chunkCount - 1;
  for (uint32_t i = 1; i <= size; ++i) hints.tree[i] = hints.directory[i - 1]->count;
  for (uint32_t i = 1; i <= size; ++i) {
    uint32_t parent = i + LowBit(i);
    if (parent <= size) hints.tree[parent] += hints.tree[i];
  }
}

void DropDirectory(IndexCacheHints& hints) {
  Release(hints.directory);
  Release(hints.tree);
  hints.directory = nullptr;
  hints.tree = nullptr;
  hints.directoryRoom = 0;
  hints.directoryStale = false;
}

// Gives directory and tree room for at least slots chunks, keeping the
// first keep directory entries. On failure the directory is dropped (the
// cache works without it, only slower) and the failed allocation leaves no
// error code behind.
bool GrowDirectory(IndexCacheHints& hints, uint32_t slots, uint32_t keep) {
  if (slots <= hints.directoryRoom) return true;
  const KeepError saved;
  size_t room = hints.directoryRoom == 0 ? 64 : static_cast<size_t>(hints.directoryRoom) * 2;
  while (room < slots) room *= 2;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  auto* directory = static_cast<IndexChunk**>(Allocate(room * sizeof(IndexChunk*), false));
  auto* tree = static_cast<uint32_t*>(Allocate((room + 1) * sizeof(uint32_t), false));
  if (directory == nullptr || tree == nullptr) {
    Release(directory);
    Release(tree);
    DropDirectory(hints);
    return false;
  }
  if (keep > 0) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): as above
    memcpy(directory, hints.directory, keep * sizeof(IndexChunk*));
    memcpy(tree + 1, hints.tree + 1, (keep - 1) * sizeof(uint32_t));
  }
  const bool stale = hints.directoryStale;
  DropDirectory(hints);
  hints.directory = directory;
  hints.tree = tree;
  hints.directoryRoom = static_cast<uint32_t>(room);
  hints.directoryStale = stale;
  return true;
}

// Directory position of the chunk holding entry n (1 .. entryCount), and
// the number of that chunk's first entry.
uint32_t FindChunkIndex(const IndexCacheHints& hints, uint32_t n, uint32_t* first) {
  uint32_t size = hints.chunkCount - 1;
  uint32_t step = 1;
  while (step <= size / 2) step <<= 1;
  uint32_t position = 0;
  uint32_t rest = n - 1;
  for (; size > 0 && step > 0; step >>= 1) {
    if (position + step <= size && hints.tree[position + step] <= rest) {
      position += step;
      rest -= hints.tree[position];
    }
  }
  *first = n - rest;
  return position;
}

// Records a chunk just linked after the old tail, which joins the tree. A
// directory that cannot grow is dropped: the cache works without it, only
// slower, and the failed allocation leaves no error code behind.
void DirectoryAppend(IndexCacheHints& hints, IndexChunk* chunk) {
  uint32_t index = hints.chunkCount++;
  if (hints.directory == nullptr && index != 0) return;
  if (hints.directoryStale) return;  // the rebuild will take it in
  if (!GrowDirectory(hints, index + 1, index)) return;
  hints.directory[index] = chunk;
  if (index > 0) {
    hints.tree[index] = hints.directory[index - 1]->count + TreePrefix(hints, index - 1) -
                        TreePrefix(hints, index - LowBit(index));
  }
}

// Forgets the chunk at directory position index, about to be released.
void DirectoryRemove(IndexCacheHints& hints, uint32_t index) {
  --hints.chunkCount;
  if (hints.directory == nullptr || hints.directoryStale) return;
  if (index == hints.chunkCount) return;  // the tail: tree intact
  hints.directoryStale = true;
}

// Brings a stale directory back in line with the list: O(chunks), once
// after any number of releases. False when there is no directory.
bool RefreshDirectory(AreaHandle* area) {
  IndexCacheHints& hints = area->indexHints;
  if (hints.directory == nullptr) return false;
  if (!hints.directoryStale) return true;
  if (!GrowDirectory(hints, hints.chunkCount, 0)) return false;
  uint32_t i = 0;
  for (ListNode* node = area->indexChunks; node != nullptr; node = node->next) {
    hints.directory[i++] = reinterpret_cast<IndexChunk*>(node);
  }
  TreeBuild(hints);
  hints.directoryStale = false;
  return true;
}

// Adds an empty chunk after the tail. The tail is known, so the list is not
// walked: the result is what ListInsert at position -1 gives.
IndexChunk* NewIndexChunk(AreaHandle* area, uint32_t capacity) {
  size_t size = sizeof(IndexChunk) + (capacity - 1) * sizeof(IndexEntry);
  auto* chunk = static_cast<IndexChunk*>(Allocate(size, true));
  if (chunk == nullptr) return MbSetError(ERR_NO_MEMORY), nullptr;
  chunk->capacity = capacity;
  IndexCacheHints& hints = area->indexHints;
  if (hints.lastChunk == nullptr) {
    ListInsert(&area->indexChunks, &chunk->link, 0);
  } else {
    chunk->link.prev = &hints.lastChunk->link;
    hints.lastChunk->link.next = &chunk->link;
  }
  hints.lastChunk = chunk;
  DirectoryAppend(hints, chunk);
  return chunk;
}

// Unlinks a chunk of the list and releases it. A chunk whose links do not
// put it in the list is left alone (result 0). The caller fixes the hint.
int32_t FreeIndexChunk(AreaHandle* area, IndexChunk* chunk) {
  ListNode* node = &chunk->link;
  bool linked = node->prev != nullptr ? node->prev->next == node : area->indexChunks == node;
  if (!linked) return 0;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    area->indexChunks = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  if (area->indexHints.lastChunk == chunk) area->indexHints.lastChunk = PrevChunk(chunk);
  Release(chunk);
  return 1;
}

void IndexCacheFree(AreaHandle* area) {
  while (area->indexChunks != nullptr) {
    ListNode* node = area->indexChunks;
    area->indexChunks = node->next;
    Release(node);
  }
  DropDirectory(area->indexHints);
  area->dirtyFirst = 0;
  area->dirtyLast = 0;
  area->movedFirst = 0;
  area->indexHints = IndexCacheHints{};
}

// Entries read per call while the cache loads: many chunks' worth (a
// multiple of a chunk, so that every block fills whole chunks but the last),
// through a block allocated for the load. Without it, one chunk's worth per
// call, through the stack.
constexpr uint32_t LOAD_ENTRIES = 48 * INDEX_CHUNK_ENTRIES;

int32_t IndexCacheLoad(AreaHandle* area) {
  IndexCacheFree(area);
  int32_t length = FileLength(area->indexFile);
  if (length < 0) return 0;
  uint32_t left = static_cast<uint32_t>(length) / INDEX_ENTRY_SIZE;
  uint8_t* block = nullptr;
  if (left > INDEX_CHUNK_ENTRIES) {
    const ErrorCode code = MbGetError();
    block = static_cast<uint8_t*>(Allocate(LOAD_ENTRIES * INDEX_ENTRY_SIZE, false));
    if (block == nullptr) MbSetError(code);
  }
  uint8_t onStack[INDEX_CHUNK_ENTRIES * INDEX_ENTRY_SIZE];
  uint8_t* bytes = block != nullptr ? block : onStack;
  const uint32_t room = block != nullptr ? LOAD_ENTRIES : INDEX_CHUNK_ENTRIES;
  const auto fail = [&](ErrorCode code) {
    Release(block);
    IndexCacheFree(area);
    if (code != ERR_NONE) MbSetError(code);
    return 0;
  };
  uint32_t loaded = 0;
  while (left > 0) {
    const uint32_t want = left < room ? left : room;
    const int32_t got = ReadIndexBytes(area, loaded, bytes, want);
    if (got < 0) return fail(ERR_NONE);
    if (got != static_cast<int32_t>(want)) return fail(ERR_CANT_READ);  // the file shrank
    for (uint32_t done = 0; done < want;) {
      const uint32_t take = want - done < INDEX_CHUNK_ENTRIES ? want - done : INDEX_CHUNK_ENTRIES;
      IndexChunk* chunk = NewIndexChunk(area, take);
      if (chunk == nullptr) return fail(ERR_NO_MEMORY);
      for (uint32_t i = 0; i < take; ++i) {
        DecodeIndexEntry(bytes + (done + i) * INDEX_ENTRY_SIZE, &chunk->entries[i]);
      }
      chunk->count = take;
      done += take;
    }
    loaded += want;
    left -= want;
  }
  Release(block);
  IndexCacheHints& hints = area->indexHints;
  hints.entryCount = loaded;
  hints.hintChunk = AsChunk(area->indexChunks);
  hints.hintFirst = 1;
  hints.firstMaybeFree = 1;
  return 1;
}

int32_t IndexCacheFlush(AreaHandle* area) {
  if (!IndexCacheSync(area)) return 0;
  IndexCacheFree(area);
  return 1;
}

// LocateCached for an entry that may lie outside the hint's chunk: starts
// from whichever of the hint, its neighbours, the directory, the head and
// the tail lies nearest, and moves the hint there.
bool LocateAway(AreaHandle* area, uint32_t n, IndexChunk** chunkOut, uint32_t* slotOut) {
  IndexCacheHints& hints = area->indexHints;
  if (n > hints.entryCount) return MbSetError(ERR_NOT_FOUND), false;
  IndexChunk* chunk = hints.hintChunk;
  uint32_t first = hints.hintFirst;
  bool inHint = chunk != nullptr && n >= first && n < first + chunk->count;
  if (!inHint) {
    IndexChunk* next = chunk != nullptr ? NextChunk(chunk) : nullptr;
    IndexChunk* prev = chunk != nullptr ? PrevChunk(chunk) : nullptr;
    if (next != nullptr && n >= first + chunk->count && n < first + chunk->count + next->count) {
      first += chunk->count;
      chunk = next;
    } else if (prev != nullptr && n < first && n >= first - prev->count) {
      first -= prev->count;
      chunk = prev;
    } else if (RefreshDirectory(area)) {
      chunk = hints.directory[FindChunkIndex(hints, n, &first)];
    } else {
      // Without the directory: walk from the nearest of the hint, the head
      // and the tail.
      if (chunk == nullptr) {
        chunk = AsChunk(area->indexChunks);
        first = 1;
      }
      if (n < first && n - 1 < first - n) {
        chunk = AsChunk(area->indexChunks);
        first = 1;
      } else if (n >= first) {
        uint32_t tailFirst = hints.entryCount - hints.lastChunk->count + 1;
        if (n >= tailFirst || hints.entryCount - n < n - first) {
          chunk = hints.lastChunk;
          first = tailFirst;
        }
      }
      while (n < first) {
        chunk = PrevChunk(chunk);
        first -= chunk->count;
      }
      while (n >= first + chunk->count) {
        first += chunk->count;
        chunk = NextChunk(chunk);
      }
    }
  }
  hints.hintChunk = chunk;
  hints.hintFirst = first;
  *chunkOut = chunk;
  *slotOut = n - first;
  return true;
}

// Finds entry n (1 .. entryCount) of the cache and moves the hint to its
// chunk. Sequential access and access near the last located entry cost
// O(1); an entry of the hint's chunk, which a walk and the open and read of
// each message ask for nearly always, costs two compares.
inline bool LocateCached(AreaHandle* area, uint32_t n, IndexChunk** chunkOut, uint32_t* slotOut) {
  const IndexCacheHints& hints = area->indexHints;
  IndexChunk* chunk = hints.hintChunk;
  if (chunk != nullptr && n <= hints.entryCount && n >= hints.hintFirst &&
      n - hints.hintFirst < chunk->count) {
    *chunkOut = chunk;
    *slotOut = n - hints.hintFirst;
    return true;
  }
  return LocateAway(area, n, chunkOut, slotOut);
}

int32_t AppendCached(AreaHandle* area, const IndexEntry& entry, uint32_t* n) {
  IndexCacheHints& hints = area->indexHints;
  IndexChunk* tail = hints.lastChunk;
  if (tail == nullptr || tail->count >= tail->capacity) {
    tail = NewIndexChunk(area, INDEX_CHUNK_ENTRIES);
    if (tail == nullptr) return 0;
  }
  tail->entries[tail->count++] = entry;
  uint32_t number = ++hints.entryCount;
  MarkIndexDirty(area, number, number);
  if (entry.frameOffset == 0) NoteFreeSlot(area, number);
  if (n != nullptr) *n = number;
  return 1;
}

int32_t AppendToFile(AreaHandle* area, const IndexEntry& entry, uint32_t* n) {
  bool ok = true;
  uint32_t count = IndexEntryCount(area, &ok);
  if (!ok) return 0;
  uint8_t bytes[INDEX_ENTRY_SIZE];
  EncodeIndexEntry(entry, bytes);
  if (WriteIndexBytes(area, count, bytes, 1) != 1) return 0;
  if (n != nullptr) *n = count + 1;
  return 1;
}

int32_t AddCached(AreaHandle* area, const IndexEntry& entry, uint32_t* n) {
  IndexCacheHints& hints = area->indexHints;
  uint32_t start = hints.firstMaybeFree == 0 ? 1 : hints.firstMaybeFree;
  if (start <= hints.entryCount) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    LocateCached(area, start, &chunk, &slot);
    uint32_t number = start;
    while (chunk != nullptr) {
      for (; slot < chunk->count; ++slot, ++number) {
        if (chunk->entries[slot].frameOffset != 0) continue;
        chunk->entries[slot] = entry;
        MarkIndexDirty(area, number, number);
        hints.firstMaybeFree = entry.frameOffset == 0 ? number : number + 1;
        hints.hintChunk = chunk;
        hints.hintFirst = number - slot;
        if (n != nullptr) *n = number;
        return 1;
      }
      chunk = NextChunk(chunk);
      slot = 0;
    }
  }
  hints.firstMaybeFree = hints.entryCount + 1;
  return AppendCached(area, entry, n);
}

// Scans the file for the first slot without a frame, a block at a time
// through one fixed buffer.
int32_t AddToFile(AreaHandle* area, const IndexEntry& entry, uint32_t* n) {
  uint8_t block[INDEX_SCAN_BLOCK * INDEX_ENTRY_SIZE];
  uint32_t index = 0;
  for (;;) {
    int32_t got = ReadIndexBytes(area, index, block, INDEX_SCAN_BLOCK);
    if (got < 0) return 0;
    if (got == 0) break;
    for (int32_t i = 0; i < got; ++i) {
      if (DecodeFixed32(block + i * INDEX_ENTRY_SIZE) != 0) continue;
      uint32_t slot = index + static_cast<uint32_t>(i);
      uint8_t bytes[INDEX_ENTRY_SIZE];
      EncodeIndexEntry(entry, bytes);
      if (WriteIndexBytes(area, slot, bytes, 1) != 1) return 0;
      if (n != nullptr) *n = slot + 1;
      return 1;
    }
    index += static_cast<uint32_t>(got);
  }
  return AppendToFile(area, entry, n);
}

int32_t RemoveCached(AreaHandle* area, uint32_t n, IndexEntry* removed) {
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(area, n, &chunk, &slot)) return 0;
  if (removed != nullptr) *removed = chunk->entries[slot];
  IndexCacheHints& hints = area->indexHints;
  uint32_t total = hints.entryCount;
  MarkIndexMoved(area, n, total);
  uint32_t first = n - slot;
  uint32_t index = 0;
  const bool tracked = hints.directory != nullptr && !hints.directoryStale;
  if (tracked) index = FindChunkIndex(hints, n, &first);
  if (chunk->count == 1) {
    IndexChunk* prev = PrevChunk(chunk);
    IndexChunk* next = NextChunk(chunk);
    DirectoryRemove(hints, index);
    FreeIndexChunk(area, chunk);
    if (prev != nullptr) {
      hints.hintChunk = prev;
      hints.hintFirst = first - prev->count;
    } else {
      hints.hintChunk = next;
      hints.hintFirst = 1;
    }
  } else {
    memmove(&chunk->entries[slot], &chunk->entries[slot + 1],
            (chunk->count - slot - 1) * sizeof(IndexEntry));
    --chunk->count;
    if (tracked && index + 1 < hints.chunkCount) {
      TreeAdd(hints, index + 1, 0xFFFFFFFFu);  // minus one
    }
    hints.hintChunk = chunk;
    hints.hintFirst = first;
  }
  --hints.entryCount;
  // Slots n .. firstMaybeFree - 2 now hold what was in n + 1 .. firstMaybeFree - 1,
  // all with a frame; the first that may be free moves down with them.
  if (hints.firstMaybeFree > n) --hints.firstMaybeFree;
  if (!AppendCached(area, SPARE_INDEX_ENTRY, nullptr)) {
    int64_t size = EntryOffset(total - 1);
    if (size < 0 || !FileSetSize(area->indexFile, static_cast<int32_t>(size))) {
      return MbSetError(ERR_CANT_DELETE), 0;
    }
  }
  return 1;
}

// Moves entries n+1 .. count down one slot, a block at a time through one
// fixed buffer, and writes the spare into the last slot.
int32_t RemoveFromFile(AreaHandle* area, uint32_t n, IndexEntry* removed) {
  bool ok = true;
  uint32_t count = IndexEntryCount(area, &ok);
  if (!ok) return 0;
  if (n - 1 >= count) return MbSetError(ERR_NOT_FOUND), 0;
  uint8_t block[INDEX_SCAN_BLOCK * INDEX_ENTRY_SIZE];
  if (removed != nullptr) {
    if (ReadIndexBytes(area, n - 1, block, 1) != 1) return MbSetError(ERR_NOT_FOUND), 0;
    DecodeIndexEntry(block, removed);
  }
  uint32_t index = n - 1;
  for (;;) {
    int32_t got = ReadIndexBytes(area, index + 1, block, INDEX_SCAN_BLOCK);
    if (got < 0) return 0;
    if (got == 0) break;
    int32_t put = WriteIndexBytes(area, index, block, static_cast<uint32_t>(got));
    if (put != got) {
      if (put >= 0) MbSetError(ERR_CANT_WRITE);
      return 0;
    }
    index += static_cast<uint32_t>(got);
  }
  EncodeIndexEntry(SPARE_INDEX_ENTRY, block);
  const int32_t put = WriteIndexBytes(area, index, block, 1);
  if (put != 1) {
    if (put == 0) MbSetError(ERR_CANT_WRITE);
    return 0;
  }
  return 1;
}

}  // namespace

void EncodeIndexEntry(const IndexEntry& entry, uint8_t out[INDEX_ENTRY_SIZE]) {
  EncodeFixed32(out + IE_FRAME_OFFSET, entry.frameOffset);
  EncodeFixed32(out + IE_UID, entry.uid);
  EncodeFixed32(out + IE_TO_HASH, entry.toHash);
}

void DecodeIndexEntry(const uint8_t in[INDEX_ENTRY_SIZE], IndexEntry* entry) {
  entry->frameOffset = DecodeFixed32(in + IE_FRAME_OFFSET);
  entry->uid = DecodeFixed32(in + IE_UID);
  entry->toHash = DecodeFixed32(in + IE_TO_HASH);
}

namespace {

// One byte into the hash: the byte as a signed char, A-Z lowered, added to
// the hash shifted by a nibble; a nibble that reaches the top is also
// or'ed into bits 4..7 (and stays at the top).
inline uint32_t HashStep(uint32_t h, uint8_t byte) {
  int32_t c = static_cast<int8_t>(byte);
  if (c >= 'A' && c <= 'Z') c += 32;
  h = (h << 4) + static_cast<uint32_t>(c);
  return h | ((h >> 24) & 0xF0u);
}

}  // namespace

uint32_t NameHash(const void* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t h = 0;
  if (length == 0xFFFFFFFF) {
    for (; *p != 0; ++p) h = HashStep(h, *p);
  } else {
    for (uint32_t i = 0; i < length; ++i) h = HashStep(h, p[i]);
  }
  return h & 0x7FFFFFFFu;
}

uint32_t HeaderToHash(const MessageHeader& header) {
  // An addressee that fills the field without a NUL is hashed over the
  // field's width and no further.
  const auto* p = reinterpret_cast<const uint8_t*>(header.toName);
  uint32_t h = 0;
  for (size_t i = 0; i < sizeof header.toName && p[i] != 0; ++i) h = HashStep(h, p[i]);
  uint32_t hash = h & 0x7FFFFFFFu;
  if ((header.attr & ATTR_RECEIVED) != 0) hash |= 0x80000000u;
  return hash;
}

uint32_t IndexEntryCount(AreaHandle* area, bool* ok) {
  if (ok != nullptr) *ok = true;
  if (Cached(area)) return area->indexHints.entryCount;
  int32_t length = FileLength(area->indexFile);
  if (length < 0) {
    if (ok != nullptr) *ok = false;
    return 0;
  }
  return static_cast<uint32_t>(length) / INDEX_ENTRY_SIZE;
}

int32_t GetIndexEntry(AreaHandle* area, uint32_t n, IndexEntry* entry) {
  if (n == 0) return 0;
  if (Cached(area)) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    if (!LocateCached(area, n, &chunk, &slot)) return 0;
    *entry = chunk->entries[slot];
    return 1;
  }
  bool ok = true;
  uint32_t count = IndexEntryCount(area, &ok);
  if (!ok) return 0;
  if (n - 1 >= count) return MbSetError(ERR_NOT_FOUND), 0;
  uint8_t bytes[INDEX_ENTRY_SIZE];
  const int32_t got = ReadIndexBytes(area, n - 1, bytes, 1);
  // A failed read keeps the file layer's code; a short one means the file
  // was cut meanwhile.
  if (got != 1) {
    if (got == 0) MbSetError(ERR_NOT_FOUND);
    return 0;
  }
  DecodeIndexEntry(bytes, entry);
  return 1;
}

int32_t SetIndexEntry(AreaHandle* area, uint32_t n, const IndexEntry& entry) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (n == 0) return 0;
  if (Cached(area)) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    if (!LocateCached(area, n, &chunk, &slot)) return 0;
    IndexEntry& stored = chunk->entries[slot];
    // An unchanged entry is not marked: the next sync would write it for
    // nothing, and a mark far from the others widens the range it writes.
    if (SameEntry(stored, entry)) return 1;
    MarkIndexDirty(area, n, n);
    stored = entry;
    if (entry.frameOffset == 0) NoteFreeSlot(area, n);
    return 1;
  }
  bool ok = true;
  uint32_t count = IndexEntryCount(area, &ok);
  if (!ok) return 0;
  if (n - 1 >= count) return MbSetError(ERR_NOT_FOUND), 0;
  return WriteEntryToFile(area, n, entry);
}

int32_t WriteIndexEntryThrough(AreaHandle* area, uint32_t n, const IndexEntry& entry) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (n == 0) return 0;
  if (!Cached(area)) return SetIndexEntry(area, n, entry);
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(area, n, &chunk, &slot)) return 0;
  chunk->entries[slot] = entry;
  if (entry.frameOffset == 0) NoteFreeSlot(area, n);
  if (WriteEntryToFile(area, n, entry)) return 1;
  MarkIndexDirty(area, n, n);
  return 0;
}

uint32_t FindUnframedEntry(AreaHandle* area, uint32_t from) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (!Cached(area) || from == 0) return 0;
  IndexCacheHints& hints = area->indexHints;
  const uint32_t hint = hints.firstMaybeFree == 0 ? 1 : hints.firstMaybeFree;
  const uint32_t start = from > hint ? from : hint;
  if (start > hints.entryCount) return 0;
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(area, start, &chunk, &slot)) return 0;
  uint32_t number = start;
  for (; chunk != nullptr; chunk = NextChunk(chunk), slot = 0) {
    for (; slot < chunk->count; ++slot, ++number) {
      if (chunk->entries[slot].frameOffset != 0) continue;
      if (start == hint) hints.firstMaybeFree = number;
      return number;
    }
  }
  if (start == hint) hints.firstMaybeFree = hints.entryCount + 1;
  return 0;
}

int32_t AddIndexEntry(AreaHandle* area, const IndexEntry& entry, uint32_t* n) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  return Cached(area) ? AddCached(area, entry, n) : AddToFile(area, entry, n);
}

int32_t AppendIndexEntry(AreaHandle* area, const IndexEntry& entry, uint32_t* n) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  return Cached(area) ? AppendCached(area, entry, n) : AppendToFile(area, entry, n);
}

int32_t RemoveIndexEntry(AreaHandle* area, uint32_t n, IndexEntry* removed) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (n == 0) return 0;
  return Cached(area) ? RemoveCached(area, n, removed) : RemoveFromFile(area, n, removed);
}

int32_t IndexCacheBegin(AreaHandle* area) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (area->indexCacheCount == 0 && !IndexCacheLoad(area)) return 0;
  ++area->indexCacheCount;
  return 1;
}

void IndexCacheDrop(AreaHandle* area) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  IndexCacheFree(area);
  area->indexCacheCount = 0;
}

void IndexCacheForgetChanges(AreaHandle* area) {
  area->dirtyFirst = 0;
  area->dirtyLast = 0;
  area->movedFirst = 0;
}

// Writes the dirty range chunk by chunk from the chunk that holds its first
// entry (found in O(log chunks)), so that a sync after each message costs
// what that message changed, not a walk over the whole cache. The marks
// are cleared only once everything reached the file: a failed sync leaves
// them for the next one.
int32_t IndexCacheSync(AreaHandle* area) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (!Cached(area) || area->dirtyFirst == 0) return 1;
  const uint32_t last =
      area->dirtyLast < area->indexHints.entryCount ? area->dirtyLast : area->indexHints.entryCount;
  uint32_t from = area->dirtyFirst;
  if (from <= last) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    if (!LocateCached(area, from, &chunk, &slot)) return 0;
    while (chunk != nullptr && from <= last) {
      const uint32_t chunkLast = from - slot + chunk->count - 1;
      const uint32_t to = chunkLast < last ? chunkLast : last;
      const uint32_t span = to - from + 1;
      if (span > 0) {
        const int32_t put = WriteIndexEntries(area, from - 1, &chunk->entries[slot], span);
        if (put != static_cast<int32_t>(span)) {
          if (put >= 0) MbSetError(ERR_CANT_WRITE);
          return 0;
        }
      }
      from = to + 1;
      chunk = NextChunk(chunk);
      slot = 0;
    }
  }
  area->dirtyFirst = 0;
  area->dirtyLast = 0;
  area->movedFirst = 0;
  return 1;
}

namespace {

IndexEntry* CachedEntry(AreaHandle* area, uint32_t n) {
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(area, n, &chunk, &slot)) return nullptr;
  return &chunk->entries[slot];
}

}  // namespace

bool RealignIndexAfterTrim(AreaHandle* area, uint32_t count, uint32_t nextUid, int32_t firstFrame,
                           uint32_t skip, IndexEntry* runStart, EntryFrameFn frameOf) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (runStart != nullptr) *runStart = IndexEntry{};
  if (!Cached(area) || count == 0 || skip > count) return false;
  const KeepError saved;
  const uint32_t total = area->indexHints.entryCount;
  uint32_t k = 0;
  bool trimmed = false;
  for (uint32_t n = count + 1; n <= total; ++n) {
    const IndexEntry* e = CachedEntry(area, n);
    if (e == nullptr || IsSpareEntry(*e)) break;
    if (e->uid < nextUid) trimmed = true;
    ++k;
  }
  if (k == 0 || !trimmed) return false;
  // The write-back shifts entries down from the front: entries 1 .. j are
  // in place, and the ones behind them are still the old ones, k slots
  // further than they belong. Entry p of the shifted part is entry p + k
  // exactly when p + k was not yet overwritten, which holds for the last
  // min(j, k) shifted entries and for no entry behind them; so j is the
  // end of the first run of such pairs, and skip when there is none (the
  // first skip entries are never moved). The pairs are told by their uids,
  // which grow along the old index: only two copies of one entry share
  // one. (The frame of an entry may yet be named by the repair of a
  // stopped replacement, which must not change what this finds.)
  uint32_t j = skip;
  for (uint32_t p = skip + 1; p <= count; ++p) {
    const IndexEntry* a = CachedEntry(area, p);
    const IndexEntry* b = CachedEntry(area, p + k);
    if (a == nullptr || b == nullptr) return false;
    const bool equal = a->uid == b->uid;
    if (equal) j = p;
    if (!equal && j != skip) break;
  }
  // The index as the trim leaves it: entry p is the one now at p, or at
  // p + k behind j.
  const auto realigned = [&](uint32_t p) { return CachedEntry(area, p > j ? p + k : p); };
  // Without skip, the first entry must then name the chain's first frame
  // (or none, for a first message whose replacement was stopped); behind
  // skip messages the caller checks the frames.
  const IndexEntry* newFirst = realigned(skip + 1);
  if (newFirst == nullptr || (skip == 0 && newFirst->frameOffset != 0 &&
                              newFirst->frameOffset != static_cast<uint32_t>(firstFrame))) {
    return false;
  }
  // Only what a trim leaves is taken for its trace: the messages' entries
  // with ids that grow and were given out, and behind the k entries no
  // other that is neither a spare slot nor an interrupted creation's. Any
  // other index is damaged, and stays so for the check to report.
  uint32_t previousUid = 0;
  for (uint32_t p = 1; p <= count; ++p) {
    const IndexEntry* e = realigned(p);
    if (e == nullptr || e->uid <= previousUid || e->uid >= nextUid) return false;
    previousUid = e->uid;
  }
  for (uint32_t n = count + k + 1; n <= total; ++n) {
    const IndexEntry* e = CachedEntry(area, n);
    if (e == nullptr || (!IsSpareEntry(*e) && e->uid < nextUid)) return false;
  }
  // Each moved entry must fit a frame. The frames are followed along the
  // index as it stands, as the repair of stopped replacements would name
  // them (which runs after this, and must not turn a refusal here into a
  // realignment by the next open): an entry of no frame takes the frame
  // after the one before it, when that frame can hold its message.
  int32_t previous = 0;
  for (uint32_t q = 1; frameOf != nullptr && q <= count + k; ++q) {
    const IndexEntry* e = CachedEntry(area, q);
    const bool moved = q > j + k;
    int32_t at = static_cast<int32_t>(e->frameOffset);
    if (moved || at == 0) at = q > 1 && previous == 0 && at == 0 ? 0 : frameOf(area, *e, previous);
    if (moved && at == 0) return false;
    previous = at;
  }
  // The run's first entry, while the write-back has not reached it.
  if (runStart != nullptr && j == skip) *runStart = *CachedEntry(area, skip + 1);
  for (uint32_t p = j + 1; p <= count; ++p) {
    IndexEntry* to = CachedEntry(area, p);
    const IndexEntry* from = CachedEntry(area, p + k);
    *to = *from;
  }
  for (uint32_t p = count + 1; p <= count + k; ++p) *CachedEntry(area, p) = SPARE_INDEX_ENTRY;
  MarkIndexMoved(area, j + 1, count + k);
  NoteFreeSlot(area, count + 1);
  return true;
}

bool IndexCacheInvariantsHold(const AreaHandle* area) {
  const IndexCacheHints& hints = area->indexHints;
  if (!Cached(area)) {
    return area->indexChunks == nullptr && area->dirtyFirst == 0 && area->dirtyLast == 0 &&
           area->movedFirst == 0 && hints.lastChunk == nullptr && hints.entryCount == 0 &&
           hints.hintChunk == nullptr && hints.hintFirst == 0 && hints.firstMaybeFree == 0 &&
           hints.directory == nullptr && hints.tree == nullptr && hints.chunkCount == 0 &&
           hints.directoryRoom == 0 && !hints.directoryStale;
  }
  // The marks: none, or a range. The last may lie beyond entryCount: a
  // removal that had no memory for its spare slot cut the file instead,
  // and the flush stops at entryCount.
  if ((area->dirtyFirst == 0) != (area->dirtyLast == 0) || area->dirtyFirst > area->dirtyLast) {
    return false;
  }
  const bool tracked = hints.directory != nullptr && !hints.directoryStale;
  if (tracked && hints.directoryRoom < hints.chunkCount) return false;
  // One walk of the list: its links, each chunk within its capacity and in
  // its place in the directory, the hint, the count, the tail, and the
  // frames of the slots below firstMaybeFree. chunkCount bounds the walk,
  // so that a list that runs in a circle ends it.
  const uint32_t framed = hints.firstMaybeFree == 0 ? 1 : hints.firstMaybeFree;
  const ListNode* prev = nullptr;
  uint32_t chunks = 0;
  uint32_t entries = 0;
  bool hintSeen = hints.hintChunk == nullptr;
  for (const ListNode* node = area->indexChunks; node != nullptr; node = node->next) {
    const auto* chunk = reinterpret_cast<const IndexChunk*>(node);
    if (node->prev != prev || chunks == hints.chunkCount) return false;
    if (chunk->capacity == 0 || chunk->count > chunk->capacity) return false;
    if (tracked && hints.directory[chunks] != chunk) return false;
    if (chunk == hints.hintChunk) {
      if (hints.hintFirst != entries + 1) return false;
      hintSeen = true;
    }
    for (uint32_t slot = 0; slot < chunk->count && entries + slot + 1 < framed; ++slot) {
      if (chunk->entries[slot].frameOffset == 0) return false;
    }
    entries += chunk->count;
    ++chunks;
    prev = node;
  }
  if (chunks != hints.chunkCount || entries != hints.entryCount || !hintSeen) return false;
  if (prev != (hints.lastChunk == nullptr ? nullptr : &hints.lastChunk->link)) return false;
  // The tree's prefix sums are the directory's: that fixes every node.
  if (tracked) {
    uint32_t sum = 0;
    for (uint32_t i = 1; i < hints.chunkCount; ++i) {
      sum += hints.directory[i - 1]->count;
      if (TreePrefix(hints, i) != sum) return false;
    }
  }
  return true;
}

int32_t IndexCacheEnd(AreaHandle* area) {
  [[maybe_unused]] const CheckedOnReturn checked(area);
  if (area->indexCacheCount <= 0) return MbSetError(ERR_NOT_CACHING), 0;
  if (area->indexCacheCount == 1 && !IndexCacheFlush(area)) return 0;
  --area->indexCacheCount;
  return 1;
}

}  // namespace msgbase
