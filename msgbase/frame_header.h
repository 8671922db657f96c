// The 28-byte frame header record in front of each frame's data, and the
// table of message headers that the frame routines (frame.h) keep in the
// area handle under a cache level.
//
// (doc/format.md describes the three files as a whole.)
// Stored layout of a frame header (little-endian):
//   0 magic u32 (FRAME_MAGIC) | 4 nextFrame | 8 prevFrame (offsets of the
//   same chain, 0 = end) | 12 frameLength u32 (capacity) | 16 msgLength u32
//   (238-byte header + control information + text) | 20 ctrlLength u32
//   24 frameType u16 | 26 reserved u16
#ifndef MSGBASE_FRAME_HEADER_H_
#define MSGBASE_FRAME_HEADER_H_

#include <cstdint>

#include "msgbase/msg_header.h"

namespace msgbase {

constexpr uint32_t FRAME_HEADER_SIZE = 28;
constexpr uint32_t FRAME_MAGIC = 0xAFAE4453;

enum : uint16_t { FT_MESSAGE = 0, FT_FREE = 1, FT_IN_USE = 3 };

struct FrameHeader {
  uint32_t magic;
  int32_t nextFrame;
  int32_t prevFrame;
  uint32_t frameLength;
  uint32_t msgLength;
  uint32_t ctrlLength;
  uint16_t frameType;
  uint16_t reserved;
};

// Byte offsets of the stored fields (the layout above).
enum : uint32_t {
  FH_MAGIC = 0,
  FH_NEXT_FRAME = 4,
  FH_PREV_FRAME = 8,
  FH_FRAME_LENGTH = 12,
  FH_MSG_LENGTH = 16,
  FH_CTRL_LENGTH = 20,
  FH_FRAME_TYPE = 24,
  FH_RESERVED = 26
};
static_assert(FH_RESERVED + sizeof(FrameHeader::reserved) == FRAME_HEADER_SIZE);
static_assert(sizeof(FrameHeader) == FRAME_HEADER_SIZE);

void EncodeFrameHeader(const FrameHeader& frame, uint8_t out[FRAME_HEADER_SIZE]);
void DecodeFrameHeader(const uint8_t in[FRAME_HEADER_SIZE], FrameHeader* frame);

// Message headers rewritten under a cache level and not yet written: the
// rewrites of a link pass, whose markers reach the index file one by one
// but whose headers wait for the outermost cache release, so that the
// whole session pays one sync of the index before them instead of one per
// message. An open-addressing table from frame offset to record (linear
// probing, at most half full), and the records in the order kept; both
// grow by doubling through the allocator hooks. Nothing is kept outside a
// cache level; the memory goes back at the outermost release that writes
// the base header back, or with the area handle.
struct KeptHeader {
  int32_t offset;
  uint8_t bytes[MSG_HEADER_SIZE];
};
struct KeptSlot {
  int32_t offset;  // 0: empty (frames start at or after the base header)
  uint32_t record;
};
struct KeptHeaders {
  KeptHeader* records;
  uint32_t count;
  uint32_t room;
  KeptSlot* slots;
  uint32_t slotMask;  // slot count - 1; a power of two, 0 while none
};

}  // namespace msgbase

#endif  // MSGBASE_FRAME_HEADER_H_
