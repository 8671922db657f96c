/*
 * Converts the base header between its in-memory struct and its 256 stored bytes, and fills the
 * header of a new area. Encoding and decoding are mirror images over the same BH_ offsets, so a
 * field added or moved must change in both. Neither judges the values it carries.
 */
#include "msgbase/base_header_record.h"

#include <cstring>

#include "msgbase/base/coding.h"
#include "msgbase/frame_header.h"

namespace msgbase {

namespace {

// Keeps the 32 bits and changes only the type: a stored 0xFFFFFFFF decodes to -1, and U32 turns it
// back into the same bytes.
int32_t I32(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t U32(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

// The fields cover offsets 0 to 255 without a gap, so out needs no clearing beforehand.
void EncodeBaseHeader(const BaseHeader& header, uint8_t out[BASE_HEADER_SIZE]) {
  EncodeFixed16(out + BH_LENGTH, header.length);
  EncodeFixed16(out + BH_RESERVED1, header.reserved1);
  EncodeFixed32(out + BH_MSG_COUNT, header.msgCount);
  EncodeFixed32(out + BH_HIGH_MSG, header.highMsg);
  EncodeFixed32(out + BH_SKIP_MSGS, header.skipMsgs);
  EncodeFixed32(out + BH_HIGH_WATER, header.highWater);
  EncodeFixed32(out + BH_NEXT_UID, header.nextUid);
  std::memcpy(out + BH_BASE_NAME, header.baseName, sizeof header.baseName);
  EncodeFixed32(out + BH_FIRST_FRAME, U32(header.firstFrame));
  EncodeFixed32(out + BH_LAST_FRAME, U32(header.lastFrame));
  EncodeFixed32(out + BH_FIRST_FREE_FRAME, U32(header.firstFreeFrame));
  EncodeFixed32(out + BH_LAST_FREE_FRAME, U32(header.lastFreeFrame));
  EncodeFixed32(out + BH_END_FRAME, U32(header.endFrame));
  EncodeFixed32(out + BH_MAX_MSGS, header.maxMsgs);
  EncodeFixed16(out + BH_KEEP_DAYS, header.keepDays);
  EncodeFixed16(out + BH_FRAME_HEADER_SIZE, header.frameHeaderSize);
  // Reserved bytes are carried through, so rewriting a header that was read keeps whatever they
  // held.
  std::memcpy(out + BH_RESERVED2, header.reserved2, sizeof header.reserved2);
}

// Overwrites every field, so header may be uninitialised; in must hold all 256 bytes.
void DecodeBaseHeader(const uint8_t in[BASE_HEADER_SIZE], BaseHeader* header) {
  header->length = DecodeFixed16(in + BH_LENGTH);
  header->reserved1 = DecodeFixed16(in + BH_RESERVED1);
  header->msgCount = DecodeFixed32(in + BH_MSG_COUNT);
  header->highMsg = DecodeFixed32(in + BH_HIGH_MSG);
  header->skipMsgs = DecodeFixed32(in + BH_SKIP_MSGS);
  header->highWater = DecodeFixed32(in + BH_HIGH_WATER);
  header->nextUid = DecodeFixed32(in + BH_NEXT_UID);
  std::memcpy(header->baseName, in + BH_BASE_NAME, sizeof header->baseName);
  header->firstFrame = I32(DecodeFixed32(in + BH_FIRST_FRAME));
  header->lastFrame = I32(DecodeFixed32(in + BH_LAST_FRAME));
  header->firstFreeFrame = I32(DecodeFixed32(in + BH_FIRST_FREE_FRAME));
  header->lastFreeFrame = I32(DecodeFixed32(in + BH_LAST_FREE_FRAME));
  header->endFrame = I32(DecodeFixed32(in + BH_END_FRAME));
  header->maxMsgs = DecodeFixed32(in + BH_MAX_MSGS);
  header->keepDays = DecodeFixed16(in + BH_KEEP_DAYS);
  header->frameHeaderSize = DecodeFixed16(in + BH_FRAME_HEADER_SIZE);
  std::memcpy(header->reserved2, in + BH_RESERVED2, sizeof header->reserved2);
}

void InitBaseHeader(BaseHeader* header) {
  // Must come first: it leaves the four frame links at 0, meaning none, and the counts and
  // reserved bytes at zero.
  std::memset(header, 0, sizeof *header);
  header->length = BASE_HEADER_SIZE;
  header->nextUid = 1;
  // With no frames yet, the end lies right behind the header, at 256, where the first frame will
  // go.
  header->endFrame = BASE_HEADER_SIZE;
  header->frameHeaderSize = FRAME_HEADER_SIZE;
}

}  // namespace msgbase
