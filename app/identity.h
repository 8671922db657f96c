// Message identity: the MSGID and REPLY kludge values of a message's control
// information reduced to 32-bit CRCs. Two messages are linked when the REPLY
// identity of one equals the MSGID identity of the other.
#ifndef TRESSEL_IDENTITY_H_
#define TRESSEL_IDENTITY_H_

#include <cstdint>

// The identity of the first value of kludge (a search string with its
// leading 0x01 and its colon, e.g. "\x01MSGID:") in the NUL-terminated
// control-information block: the bytes after the colon up to the next 0x01
// or the NUL, without leading and trailing 0x20, through
// Crc32(value, length, 0xFFFFFFFF, false). 0 when block is null or the
// kludge is absent; an empty value gives 0xFFFFFFFF. Reads the block in
// place and allocates nothing.
uint32_t KludgeIdentity(const char* block, const char* kludge);

// KludgeIdentity(block, "\x01MSGID:") into *msgid and
// KludgeIdentity(block, "\x01REPLY:") into *reply, found in one walk over
// the block. Both 0 when block is null.
void LinkIdentities(const char* block, uint32_t* msgid, uint32_t* reply);

// The reflected CRC-32 register (polynomial 0xEDB88320) after length bytes
// of data, starting from start, with no final inversion. A length of
// 0xFFFFFFFF means the bytes before the first NUL. With fold, 'A'..'Z' are
// hashed as 'a'..'z'. Null data or a length of 0 returns start.
uint32_t Crc32(const void* data, uint32_t length, uint32_t start, bool fold);

#endif  // TRESSEL_IDENTITY_H_
