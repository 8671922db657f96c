// Packing a JAM area (MbJamPackArea) and its journal: a file beside the
// area, named by its base path and ".JPK", that holds the packed images of
// the header file, the text file and the index and a record of the state
// they were made from. It exists only while a pack is under way or was
// stopped; while its header is whole, the area is being rewritten, and no
// session but a pack's may take the lock (ERR_PACK_PENDING).
//
// (doc/jam-format.md describes the files as a whole.)
// Stored layout (little-endian):
//   0 magic u32 (JAM_JOURNAL_MAGIC, "JPK1") | 4 headerSize u32 (72)
//   8 oldHeaderSize | 12 oldTextSize | 16 oldIndexSize (u32: the files'
//     sizes before)
//   20 newHeaderSize | 24 newTextSize | 28 newIndexSize (u32: the images')
//   32 oldAreaHash u64 (the area header, .JHR's first 1024 bytes, before)
//   40 oldIndexHash u64 (the whole index before)
//   48 imageHash u64 (the images: all bytes after the header)
//   56 messages u32 | 60 oldBaseMsgNum u32 (the area's before)
//   64 headerHash u64 (bytes 0 ... 63)
//   72 the images: .JHR (newHeaderSize bytes), .JDT, .JDX
// Every hash is 64-bit FNV-1a. The header is written after the images have
// reached the disk: a journal whose header is missing, torn or fails its
// hash was never committed, and the area beside it is as it was.
#ifndef MSGBASE_JAM_JAM_PACK_H_
#define MSGBASE_JAM_JAM_PACK_H_

#include <cstddef>
#include <cstdint>

#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_area.h"

namespace msgbase {

constexpr uint32_t JAM_JOURNAL_MAGIC = 0x314B504A;  // "JPK1"
constexpr uint32_t JAM_JOURNAL_HEADER_SIZE = 72;
constexpr char JAM_JOURNAL_SUFFIX[] = ".JPK";

struct JamJournalHeader {
  uint32_t oldSize[3];  // .JHR, .JDT, .JDX
  uint32_t newSize[3];
  uint64_t oldAreaHash;
  uint64_t oldIndexHash;
  uint64_t imageHash;
  uint32_t messages;
  uint32_t oldBaseMsgNum;
};

// Byte offsets of the stored fields (the layout above).
enum : uint32_t {
  JJ_MAGIC = 0,
  JJ_HEADER_SIZE = 4,
  JJ_OLD_SIZES = 8,
  JJ_NEW_SIZES = 20,
  JJ_OLD_AREA_HASH = 32,
  JJ_OLD_INDEX_HASH = 40,
  JJ_IMAGE_HASH = 48,
  JJ_MESSAGES = 56,
  JJ_OLD_BASE_MSG_NUM = 60,
  JJ_HEADER_HASH = 64
};
static_assert(JJ_HEADER_HASH + 8 == JAM_JOURNAL_HEADER_SIZE);

void EncodeJamJournalHeader(const JamJournalHeader& header, uint8_t out[JAM_JOURNAL_HEADER_SIZE]);
// false when the bytes are no committed journal header (magic, size, hash).
bool DecodeJamJournalHeader(const uint8_t in[JAM_JOURNAL_HEADER_SIZE], JamJournalHeader* header);

// The journal's file name: the area's base path and JAM_JOURNAL_SUFFIX.
void JamJournalName(const JamArea* area, char out[JAM_MAX_FILE_NAME + 1]);

// Whether a committed journal lies beside the area: 1 yes, 0 no (none, or
// one whose header was never written whole), -1 when that cannot be told
// (its code is set). *present (optional) receives whether a journal file
// is there at all, committed or not.
int32_t JamPackJournalPending(const JamArea* area, bool* present = nullptr);

// Bytes moved per read or write of a walk over a whole file.
constexpr uint32_t JAM_TRANSFER_BLOCK = 1u << 20;

// A block of bytes from the allocator, given back at the end of its scope.
class JamBlock {
 public:
  explicit JamBlock(size_t size) : bytes_(static_cast<uint8_t*>(Allocate(size, false))) {}
  ~JamBlock() { Release(bytes_); }
  JamBlock(const JamBlock&) = delete;
  JamBlock& operator=(const JamBlock&) = delete;
  uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

// Reads a file through a block of JAM_TRANSFER_BLOCK bytes, filled from the offset asked
// for onwards: a walk in file order reads the file once.
class JamBlockReader {
 public:
  explicit JamBlockReader(int32_t fd) : fd_(fd), block_(JAM_TRANSFER_BLOCK) {}
  // The count bytes at offset (count <= JAM_TRANSFER_BLOCK), valid until the next call;
  // null with a code, ERR_INVALID_DATA when the file ends before them.
  const uint8_t* Get(uint32_t offset, uint32_t count) {
    if (block_.get() == nullptr) return MbSetError(ERR_NO_MEMORY), nullptr;
    if (offset >= start_ && uint64_t{offset} + count <= uint64_t{start_} + filled_) {
      return block_.get() + (offset - start_);
    }
    uint32_t got = 0;
    filled_ = 0;
    if (!FileReadAt(fd_, static_cast<int32_t>(offset), block_.get(), JAM_TRANSFER_BLOCK, &got))
      return nullptr;
    start_ = offset;
    filled_ = got;
    if (got < count) return MbSetError(ERR_INVALID_DATA), nullptr;
    return block_.get();
  }

 private:
  int32_t fd_;
  JamBlock block_;
  uint32_t start_ = 0;
  uint32_t filled_ = 0;
};

}  // namespace msgbase

#endif  // MSGBASE_JAM_JAM_PACK_H_
