// Frames of the data file. Behind the base header the file is a sequence of
// frames, each a 28-byte frame header followed by frameLength bytes of data.
// Every frame is on one of two doubly linked chains whose ends the base
// header keeps: the message chain (message 1, 2, 3, ... in order) and the
// free chain. Frames are never split, merged or given back.
//
// (doc/format.md describes the three files as a whole; frame_header.h the
// 28-byte frame header.)
//
// The frame data starts frameHeaderSize (base header field) bytes after the
// frame's offset: message header, control information, text.
#ifndef MSGBASE_FRAME_H_
#define MSGBASE_FRAME_H_

#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/frame_header.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"

namespace msgbase {

// Reads the frame header at offset and checks, in this order: length <=
// offset < endFrame (ERR_INVALID_PARAM), 28 bytes read (ERR_INVALID_DATA),
// magic, links 0 or in length ... endFrame and not the frame itself
// (ERR_INVALID_FRAME). *frame is filled only on success.
int32_t ReadFrameHeader(AreaHandle* area, FrameHeader* frame, int32_t offset);
// Writes the frame header at offset; the 28 bytes must lie in length ...
// endFrame (ERR_INVALID_PARAM).
int32_t WriteFrameHeader(AreaHandle* area, const FrameHeader& frame, int32_t offset);

// Replace one link of the frame header at offset.
int32_t SetNextLink(AreaHandle* area, int32_t offset, int32_t link);
int32_t SetPrevLink(AreaHandle* area, int32_t offset, int32_t link);

// Chain maintenance; the caller holds the base-header lock. Appending sets
// the frame's type (FT_FREE also clears msgLength and ctrlLength) and its
// links, and writes its header; a failure leaves the chain as it was.
// Unlinking takes the header as last read for offset; both neighbours must
// point back at the frame, else ERR_INVALID_FRAME with nothing written. The
// unlinked frame's own header is not rewritten.
int32_t AppendToMsgChain(AreaHandle* area, FrameHeader* frame, int32_t offset);
int32_t UnlinkFromMsgChain(AreaHandle* area, const FrameHeader& frame, int32_t offset);
int32_t AppendToFreeChain(AreaHandle* area, FrameHeader* frame, int32_t offset);
int32_t UnlinkFromFreeChain(AreaHandle* area, const FrameHeader& frame, int32_t offset);

// Whether a free frame's prevFrame, which names named where expected
// belongs, is the trace of a frame taken off the free chain in front of it
// by a new message that was stopped before it linked this frame back:
// named is still the free frame between expected and this one, or has
// become a message frame since.
bool TakenInFront(AreaHandle* area, int32_t named, int32_t offset, int32_t expected);

// First free frame with frameLength >= size other than the frame at
// exclude (*offset 0 when none fits). ERR_INVALID_FRAME for a free chain
// frame that is not FT_FREE, does not link back, or reaches past endFrame;
// a back link that TakenInFront explains is put right on the way.
int32_t FindFreeFrame(AreaHandle* area, FrameHeader* frame, int32_t* offset, uint32_t size,
                      int32_t exclude = 0);
// Room for a new frame of size data bytes at the end of the data file: the
// old endFrame is the new frame's offset. ERR_DATA_SIZE_LIMIT when endFrame
// would pass 2^31 - 1, ERR_INVALID_SIZE for a frame shorter than its 28-byte
// header; nothing is written then.
int32_t GrowDataFile(AreaHandle* area, int32_t* offset, uint32_t size);
// Takes a free frame (its header as last read) off the free chain.
using TakeFrameFn = int32_t (*)(AreaHandle* area, const FrameHeader& frame, int32_t offset);

// A fitting free frame other than exclude (taken off the free chain by
// take), else a new one at the end with an all-zero header.
int32_t AllocateFrame(AreaHandle* area, FrameHeader* frame, int32_t* offset, uint32_t size,
                      int32_t exclude = 0, TakeFrameFn take = UnlinkFromFreeChain);

// The message header: the first 238 bytes of the frame data, at offset +
// frameHeaderSize. Reading: offset in length ... endFrame - 1; writing: the
// 238 bytes must end at or before endFrame (ERR_INVALID_PARAM).
// The same read may bring aheadRoom of the bytes that follow the header
// (the control information, read with it): the read then goes to ahead,
// room for MSG_HEADER_SIZE + aheadRoom bytes, the header first, and
// *aheadGot says how many bytes came after it (fewer at the end of the
// file).
//
// Both see the headers kept under a cache level (KeptHeaders): a read gets
// the kept bytes of its frame, and a write to a frame whose header is kept
// updates them instead of the file. HEADER_KEEP asks for the header to be
// kept rather than written, under a cache level (else it is written now):
// for a rewrite whose addressee changed, after its index marker was written
// through to the file but not synced. When the table cannot take it, the
// index is synced and the header written at once, as without the cache.
enum HeaderWrite : int32_t { HEADER_WRITE_NOW = 0, HEADER_KEEP = 1 };
int32_t ReadMsgHeaderAt(AreaHandle* area, MessageHeader* header, int32_t offset,
                        uint8_t* ahead = nullptr, uint32_t aheadRoom = 0,
                        uint32_t* aheadGot = nullptr);
int32_t WriteMsgHeaderAt(AreaHandle* area, const MessageHeader& header, int32_t offset,
                         HeaderWrite how = HEADER_WRITE_NOW);

// Writes the kept headers out: the index synced first (their markers are
// on the disk before any of them), then each header in frame-offset order,
// not synced (the caller's next barrier syncs the data file). A failed
// write keeps it and those after it, to be written by the next call, and
// returns 0 with its code. 1 at once when nothing is kept.
int32_t WriteKeptHeaders(AreaHandle* area);
// Gives the table's memory back (the area handle's end); what it kept is
// lost, and the files keep the old headers with their markers.
void FreeKeptHeaders(AreaHandle* area);

// Frame offset of message msgNo (the cursor answers the current message and
// its two neighbours without an index read). While the index is cached, or
// when verify is set, the cursor's answer is held against the message's
// index entry: a non-zero entry must name the same frame (else
// ERR_INVALID_INDEX); with an entry of 0 the frame must be FT_IN_USE (else
// ERR_INVALID_PARAM, as for the entry itself). msgNo 0: ERR_INVALID_PARAM.
int32_t MsgFrameOffset(AreaHandle* area, int32_t* offset, uint32_t msgNo, bool verify = false);

}  // namespace msgbase

#endif  // MSGBASE_FRAME_H_
