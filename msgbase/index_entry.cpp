// The index file: whole entries read and written through the file layer.
#include "msgbase/index_entry.h"

#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"

namespace msgbase {

// Three 4-byte fields leave no padding, so an entry takes as much memory as its stored record; the
// byte order is still fixed field by field in EncodeIndexEntry.
static_assert(sizeof(IndexEntry) == INDEX_ENTRY_SIZE);

namespace {

// Byte offset of entry index (from 0) in the file, or -1 when it lies past
// what a 32-bit signed offset can address.
int64_t EntryOffset(uint64_t index) {
  // The product is taken in 64 bits, so it cannot wrap for a 32-bit index. The last index that
  // passes is 178956970, at byte 2147483640; the next one, at 2147483652, gives -1.
  uint64_t offset = index * INDEX_ENTRY_SIZE;
  return offset > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int64_t>(offset);
}

// Raw writes of whole entries; the result is the number of whole entries
// written, or -1 when the file layer fails (its code stays set).
int32_t WriteIndexBytes(int32_t file, uint32_t first, const uint8_t* bytes, uint32_t count) {
  int64_t offset = EntryOffset(first);
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), -1;
  uint32_t written = 0;
  if (!FileWriteAt(file, static_cast<int32_t>(offset), bytes, count * INDEX_ENTRY_SIZE, &written)) {
    return -1;
  }
  // A part of an entry does not count as written: 30 bytes give 2. Callers compare the result with
  // what they asked for to spot a short write.
  return static_cast<int32_t>(written / INDEX_ENTRY_SIZE);
}

// Entries moved per write by the encoding transfer below: as many as a
// chunk of the cache holds (INDEX_CHUNK_ENTRIES, index.h), through a bounce
// buffer on the stack.
constexpr uint32_t TRANSFER_ENTRIES = 85;

}  // namespace

uint32_t IndexFileEntryCount(int32_t file, bool* ok) {
  if (ok != nullptr) *ok = true;
  int32_t length = FileLength(file);
  if (length < 0) {
    if (ok != nullptr) *ok = false;
    return 0;
  }
  // The division drops a partial record at the end: 13 bytes give 1. An empty file and a failed
  // length call both return 0, so a caller needs *ok to tell them apart.
  return static_cast<uint32_t>(length) / INDEX_ENTRY_SIZE;
}

int32_t ReadIndexFileBytes(int32_t file, uint32_t first, uint8_t* bytes, uint32_t count) {
  int64_t offset = EntryOffset(first);
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), -1;
  uint32_t got = 0;
  if (!FileReadAt(file, static_cast<int32_t>(offset), bytes, count * INDEX_ENTRY_SIZE, &got)) {
    return -1;
  }
  return static_cast<int32_t>(got / INDEX_ENTRY_SIZE);
}

int32_t WriteIndexFileEntries(int32_t file, uint32_t first, const IndexEntry* entries,
                              uint32_t count) {
  uint8_t bytes[TRANSFER_ENTRIES * INDEX_ENTRY_SIZE];
  uint32_t done = 0;
  // 200 entries go out as 85, 85 and 30. A short write ends the loop with the number written so
  // far, while a failed one returns -1 even if earlier blocks have already reached the file.
  while (done < count) {
    uint32_t want = count - done < TRANSFER_ENTRIES ? count - done : TRANSFER_ENTRIES;
    for (uint32_t i = 0; i < want; ++i)
      EncodeIndexEntry(entries[done + i], bytes + i * INDEX_ENTRY_SIZE);
    int32_t put = WriteIndexBytes(file, first + done, bytes, want);
    if (put < 0) return -1;
    done += static_cast<uint32_t>(put);
    if (static_cast<uint32_t>(put) < want) break;
  }
  return static_cast<int32_t>(done);
}

int32_t WriteIndexFileEntry(int32_t file, uint32_t n, const IndexEntry& entry) {
  uint8_t bytes[INDEX_ENTRY_SIZE];
  EncodeIndexEntry(entry, bytes);
  const int32_t put = WriteIndexBytes(file, n - 1, bytes, 1);
  if (put == 1) return 1;
  if (put == 0) MbSetError(ERR_CANT_WRITE);
  return 0;
}

int32_t AppendIndexFileEntry(int32_t file, const IndexEntry& entry, uint32_t* n) {
  bool ok = true;
  uint32_t count = IndexFileEntryCount(file, &ok);
  if (!ok) return 0;
  uint8_t bytes[INDEX_ENTRY_SIZE];
  EncodeIndexEntry(entry, bytes);
  // The place comes from the number of whole entries, so a partial record at the end is
  // overwritten: in a file of 25 bytes the new entry starts at byte 24 and becomes number 3.
  if (WriteIndexBytes(file, count, bytes, 1) != 1) return 0;
  if (n != nullptr) *n = count + 1;
  return 1;
}

int32_t AddIndexFileEntry(int32_t file, const IndexEntry& entry, uint32_t* n) {
  uint8_t block[INDEX_SCAN_BLOCK * INDEX_ENTRY_SIZE];
  uint32_t index = 0;
  for (;;) {
    int32_t got = ReadIndexFileBytes(file, index, block, INDEX_SCAN_BLOCK);
    if (got < 0) return 0;
    if (got == 0) break;
    for (int32_t i = 0; i < got; ++i) {
      // Only the first stored field is looked at, so a reserved entry (frameOffset 0 with a uid)
      // matches as well as a spare one.
      if (DecodeFixed32(block + i * INDEX_ENTRY_SIZE) != 0) continue;
      uint32_t slot = index + static_cast<uint32_t>(i);
      uint8_t bytes[INDEX_ENTRY_SIZE];
      EncodeIndexEntry(entry, bytes);
      if (WriteIndexBytes(file, slot, bytes, 1) != 1) return 0;
      if (n != nullptr) *n = slot + 1;
      return 1;
    }
    index += static_cast<uint32_t>(got);
  }
  return AppendIndexFileEntry(file, entry, n);
}

int32_t RemoveIndexFileEntry(int32_t file, uint32_t n, IndexEntry* removed) {
  bool ok = true;
  uint32_t count = IndexFileEntryCount(file, &ok);
  if (!ok) return 0;
  // For n = 0 the subtraction wraps to 0xFFFFFFFF, which is beyond the count too, so one
  // comparison covers both ends.
  if (n - 1 >= count) return MbSetError(ERR_NOT_FOUND), 0;
  uint8_t block[INDEX_SCAN_BLOCK * INDEX_ENTRY_SIZE];
  if (removed != nullptr) {
    if (ReadIndexFileBytes(file, n - 1, block, 1) != 1) return MbSetError(ERR_NOT_FOUND), 0;
    DecodeIndexEntry(block, removed);
  }
  uint32_t index = n - 1;
  for (;;) {
    // Each block is written one entry below where it was read, going upwards, so an entry is read
    // before its slot is overwritten. Removing 5 of 100 moves 6..47, 48..89 and 90..100; index
    // then stands at 99, the last slot, which takes the spare.
    int32_t got = ReadIndexFileBytes(file, index + 1, block, INDEX_SCAN_BLOCK);
    if (got < 0) return 0;
    if (got == 0) break;
    int32_t put = WriteIndexBytes(file, index, block, static_cast<uint32_t>(got));
    if (put != got) {
      if (put >= 0) MbSetError(ERR_CANT_WRITE);
      return 0;
    }
    index += static_cast<uint32_t>(got);
  }
  EncodeIndexEntry(SPARE_INDEX_ENTRY, block);
  const int32_t put = WriteIndexBytes(file, index, block, 1);
  if (put != 1) {
    if (put == 0) MbSetError(ERR_CANT_WRITE);
    return 0;
  }
  return 1;
}

int32_t GetIndexFileEntry(int32_t file, uint32_t n, IndexEntry* entry) {
  bool ok = true;
  uint32_t count = IndexFileEntryCount(file, &ok);
  if (!ok) return 0;
  if (n - 1 >= count) return MbSetError(ERR_NOT_FOUND), 0;
  uint8_t bytes[INDEX_ENTRY_SIZE];
  const int32_t got = ReadIndexFileBytes(file, n - 1, bytes, 1);
  // A failed read keeps the file layer's code; a short one means the file
  // was cut meanwhile.
  if (got != 1) {
    if (got == 0) MbSetError(ERR_NOT_FOUND);
    return 0;
  }
  DecodeIndexEntry(bytes, entry);
  return 1;
}

int32_t SetIndexFileEntry(int32_t file, uint32_t n, const IndexEntry& entry) {
  bool ok = true;
  uint32_t count = IndexFileEntryCount(file, &ok);
  if (!ok) return 0;
  if (n - 1 >= count) return MbSetError(ERR_NOT_FOUND), 0;
  // The check above keeps this from growing the file, since WriteIndexFileEntry itself does not
  // look at the length.
  return WriteIndexFileEntry(file, n, entry);
}

int32_t CutIndexFile(int32_t file, uint32_t count) {
  const int64_t size = EntryOffset(count);
  return size >= 0 && FileSetSize(file, static_cast<int32_t>(size)) ? 1 : 0;
}

}  // namespace msgbase
