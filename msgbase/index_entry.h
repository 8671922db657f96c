// The index file: one 12-byte entry per message, in message-number order,
// with no header. Entry n (from 1) lies at byte (n - 1) * 12.
//
// (doc/format.md describes the three files as a whole.)
// Stored layout of an entry (little-endian):
//   0 frameOffset u32 (0 = spare slot, or a message whose frame is being
//     written) | 4 uid u32 | 8 toHash u32 (NameHash of toName, bit 31 for
//     ATTR_RECEIVED; 0xFFFFFFFF while the message is being written)
#ifndef MSGBASE_INDEX_ENTRY_H_
#define MSGBASE_INDEX_ENTRY_H_

#include <cstdint>

#include "msgbase/base/coding.h"

namespace msgbase {

constexpr uint32_t INDEX_ENTRY_SIZE = 12;
// Byte offsets of the stored fields (the layout above).
enum : uint32_t { IE_FRAME_OFFSET = 0, IE_UID = 4, IE_TO_HASH = 8 };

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

inline void EncodeIndexEntry(const IndexEntry& entry, uint8_t out[INDEX_ENTRY_SIZE]) {
  EncodeFixed32(out + IE_FRAME_OFFSET, entry.frameOffset);
  EncodeFixed32(out + IE_UID, entry.uid);
  EncodeFixed32(out + IE_TO_HASH, entry.toHash);
}

inline void DecodeIndexEntry(const uint8_t in[INDEX_ENTRY_SIZE], IndexEntry* entry) {
  entry->frameOffset = DecodeFixed32(in + IE_FRAME_OFFSET);
  entry->uid = DecodeFixed32(in + IE_UID);
  entry->toHash = DecodeFixed32(in + IE_TO_HASH);
}

// The routines below work on the index file alone, through the file layer;
// a failed call keeps the file layer's code.

// Number of whole entries in the file (spare slots included). *ok
// (optional) receives false when the file's length cannot be obtained.
uint32_t IndexFileEntryCount(int32_t file, bool* ok = nullptr);

// Entry n (from 1) of the file: ERR_NOT_FOUND beyond its end; n = 0 is
// the caller's to refuse.
int32_t GetIndexFileEntry(int32_t file, uint32_t n, IndexEntry* entry);
int32_t SetIndexFileEntry(int32_t file, uint32_t n, const IndexEntry& entry);

// Stores into the first slot whose frameOffset is 0, else appends; the
// file is scanned INDEX_SCAN_BLOCK entries at a time.
constexpr uint32_t INDEX_SCAN_BLOCK = 42;
int32_t AddIndexFileEntry(int32_t file, const IndexEntry& entry, uint32_t* n);
// Stores after the last entry.
int32_t AppendIndexFileEntry(int32_t file, const IndexEntry& entry, uint32_t* n);
// Moves entries n + 1 .. count down one slot, a block at a time through one
// fixed buffer, and writes the spare into the last slot.
int32_t RemoveIndexFileEntry(int32_t file, uint32_t n, IndexEntry* removed);

// Raw transfers of whole entries from entry number first + 1 on (first
// from 0). The result is the number of whole entries moved, or -1 when the
// file layer fails (its code stays set).
int32_t ReadIndexFileBytes(int32_t file, uint32_t first, uint8_t* bytes, uint32_t count);
int32_t WriteIndexFileEntries(int32_t file, uint32_t first, const IndexEntry* entries,
                              uint32_t count);
// Writes entry n (from 1) without looking at the file's length; ERR_CANT_WRITE
// for a short write.
int32_t WriteIndexFileEntry(int32_t file, uint32_t n, const IndexEntry& entry);
// Cuts the file to count entries; 0 on failure, which the caller names.
int32_t CutIndexFile(int32_t file, uint32_t count);

}  // namespace msgbase

#endif  // MSGBASE_INDEX_ENTRY_H_
