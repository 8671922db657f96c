// The index file: one 12-byte entry per message, in message-number order,
// with no header. Entry n (from 1) lies at byte (n - 1) * 12.
//
// (doc/format.md describes the three files as a whole.)
// Stored layout of an entry (little-endian):
//   0 frameOffset u32 (0 = spare slot, or a message whose frame is being
//     written) | 4 uid u32 | 8 toHash u32 (NameHash of toName, bit 31 for
//     ATTR_RECEIVED; 0xFFFFFFFF while the message is being written)
//
// While the area holds the index cache, every routine works on an in-memory
// copy kept in chunks of entries; the changed range is written back when
// the cache is left.
#ifndef MSGBASE_INDEX_H_
#define MSGBASE_INDEX_H_

#include <cstdint>

#include "msgbase/base/list.h"
#include "msgbase/msgbase.h"

struct AreaHandle;

namespace msgbase {

constexpr uint32_t INDEX_ENTRY_SIZE = 12;
// Byte offsets of the stored fields (the layout above).
enum : uint32_t { IE_FRAME_OFFSET = 0, IE_UID = 4, IE_TO_HASH = 8 };
constexpr uint32_t INDEX_CHUNK_ENTRIES = 85;
constexpr uint32_t INDEX_SCAN_BLOCK = 42;

struct IndexEntry {
  uint32_t frameOffset;
  uint32_t uid;
  uint32_t toHash;
};

constexpr IndexEntry SPARE_INDEX_ENTRY = {0, 0xFFFFFFFF, 0xFFFFFFFF};

constexpr bool IsSpareEntry(const IndexEntry& e) {
  return e.frameOffset == SPARE_INDEX_ENTRY.frameOffset && e.uid == SPARE_INDEX_ENTRY.uid &&
         e.toHash == SPARE_INDEX_ENTRY.toHash;
}

// toHash of an entry whose message header is being written: a new message
// before its first write, and an existing one while a header write that
// changes its hash is under way (the entry goes to the file with it first,
// so that an interrupted write is told from a stale hash). A received
// message whose name hashes to 0x7FFFFFFF has this hash too; its entry then
// merely looks like one being written.
constexpr uint32_t TO_HASH_BEING_WRITTEN = 0xFFFFFFFF;

// The entry of a message whose frame is being written: no frame yet, its
// uid, toHash TO_HASH_BEING_WRITTEN.
constexpr IndexEntry ReservedIndexEntry(uint32_t uid) { return {0, uid, TO_HASH_BEING_WRITTEN}; }

// The toHash of a message header: NameHash of toName (up to its NUL, never
// past the field's width), with bit 31 set for ATTR_RECEIVED.
uint32_t HeaderToHash(const MessageHeader& header);

// One block of consecutive entries of the index cache; allocated as one
// zero-filled block with room for capacity entries.
struct IndexChunk {
  ListNode link;
  uint32_t capacity;
  uint32_t count;
  IndexEntry entries[1];
};

// Bookkeeping that keeps the cache's lookups cheap; part of AreaHandle.
// Owned by index.cpp; nothing else reads it. All zero while not cached.
struct IndexCacheHints {
  IndexChunk* lastChunk;    // tail of indexChunks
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

// Number of entries (spare slots included). *ok (optional) receives false
// when the index file's length cannot be obtained.
uint32_t IndexEntryCount(AreaHandle* area, bool* ok = nullptr);

// Copy / overwrite entry n. n = 0 fails without setting a code.
int32_t GetIndexEntry(AreaHandle* area, uint32_t n, IndexEntry* entry);
int32_t SetIndexEntry(AreaHandle* area, uint32_t n, const IndexEntry& entry);

// Sets entry n and writes it to the file at once, cached or not: for an
// entry that must reach the file before the write that follows it. On
// failure the file may hold either entry; a cached one is left marked, so
// that the next sync writes what the cache holds.
int32_t WriteIndexEntryThrough(AreaHandle* area, uint32_t n, const IndexEntry& entry);
// The number of the first cached entry at or after from whose frameOffset is
// 0 (a spare slot, or a message whose frame is being written), or 0 when
// there is none or the index is not cached.
uint32_t FindUnframedEntry(AreaHandle* area, uint32_t from);

// Stores into the first slot whose frameOffset is 0, else appends.
int32_t AddIndexEntry(AreaHandle* area, const IndexEntry& entry, uint32_t* n);
// Stores after the last entry.
int32_t AppendIndexEntry(AreaHandle* area, const IndexEntry& entry, uint32_t* n);
// Deletes entry n; the rest move down and the last slot becomes spare.
int32_t RemoveIndexEntry(AreaHandle* area, uint32_t n, IndexEntry* removed);

// Enter / leave the index cache (load on first entry, write back and drop
// on last exit).
int32_t IndexCacheBegin(AreaHandle* area);
int32_t IndexCacheEnd(AreaHandle* area);

// Writes the entries changed since the last sync (or the load) to the file
// and keeps the cache; 1 at once when the index is not cached. Run before
// the base header is written, so that the file never holds a base header
// that counts entries the index file lacks.
int32_t IndexCacheSync(AreaHandle* area);

// Clears the marks of the entries changed since the last sync, so that
// those changes stay in memory and are never written: for a read-only
// handle, whose cache may hold entries put right in memory alone.
void IndexCacheForgetChanges(AreaHandle* area);

// The frame of a message's index entry, for RealignIndexAfterTrim: the one
// it names, or for an entry that names none (a message under replacement)
// the frame after previous (the frame of the entry before it; 0 for the
// first entry: then firstFrame); 0 when that frame does not hold the
// entry's message.
using EntryFrameFn = int32_t (*)(AreaHandle* area, const IndexEntry& entry, int32_t previous);

// Puts the cached index right after a trim of the run behind the first skip
// messages that was stopped between its base header (count messages, the
// chain starting at firstFrame) and the write-back of its index: the run's
// k entries are still there, or the write-back got part-way, the entries
// it shifted down being followed by the old ones. k is the number of
// entries beyond count that are not spare slots, some of which hold uids
// below nextUid (else they are an interrupted creation's). The entries are
// shifted into place and the k beyond count become spare, but only when
// the result is what a trim leaves: ids that grow and lie below nextUid,
// behind the k entries only spare slots and entries of ids not given out,
// a frame for each moved entry by frameOf (when not null; entries of no
// frame take theirs from the entry before them), and without skip a first
// entry that names firstFrame (or no frame); otherwise nothing changes.
// What decides does not change when the repair of a stopped replacement,
// which runs later, names the frame of an entry that names none.
// *runStart (optional) receives the run's first entry when the write-back
// had not reached it, else zeros. True when the index was put right.
// Costs O(entries) (and a frame read per moved entry or entry of no frame)
// once such entries are found, O(1) otherwise.
// Only the cache changes (and is marked to write): a read-only handle
// realigns its cache this way and forgets the marks (TakeReadView in
// area.cpp).
bool RealignIndexAfterTrim(AreaHandle* area, uint32_t count, uint32_t nextUid, int32_t firstFrame,
                           uint32_t skip = 0, IndexEntry* runStart = nullptr,
                           EntryFrameFn frameOf = nullptr);

// Drops the cache without writing it back (indexCacheCount becomes 0): for
// a close that could not write it.
void IndexCacheDrop(AreaHandle* area);

// Whether the cache's bookkeeping is as the top of index.cpp states it:
// the chunks' links, counts and sum, the tail, the hint, no frameOffset 0
// below firstMaybeFree, the dirty marks, and the directory and tree when
// they are in use; all of it zero when the index is not cached. Costs
// O(chunks log chunks + firstMaybeFree). The index routines assert it in
// builds without NDEBUG; tests call it after their operations.
bool IndexCacheInvariantsHold(const AreaHandle* area);

// 31-bit hash of a name; length 0xFFFFFFFF = up to the terminating NUL.
uint32_t NameHash(const void* bytes, uint32_t length);

void EncodeIndexEntry(const IndexEntry& entry, uint8_t out[INDEX_ENTRY_SIZE]);
void DecodeIndexEntry(const uint8_t in[INDEX_ENTRY_SIZE], IndexEntry* entry);

}  // namespace msgbase

#endif  // MSGBASE_INDEX_H_
