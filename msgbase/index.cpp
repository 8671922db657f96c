// The index: entries in the file, or in the chunked cache while the area
// holds it.
//
// Cache invariants (levels > 0):
// - The chunks in list order hold entries 1 .. entryCount without gaps;
//   hints.entryCount is the sum of their counts and lastChunk is the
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

#include "msgbase/base/runtime.h"

namespace msgbase {

namespace {

bool Cached(const IndexCache& cache) { return cache.levels > 0; }

// Held by each routine that changes the cache: in builds without NDEBUG it
// asserts the cache's invariants when the routine returns, whichever way it
// returns; under NDEBUG it is empty and costs nothing.
struct CheckedOnReturn {
#ifdef NDEBUG
  explicit CheckedOnReturn(const IndexCache&) {}
#else
  explicit CheckedOnReturn(const IndexCache& c) : cache(c) {}
  ~CheckedOnReturn() { assert(IndexCacheInvariantsHold(cache)); }
  CheckedOnReturn(const CheckedOnReturn&) = delete;
  CheckedOnReturn& operator=(const CheckedOnReturn&) = delete;
  const IndexCache& cache;
#endif
};

bool SameEntry(const IndexEntry& a, const IndexEntry& b) {
  return a.frameOffset == b.frameOffset && a.uid == b.uid && a.toHash == b.toHash;
}

IndexChunk* AsChunk(ListNode* node) { return reinterpret_cast<IndexChunk*>(node); }
IndexChunk* NextChunk(const IndexChunk* chunk) { return AsChunk(chunk->link.next); }
IndexChunk* PrevChunk(const IndexChunk* chunk) { return AsChunk(chunk->link.prev); }

void MarkIndexDirty(IndexCache& cache, uint32_t first, uint32_t last) {
  if (cache.dirtyFirst == 0 || cache.dirtyFirst > first) cache.dirtyFirst = first;
  if (cache.dirtyLast == 0 || cache.dirtyLast < last) cache.dirtyLast = last;
}

// Marks entries first .. last changed, and the slots from first on moved.
void MarkIndexMoved(IndexCache& cache, uint32_t first, uint32_t last) {
  MarkIndexDirty(cache, first, last);
  if (cache.movedFirst == 0 || cache.movedFirst > first) cache.movedFirst = first;
}

void NoteFreeSlot(IndexCache& cache, uint32_t n) {
  IndexCacheHints& hints = cache.hints;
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
bool RefreshDirectory(IndexCache& cache) {
  IndexCacheHints& hints = cache.hints;
  if (hints.directory == nullptr) return false;
  if (!hints.directoryStale) return true;
  if (!GrowDirectory(hints, hints.chunkCount, 0)) return false;
  uint32_t i = 0;
  for (ListNode* node = cache.chunks; node != nullptr; node = node->next) {
    hints.directory[i++] = reinterpret_cast<IndexChunk*>(node);
  }
  TreeBuild(hints);
  hints.directoryStale = false;
  return true;
}

// Adds an empty chunk after the tail. The tail is known, so the list is not
// walked: the result is what ListInsert at position -1 gives.
IndexChunk* NewIndexChunk(IndexCache& cache, uint32_t capacity) {
  size_t size = sizeof(IndexChunk) + (capacity - 1) * sizeof(IndexEntry);
  auto* chunk = static_cast<IndexChunk*>(Allocate(size, true));
  if (chunk == nullptr) return MbSetError(ERR_NO_MEMORY), nullptr;
  chunk->capacity = capacity;
  IndexCacheHints& hints = cache.hints;
  if (hints.lastChunk == nullptr) {
    ListInsert(&cache.chunks, &chunk->link, 0);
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
int32_t FreeIndexChunk(IndexCache& cache, IndexChunk* chunk) {
  ListNode* node = &chunk->link;
  bool linked = node->prev != nullptr ? node->prev->next == node : cache.chunks == node;
  if (!linked) return 0;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    cache.chunks = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  if (cache.hints.lastChunk == chunk) cache.hints.lastChunk = PrevChunk(chunk);
  Release(chunk);
  return 1;
}

void IndexCacheFree(IndexCache& cache) {
  while (cache.chunks != nullptr) {
    ListNode* node = cache.chunks;
    cache.chunks = node->next;
    Release(node);
  }
  DropDirectory(cache.hints);
  cache.dirtyFirst = 0;
  cache.dirtyLast = 0;
  cache.movedFirst = 0;
  cache.hints = IndexCacheHints{};
}

// Entries read per call while the cache loads: many chunks' worth (a
// multiple of a chunk, so that every block fills whole chunks but the last),
// through a block allocated for the load. Without it, one chunk's worth per
// call, through the stack.
constexpr uint32_t LOAD_ENTRIES = 48 * INDEX_CHUNK_ENTRIES;

int32_t IndexCacheLoad(IndexCache& cache, int32_t file) {
  IndexCacheFree(cache);
  bool ok = true;
  uint32_t left = IndexFileEntryCount(file, &ok);
  if (!ok) return 0;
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
    IndexCacheFree(cache);
    if (code != ERR_NONE) MbSetError(code);
    return 0;
  };
  uint32_t loaded = 0;
  while (left > 0) {
    const uint32_t want = left < room ? left : room;
    const int32_t got = ReadIndexFileBytes(file, loaded, bytes, want);
    if (got < 0) return fail(ERR_NONE);
    if (got != static_cast<int32_t>(want)) return fail(ERR_CANT_READ);  // the file shrank
    for (uint32_t done = 0; done < want;) {
      const uint32_t take = want - done < INDEX_CHUNK_ENTRIES ? want - done : INDEX_CHUNK_ENTRIES;
      IndexChunk* chunk = NewIndexChunk(cache, take);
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
  IndexCacheHints& hints = cache.hints;
  hints.entryCount = loaded;
  hints.hintChunk = AsChunk(cache.chunks);
  hints.hintFirst = 1;
  hints.firstMaybeFree = 1;
  return 1;
}

int32_t IndexCacheFlush(IndexCache& cache, int32_t file) {
  if (!IndexCacheSync(cache, file)) return 0;
  IndexCacheFree(cache);
  return 1;
}

// LocateCached for an entry that may lie outside the hint's chunk: starts
// from whichever of the hint, its neighbours, the directory, the head and
// the tail lies nearest, and moves the hint there.
bool LocateAway(IndexCache& cache, uint32_t n, IndexChunk** chunkOut, uint32_t* slotOut) {
  IndexCacheHints& hints = cache.hints;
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
    } else if (RefreshDirectory(cache)) {
      chunk = hints.directory[FindChunkIndex(hints, n, &first)];
    } else {
      // Without the directory: walk from the nearest of the hint, the head
      // and the tail.
      if (chunk == nullptr) {
        chunk = AsChunk(cache.chunks);
        first = 1;
      }
      if (n < first && n - 1 < first - n) {
        chunk = AsChunk(cache.chunks);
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
inline bool LocateCached(IndexCache& cache, uint32_t n, IndexChunk** chunkOut, uint32_t* slotOut) {
  const IndexCacheHints& hints = cache.hints;
  IndexChunk* chunk = hints.hintChunk;
  if (chunk != nullptr && n <= hints.entryCount && n >= hints.hintFirst &&
      n - hints.hintFirst < chunk->count) {
    *chunkOut = chunk;
    *slotOut = n - hints.hintFirst;
    return true;
  }
  return LocateAway(cache, n, chunkOut, slotOut);
}

int32_t AppendCached(IndexCache& cache, const IndexEntry& entry, uint32_t* n) {
  IndexCacheHints& hints = cache.hints;
  IndexChunk* tail = hints.lastChunk;
  if (tail == nullptr || tail->count >= tail->capacity) {
    tail = NewIndexChunk(cache, INDEX_CHUNK_ENTRIES);
    if (tail == nullptr) return 0;
  }
  tail->entries[tail->count++] = entry;
  uint32_t number = ++hints.entryCount;
  MarkIndexDirty(cache, number, number);
  if (entry.frameOffset == 0) NoteFreeSlot(cache, number);
  if (n != nullptr) *n = number;
  return 1;
}

int32_t AddCached(IndexCache& cache, const IndexEntry& entry, uint32_t* n) {
  IndexCacheHints& hints = cache.hints;
  uint32_t start = hints.firstMaybeFree == 0 ? 1 : hints.firstMaybeFree;
  if (start <= hints.entryCount) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    LocateCached(cache, start, &chunk, &slot);
    uint32_t number = start;
    while (chunk != nullptr) {
      for (; slot < chunk->count; ++slot, ++number) {
        if (chunk->entries[slot].frameOffset != 0) continue;
        chunk->entries[slot] = entry;
        MarkIndexDirty(cache, number, number);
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
  return AppendCached(cache, entry, n);
}

int32_t RemoveCached(IndexCache& cache, int32_t file, uint32_t n, IndexEntry* removed) {
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(cache, n, &chunk, &slot)) return 0;
  if (removed != nullptr) *removed = chunk->entries[slot];
  IndexCacheHints& hints = cache.hints;
  uint32_t total = hints.entryCount;
  MarkIndexMoved(cache, n, total);
  uint32_t first = n - slot;
  uint32_t index = 0;
  const bool tracked = hints.directory != nullptr && !hints.directoryStale;
  if (tracked) index = FindChunkIndex(hints, n, &first);
  if (chunk->count == 1) {
    IndexChunk* prev = PrevChunk(chunk);
    IndexChunk* next = NextChunk(chunk);
    DirectoryRemove(hints, index);
    FreeIndexChunk(cache, chunk);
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
  if (!AppendCached(cache, SPARE_INDEX_ENTRY, nullptr)) {
    if (!CutIndexFile(file, total - 1)) return MbSetError(ERR_CANT_DELETE), 0;
  }
  return 1;
}

}  // namespace

uint32_t IndexEntryCount(IndexCache& cache, int32_t file, bool* ok) {
  if (Cached(cache)) {
    if (ok != nullptr) *ok = true;
    return cache.hints.entryCount;
  }
  return IndexFileEntryCount(file, ok);
}

int32_t GetIndexEntry(IndexCache& cache, int32_t file, uint32_t n, IndexEntry* entry) {
  if (n == 0) return 0;
  if (Cached(cache)) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    if (!LocateCached(cache, n, &chunk, &slot)) return 0;
    *entry = chunk->entries[slot];
    return 1;
  }
  return GetIndexFileEntry(file, n, entry);
}

int32_t SetIndexEntry(IndexCache& cache, int32_t file, uint32_t n, const IndexEntry& entry) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (n == 0) return 0;
  if (Cached(cache)) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    if (!LocateCached(cache, n, &chunk, &slot)) return 0;
    IndexEntry& stored = chunk->entries[slot];
    // An unchanged entry is not marked: the next sync would write it for
    // nothing, and a mark far from the others widens the range it writes.
    if (SameEntry(stored, entry)) return 1;
    MarkIndexDirty(cache, n, n);
    stored = entry;
    if (entry.frameOffset == 0) NoteFreeSlot(cache, n);
    return 1;
  }
  return SetIndexFileEntry(file, n, entry);
}

int32_t WriteIndexEntryThrough(IndexCache& cache, int32_t file, uint32_t n,
                               const IndexEntry& entry) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (n == 0) return 0;
  if (!Cached(cache)) return SetIndexEntry(cache, file, n, entry);
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(cache, n, &chunk, &slot)) return 0;
  chunk->entries[slot] = entry;
  if (entry.frameOffset == 0) NoteFreeSlot(cache, n);
  if (WriteIndexFileEntry(file, n, entry)) return 1;
  MarkIndexDirty(cache, n, n);
  return 0;
}

uint32_t FindUnframedEntry(IndexCache& cache, uint32_t from) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (!Cached(cache) || from == 0) return 0;
  IndexCacheHints& hints = cache.hints;
  const uint32_t hint = hints.firstMaybeFree == 0 ? 1 : hints.firstMaybeFree;
  const uint32_t start = from > hint ? from : hint;
  if (start > hints.entryCount) return 0;
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(cache, start, &chunk, &slot)) return 0;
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

int32_t AddIndexEntry(IndexCache& cache, int32_t file, const IndexEntry& entry, uint32_t* n) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  return Cached(cache) ? AddCached(cache, entry, n) : AddIndexFileEntry(file, entry, n);
}

int32_t AppendIndexEntry(IndexCache& cache, int32_t file, const IndexEntry& entry, uint32_t* n) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  return Cached(cache) ? AppendCached(cache, entry, n) : AppendIndexFileEntry(file, entry, n);
}

int32_t RemoveIndexEntry(IndexCache& cache, int32_t file, uint32_t n, IndexEntry* removed) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (n == 0) return 0;
  return Cached(cache) ? RemoveCached(cache, file, n, removed)
                       : RemoveIndexFileEntry(file, n, removed);
}

int32_t IndexCacheBegin(IndexCache& cache, int32_t file) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (cache.levels == 0 && !IndexCacheLoad(cache, file)) return 0;
  ++cache.levels;
  return 1;
}

void IndexCacheDrop(IndexCache& cache) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  IndexCacheFree(cache);
  cache.levels = 0;
}

void IndexCacheForgetChanges(IndexCache& cache) {
  cache.dirtyFirst = 0;
  cache.dirtyLast = 0;
  cache.movedFirst = 0;
}

// Writes the dirty range chunk by chunk from the chunk that holds its first
// entry (found in O(log chunks)), so that a sync after each message costs
// what that message changed, not a walk over the whole cache. The marks
// are cleared only once everything reached the file: a failed sync leaves
// them for the next one.
int32_t IndexCacheSync(IndexCache& cache, int32_t file) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (!Cached(cache) || cache.dirtyFirst == 0) return 1;
  const uint32_t last =
      cache.dirtyLast < cache.hints.entryCount ? cache.dirtyLast : cache.hints.entryCount;
  uint32_t from = cache.dirtyFirst;
  if (from <= last) {
    IndexChunk* chunk = nullptr;
    uint32_t slot = 0;
    if (!LocateCached(cache, from, &chunk, &slot)) return 0;
    while (chunk != nullptr && from <= last) {
      const uint32_t chunkLast = from - slot + chunk->count - 1;
      const uint32_t to = chunkLast < last ? chunkLast : last;
      const uint32_t span = to - from + 1;
      if (span > 0) {
        const int32_t put = WriteIndexFileEntries(file, from - 1, &chunk->entries[slot], span);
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
  cache.dirtyFirst = 0;
  cache.dirtyLast = 0;
  cache.movedFirst = 0;
  return 1;
}

namespace {

IndexEntry* CachedEntry(IndexCache& cache, uint32_t n) {
  IndexChunk* chunk = nullptr;
  uint32_t slot = 0;
  if (!LocateCached(cache, n, &chunk, &slot)) return nullptr;
  return &chunk->entries[slot];
}

}  // namespace

void ShiftCachedEntries(IndexCache& cache, uint32_t first, uint32_t last, uint32_t by) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (!Cached(cache) || by == 0) return;
  for (uint32_t p = first; p <= last; ++p) {
    IndexEntry* to = CachedEntry(cache, p);
    const IndexEntry* from = CachedEntry(cache, p + by);
    *to = *from;
  }
  for (uint32_t p = last + 1; p <= last + by; ++p) *CachedEntry(cache, p) = SPARE_INDEX_ENTRY;
  MarkIndexMoved(cache, first, last + by);
  NoteFreeSlot(cache, last + 1);
}

bool IndexCacheInvariantsHold(const IndexCache& cache) {
  const IndexCacheHints& hints = cache.hints;
  if (!Cached(cache)) {
    return cache.chunks == nullptr && cache.dirtyFirst == 0 && cache.dirtyLast == 0 &&
           cache.movedFirst == 0 && hints.lastChunk == nullptr && hints.entryCount == 0 &&
           hints.hintChunk == nullptr && hints.hintFirst == 0 && hints.firstMaybeFree == 0 &&
           hints.directory == nullptr && hints.tree == nullptr && hints.chunkCount == 0 &&
           hints.directoryRoom == 0 && !hints.directoryStale;
  }
  // The marks: none, or a range. The last may lie beyond entryCount: a
  // removal that had no memory for its spare slot cut the file instead,
  // and the flush stops at entryCount.
  if ((cache.dirtyFirst == 0) != (cache.dirtyLast == 0) || cache.dirtyFirst > cache.dirtyLast) {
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
  for (const ListNode* node = cache.chunks; node != nullptr; node = node->next) {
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

int32_t IndexCacheEnd(IndexCache& cache, int32_t file) {
  [[maybe_unused]] const CheckedOnReturn checked(cache);
  if (cache.levels <= 0) return MbSetError(ERR_NOT_CACHING), 0;
  if (cache.levels == 1 && !IndexCacheFlush(cache, file)) return 0;
  --cache.levels;
  return 1;
}

}  // namespace msgbase
