// Writing a message through its handle: in place inside the message's frame
// for an existing message, or into a frame obtained at the first write of a
// create-mode handle.
//
// After every MbWriteMsg, as far as it succeeded: the header, control
// information and text are in the file, the frame header's msgLength and
// ctrlLength describe them, and the index entry names the frame and hashes
// the addressee of the last header written. Nothing is ever written beyond
// the end of the message's frame or beyond the base header's endFrame.
#ifndef MSGBASE_WRITE_H_
#define MSGBASE_WRITE_H_

#include <cstdint>

#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"

namespace msgbase {

// Obtains and links the frame of a create-mode handle, sized for
// 238 + ctrlLen + textTotal bytes of message data; a replacement's old frame
// goes to the free chain and the new frame takes its place in the message
// chain. On failure the chains are as before (the old frame back in place,
// FT_IN_USE). The caller holds the base-header lock.
int32_t AllocMsgFrame(MsgHandle* msg, uint32_t ctrlLen, uint32_t textTotal);

// Stores the header at the start of the message data, with ATTR_UID and
// msgUid set from the handle's unique id; the caller's buffer shows them
// only through a raw handle afterwards. HEADER_KEEP (a marked rewrite):
// kept under a cache level until its release, else written after a sync
// of the index (see WriteMsgHeaderAt).
int32_t WriteMsgHeader(MsgHandle* msg, MessageHeader* header, HeaderWrite how = HEADER_WRITE_NOW);

// Before a header write that changes the addressee hash of an entry that
// names the handle's frame: the entry goes to the file at once with toHash
// TO_HASH_BEING_WRITTEN, so that a crash between the header write and the
// index write-back leaves an entry that says so rather than a stale hash
// (the next read of the header under the index cache mends it). It is not
// synced here: the header write, passed HEADER_KEEP, syncs the index
// before it (at once, or under a cache level once for all the headers
// kept until the release). *before
// receives the entry as it was. 1 marked, 0 nothing to mark, -1 the
// marker could not be written (its code is set; nothing else was).
int32_t MarkHashBeingWritten(MsgHandle* msg, const MessageHeader& header, IndexEntry* before);

// Points the message's index entry at its frame and stores the addressee
// hash of the header image.
int32_t UpdateMsgIndex(MsgHandle* msg);

int32_t WriteMsgCtrl(MsgHandle* msg, const char* ctrl, uint32_t ctrlLen);
int32_t WriteMsgText(MsgHandle* msg, const char* text, uint32_t textLen, uint32_t* textPos);

}  // namespace msgbase

#endif  // MSGBASE_WRITE_H_
