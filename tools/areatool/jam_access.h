// The tool's use of the library's JAM calls: a message as the tool handles
// it (area_text.h) turned into a JAM header with its subfields, written,
// and sample areas generated in the JAM format.
//
// A message keeps its names, addresses, subject, dates, kludges and text:
//   From, To, Subject     SENDERNAME, RECEIVERNAME, SUBJECT subfields
//   OrigAddr, DestAddr    OADDRESS, DADDRESS (left out when 0:0/0)
//   Written, Arrived      dateWritten, dateReceived (Unix time; the packed
//                         value read as UTC, 0 for 0)
//   @MSGID:, @REPLY:      MSGID, REPLYID subfields (the values alone)
//   other kludges         FTSKLUDGE subfields, without their 0x01
//   SEEN-BY: text lines   SEENBY2D subfields, out of the text
//   @PATH: text lines     PATH2D subfields, out of the text
//   ReplyTo, Replies      replyTo, reply1st (numbers: at most one reply)
//   Attr                  the matching JAM bits, and echomail always
// The header's UtcOffset and FtsDate have no JAM field and are not kept.
#ifndef TRESSEL_TOOLS_AREATOOL_JAM_ACCESS_H_
#define TRESSEL_TOOLS_AREATOOL_JAM_ACCESS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/jam/msgbase_jam.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/area_text.h"

namespace areatool {

// A message ready for MbJamWriteMsg: the header's fields that the call
// takes, and the subfields (their data owned by values).
struct JamMessage {
  JamMsgHeader header{};
  std::vector<uint16_t> ids;
  std::vector<std::string> values;
  std::string text;
  // The subfields pointing into values: valid while the message is.
  std::vector<JamSubfield> Subfields() const;
};

// Turns msg into its JAM form. Fails (*error says why) for a message with
// more than one reply, which a JAM header cannot hold.
bool ToJamMessage(const MessageData& msg, JamMessage* out, std::string* error);

// Seconds since the epoch of a packed date and time read as UTC; 0 for 0,
// 0xFFFFFFFF for a date past the field's end (2106).
uint32_t UnixTimeOfPacked(uint32_t packed);

// Appends one message with MbJamWriteMsg. On failure *error says why.
bool AddJamMessage(JamArea* area, const MessageData& msg, std::string* error);

// Writes count messages of SampleGenerator(seed) into an open JAM area.
bool GenerateJamMessages(JamArea* area, uint32_t count, uint64_t seed, std::string* error);

// Reads the header and subfields of every message, in number order, as
// ReadSummaries does for a Squish area (a message that cannot be read is
// left out and named in *problems). The charset is the one that a CHRS
// FTSKLUDGE subfield names.
bool ReadJamSummaries(JamArea* area, std::vector<MsgSummary>* summaries,
                      std::vector<std::string>* problems);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_JAM_ACCESS_H_
