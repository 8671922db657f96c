// Packing an area (MbPackArea) and the buffered transfers that walk a data
// file of a million messages without a system call per frame.
#ifndef MSGBASE_PACK_H_
#define MSGBASE_PACK_H_

#include <cstdint>

#include "msgbase/frame.h"
#include "msgbase/msgbase.h"

struct AreaHandle;

namespace msgbase {

// Bytes moved per read or write of the buffered transfers.
constexpr uint32_t TRANSFER_BLOCK = 1u << 20;

// Reads a file through a buffer of TRANSFER_BLOCK bytes: a range inside
// the buffer costs no system call. The buffer is filled from the offset
// asked for onwards, so a walk through frames that lie in file order reads
// the file once, block by block.
class BlockReader {
 public:
  explicit BlockReader(int32_t fd) : fd_(fd) {}
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The count bytes at offset (count <= TRANSFER_BLOCK), valid until the
  // next call; null with a code when they cannot be read, ERR_INVALID_DATA
  // when the file ends before them.
  const uint8_t* Get(int32_t offset, uint32_t count);

 private:
  int32_t fd_;
  uint8_t* block_ = nullptr;
  int64_t start_ = 0;
  uint32_t filled_ = 0;
};

// Reads the frame header at offset through reader and checks it as
// ReadFrameHeader does (bounds, magic, links).
int32_t ReadFrameHeaderThrough(AreaHandle* area, BlockReader& reader, FrameHeader* frame,
                               int32_t offset);

}  // namespace msgbase

#endif  // MSGBASE_PACK_H_
