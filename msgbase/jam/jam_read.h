// Finding a JAM message by its number and reading its parts: the index
// record, the header's fixed part, the subfields. What the reading calls,
// the writes and the mending share.
#ifndef MSGBASE_JAM_JAM_READ_H_
#define MSGBASE_JAM_JAM_READ_H_

#include <cstdint>

#include "msgbase/jam/jam_area.h"
#include "msgbase/jam/jam_header.h"

namespace msgbase {

// Reads index record k; 0 with ERR_NOT_FOUND for a record that the index
// does not hold whole, or a file code.
int32_t JamReadRecord(JamArea* area, uint32_t k, JamIndexRecord* record);
// Writes index record k (under the lock).
int32_t JamWriteRecord(JamArea* area, uint32_t k, const JamIndexRecord& record);

// Reads the fixed part of the header at offset of a header file of
// fileLength bytes; 0 with ERR_INVALID_DATA when it does not lie wholly
// after the area header and inside the file, or lacks its signature.
int32_t JamReadFixed(JamArea* area, uint32_t offset, int32_t fileLength, JamMsgHeader* fixed);

// A message found by its number.
struct JamLocated {
  uint32_t msgNo;
  uint32_t k;  // its index record
  JamIndexRecord record;
  JamMsgHeader fixed;        // its header's fixed part
  int32_t headerFileLength;  // of .JHR when it was found
};

// Finds message msgNo: 1 with *out, or 0 with ERR_NOT_FOUND (a number the
// index does not hold, an empty record, a header marked deleted),
// ERR_INVALID_DATA (a record that names a header outside .JHR or one
// without its signature) or a file code.
int32_t JamLocateMsg(JamArea* area, uint32_t msgNo, JamLocated* out);

// Reads the located header's fixed.subfieldLen bytes of subfields into
// bytes: 0 with ERR_INVALID_DATA when they run past the end of the header
// file, or a file code.
int32_t JamReadSubfieldsInto(JamArea* area, const JamLocated& msg, uint8_t* bytes);

// The located header's subfields as a new block of fixed.subfieldLen bytes
// (null for none), which the caller releases: 0 with ERR_INVALID_DATA,
// before anything is allocated, when they run past the end of the header
// file, or with ERR_NO_MEMORY or a file code.
int32_t JamReadSubfieldBytes(JamArea* area, const JamLocated& msg, uint8_t** bytes);

}  // namespace msgbase

#endif  // MSGBASE_JAM_JAM_READ_H_
