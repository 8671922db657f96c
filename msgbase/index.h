// The index of an area: while the handle holds a cache level, every routine
// works on an in-memory copy kept in chunks of entries (the changed range
// is written back when the cache is left, or by a sync); otherwise on the
// index file itself (index_entry.h).
#ifndef MSGBASE_INDEX_H_
#define MSGBASE_INDEX_H_

#include <cstdint>

#include "msgbase/base/list.h"
#include "msgbase/index_entry.h"

namespace msgbase {

constexpr uint32_t INDEX_CHUNK_ENTRIES = 85;

// One block of consecutive entries of the index cache; allocated as one
// zero-filled block with room for capacity entries.
struct IndexChunk {
  ListNode link;
  uint32_t capacity;
  uint32_t count;
  IndexEntry entries[1];
};

// Bookkeeping that keeps the cache's lookups cheap; part of IndexCache.
// Owned by index.cpp; nothing else reads it. All zero while not cached.
struct IndexCacheHints {
  IndexChunk* lastChunk;    // tail of chunks
  uint32_t entryCount;      // sum of count over all chunks
  IndexChunk* hintChunk;    // chunk of the entry located last
  uint32_t hintFirst;       // number of hintChunk's first entry
  uint32_t firstMaybeFree;  // no slot below this number has frameOffset 0
  // Directory of the chunks in list order, with a Fenwick tree over the
  // counts of all but the last (whose count changes with every append), so
  // that any entry is found in O(log chunks). Null when it could not be
  // allocated: lookups then walk the list from the nearest known chunk.
  IndexChunk** directory;
  uint32_t* tree;          // tree[1 .. chunkCount - 1]
  uint32_t chunkCount;     // chunks in the list (and in directory)
  uint32_t directoryRoom;  // slots of directory and tree
  // Set when a chunk other than the tail was released: directory and tree
  // no longer describe the list and are rebuilt when a lookup needs them,
  // so that a run of releases (a trim) costs O(chunks) once, not each time.
  bool directoryStale;
};

// The index cache of an area handle: its entries in memory while a cache
// level is held, and what changed since the load or the last sync. Every
// field is worked by the routines below, which take it with the index
// file's descriptor; others only read levels (whether the index is cached)
// and movedFirst (whether a write-back must come first, SyncIndexBefore).
// All zero while not cached.
struct IndexCache {
  int32_t levels;       // cache levels held; 0 = index not in memory
  ListNode* chunks;     // IndexChunk list
  uint32_t dirtyFirst;  // lowest changed entry number (0 = none)
  uint32_t dirtyLast;   // highest changed entry number (0 = none)
  // Lowest entry number whose slot the cache moved since the last sync (a
  // removal shifts every entry behind it down), 0 = none: until the sync,
  // the file's slots from there on are not the cache's.
  uint32_t movedFirst;
  IndexCacheHints hints;
};

// The routines take the cache and the descriptor of the index file; while
// the cache holds no level they work on the file.

// Number of entries (spare slots included). *ok (optional) receives false
// when the index file's length cannot be obtained.
uint32_t IndexEntryCount(IndexCache& cache, int32_t file, bool* ok = nullptr);

// Copy / overwrite entry n. n = 0 fails without setting a code.
int32_t GetIndexEntry(IndexCache& cache, int32_t file, uint32_t n, IndexEntry* entry);
int32_t SetIndexEntry(IndexCache& cache, int32_t file, uint32_t n, const IndexEntry& entry);

// Sets entry n and writes it to the file at once, cached or not: for an
// entry that must reach the file before the write that follows it. On
// failure the file may hold either entry; a cached one is left marked, so
// that the next sync writes what the cache holds.
int32_t WriteIndexEntryThrough(IndexCache& cache, int32_t file, uint32_t n,
                               const IndexEntry& entry);
// The number of the first cached entry at or after from whose frameOffset is
// 0 (a spare slot, or a message whose frame is being written), or 0 when
// there is none or the index is not cached.
uint32_t FindUnframedEntry(IndexCache& cache, uint32_t from);

// Stores into the first slot whose frameOffset is 0, else appends.
int32_t AddIndexEntry(IndexCache& cache, int32_t file, const IndexEntry& entry, uint32_t* n);
// Stores after the last entry.
int32_t AppendIndexEntry(IndexCache& cache, int32_t file, const IndexEntry& entry, uint32_t* n);
// Deletes entry n; the rest move down and the last slot becomes spare.
int32_t RemoveIndexEntry(IndexCache& cache, int32_t file, uint32_t n, IndexEntry* removed);

// Enter / leave the index cache (load on first entry, write back and drop
// on last exit).
int32_t IndexCacheBegin(IndexCache& cache, int32_t file);
int32_t IndexCacheEnd(IndexCache& cache, int32_t file);

// Writes the entries changed since the last sync (or the load) to the file
// and keeps the cache; 1 at once when the index is not cached. Run before
// the base header is written, so that the file never holds a base header
// that counts entries the index file lacks.
int32_t IndexCacheSync(IndexCache& cache, int32_t file);

// Clears the marks of the entries changed since the last sync, so that
// those changes stay in memory and are never written: for a read-only
// handle, whose cache may hold entries put right in memory alone.
void IndexCacheForgetChanges(IndexCache& cache);

// Moves the cached entries first + by .. last + by down to first .. last
// and makes the by slots behind last spare, marking first .. last + by
// changed and their slots moved (the end of an index realigned after a
// stopped trim); the cache holds entries up to last + by. Nothing happens
// when the index is not cached.
void ShiftCachedEntries(IndexCache& cache, uint32_t first, uint32_t last, uint32_t by);

// Drops the cache without writing it back (levels becomes 0): for
// a close that could not write it.
void IndexCacheDrop(IndexCache& cache);

// Whether the cache's bookkeeping is as the top of index.cpp states it:
// the chunks' links, counts and sum, the tail, the hint, no frameOffset 0
// below firstMaybeFree, the dirty marks, and the directory and tree when
// they are in use; all of it zero when the index is not cached. Costs
// O(chunks log chunks + firstMaybeFree). The index routines assert it in
// builds without NDEBUG; tests call it after their operations.
bool IndexCacheInvariantsHold(const IndexCache& cache);

}  // namespace msgbase

#endif  // MSGBASE_INDEX_H_
