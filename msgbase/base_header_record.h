// The 256-byte base header at offset 0 of the data file, and the levels of
// the locks that guard an area handle's image of it (the routines that read,
// write and lock are in base_header.h).
//
// (doc/format.md describes the three files as a whole.)
// Stored layout (little-endian):
//   0 length u16 (>= 256; frames start at or after it) | 2 reserved u16
//   4 msgCount u32 | 8 highMsg u32 (== msgCount) | 12 skipMsgs u32
//   16 highWater u32 | 20 nextUid u32 | 24 baseName[80]
//   104 firstFrame | 108 lastFrame | 112 firstFreeFrame | 116 lastFreeFrame
//   120 endFrame (all five i32 offsets, 0 = none) | 124 maxMsgs u32
//   128 keepDays u16 | 130 frameHeaderSize u16 | 132 reserved[124]
#ifndef MSGBASE_BASE_HEADER_RECORD_H_
#define MSGBASE_BASE_HEADER_RECORD_H_

#include <cstdint>

namespace msgbase {

constexpr uint32_t BASE_HEADER_SIZE = 256;

struct BaseHeader {
  uint16_t length;
  uint16_t reserved1;
  uint32_t msgCount;
  uint32_t highMsg;
  uint32_t skipMsgs;
  uint32_t highWater;
  uint32_t nextUid;
  uint8_t baseName[80];
  int32_t firstFrame;
  int32_t lastFrame;
  int32_t firstFreeFrame;
  int32_t lastFreeFrame;
  int32_t endFrame;
  uint32_t maxMsgs;
  uint16_t keepDays;
  uint16_t frameHeaderSize;
  uint8_t reserved2[124];
};

// Byte offsets of the stored fields (the layout above).
enum : uint32_t {
  BH_LENGTH = 0,
  BH_RESERVED1 = 2,
  BH_MSG_COUNT = 4,
  BH_HIGH_MSG = 8,
  BH_SKIP_MSGS = 12,
  BH_HIGH_WATER = 16,
  BH_NEXT_UID = 20,
  BH_BASE_NAME = 24,
  BH_FIRST_FRAME = 104,
  BH_LAST_FRAME = 108,
  BH_FIRST_FREE_FRAME = 112,
  BH_LAST_FREE_FRAME = 116,
  BH_END_FRAME = 120,
  BH_MAX_MSGS = 124,
  BH_KEEP_DAYS = 128,
  BH_FRAME_HEADER_SIZE = 130,
  BH_RESERVED2 = 132
};
static_assert(BH_BASE_NAME + sizeof(BaseHeader::baseName) == BH_FIRST_FRAME);
static_assert(BH_RESERVED2 + sizeof(BaseHeader::reserved2) == BASE_HEADER_SIZE);
static_assert(sizeof(BaseHeader) == BASE_HEADER_SIZE);

void EncodeBaseHeader(const BaseHeader& header, uint8_t out[BASE_HEADER_SIZE]);
void DecodeBaseHeader(const uint8_t in[BASE_HEADER_SIZE], BaseHeader* header);

// Fills a header for a new, empty area.
void InitBaseHeader(BaseHeader* header);

// The lock levels one area handle holds, counted by LockArea and
// LockBaseHeader (base_header.h) and by MbCacheArea (area.cpp). Each
// base-header level and each cache level holds one area-lock level; the
// file lock is held exactly while areaLevels > 0.
struct AreaLocks {
  int32_t cacheLevels;   // MbCacheArea levels
  int32_t areaLevels;    // area-lock levels
  int32_t headerLevels;  // base-header lock levels
};

}  // namespace msgbase

#endif  // MSGBASE_BASE_HEADER_RECORD_H_
