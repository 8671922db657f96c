// The journal of a pack: a file beside the area, named by its base path
// and ".SQJ", that holds the packed image of the area's data and index
// files and a record of the exact state they were made from. It exists
// only while a pack (pack.cpp) is under way or was stopped; while its
// header is whole, the area is being rewritten, and nothing but a pack may
// work on it (LockArea refuses, with ERR_PACK_PENDING).
//
// (doc/format.md describes the files as a whole.)
// Stored layout (little-endian):
//   0 magic u32 (JOURNAL_MAGIC, "SQJ1") | 4 headerSize u32 (64)
//   8 oldDataSize u32 | 12 oldIndexSize u32 (the files' sizes before)
//   16 oldHeaderHash u64 (the data file's first `length` bytes before)
//   24 oldIndexHash u64 (the whole index file before)
//   32 newDataSize u32 | 36 newIndexSize u32 (the image's sizes)
//   40 imageHash u64 (the image: all bytes after the header)
//   48 messages u32 | 52 reserved u32 (0)
//   56 headerHash u64 (bytes 0 ... 55)
//   64 the image: the new data file (newDataSize bytes), then the new index
//      file (newIndexSize bytes)
// Every hash is 64-bit FNV-1a. The header is written after the image has
// reached the disk: a journal whose header is missing, torn or fails its
// hash was never committed, and the area beside it is as it was.
#ifndef MSGBASE_PACK_JOURNAL_H_
#define MSGBASE_PACK_JOURNAL_H_

#include <cstddef>
#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"

namespace msgbase {

constexpr uint32_t JOURNAL_MAGIC = 0x314A5153;  // "SQJ1"
constexpr uint32_t JOURNAL_HEADER_SIZE = 64;
constexpr char JOURNAL_SUFFIX[] = ".SQJ";

struct JournalHeader {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t oldDataSize;
  uint32_t oldIndexSize;
  uint64_t oldHeaderHash;
  uint64_t oldIndexHash;
  uint32_t newDataSize;
  uint32_t newIndexSize;
  uint64_t imageHash;
  uint32_t messages;
  uint32_t reserved;
  uint64_t headerHash;
};

// Byte offsets of the stored fields (the layout above).
enum : uint32_t {
  JH_MAGIC = 0,
  JH_HEADER_SIZE = 4,
  JH_OLD_DATA_SIZE = 8,
  JH_OLD_INDEX_SIZE = 12,
  JH_OLD_HEADER_HASH = 16,
  JH_OLD_INDEX_HASH = 24,
  JH_NEW_DATA_SIZE = 32,
  JH_NEW_INDEX_SIZE = 36,
  JH_IMAGE_HASH = 40,
  JH_MESSAGES = 48,
  JH_RESERVED = 52,
  JH_HEADER_HASH = 56
};
static_assert(JH_HEADER_HASH + sizeof(JournalHeader::headerHash) == JOURNAL_HEADER_SIZE);
static_assert(sizeof(JournalHeader) == JOURNAL_HEADER_SIZE);

// Encodes header, computing its headerHash; decodes and checks one (magic,
// size, hash): false when the bytes are no committed journal header.
void EncodeJournalHeader(JournalHeader* header, uint8_t out[JOURNAL_HEADER_SIZE]);
bool DecodeJournalHeader(const uint8_t in[JOURNAL_HEADER_SIZE], JournalHeader* header);

// The journal's file name: the area's base path and JOURNAL_SUFFIX.
void JournalName(const AreaHandle* area, char* out);

// Whether a committed journal lies beside the area: 1 yes, 0 no (none, or
// one whose header was never written whole), -1 when that cannot be told
// (the lookup, open or read failed; its code is set). *present (optional)
// receives whether a journal file is there at all, committed or not.
int32_t PackJournalPending(const AreaHandle* area, bool* present = nullptr);

}  // namespace msgbase

#endif  // MSGBASE_PACK_JOURNAL_H_
