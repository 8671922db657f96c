// Messages as the tool handles them, and the plain-text description from
// which `areatool add` reads them.
//
// A description holds one or more messages. Each message is a block of
// header lines ("Name: value", names in any letter case), then one empty
// line, then its text; a line that holds only "%%" ends the message (the
// last message may end at the end of the file instead). Lines before a
// message's first header line that are empty or begin with '#' are skipped.
//
//   From: Anna Berg              author (at most 35 characters)
//   To: All                      addressee (at most 35)
//   Subject: Old modems          subject (at most 71)
//   OrigAddr: 2:5020/1042.3      zone:net/node[.point]
//   DestAddr: 2:5020/0
//   Written: 2026-12-21 18:04:10 date written, also "0x..." for a raw value
//   Arrived: 2026-12-21 18:10:00 date arrived, likewise
//   UtcOffset: 60                minutes from UTC
//   Attr: 0x104                  attribute bits (decimal or 0x hex)
//   ReplyTo: 12                  unique id replied to
//   Replies: 13 14 15            up to nine unique ids
//   FtsDate: 21 Dec 26  18:04:10 text date (default: from Written)
//   @MSGID: 2:5020/1042.3 6a3f09c1
//                                a kludge line: '@' stands for the 0x01 byte
//                                and the rest of the line is kept as written
//
// Text lines are joined with a carriage return after each line, the FidoNet
// line end. Kludge lines are concatenated in the order given without any
// separator: each kludge runs to the next 0x01 byte.
#ifndef TRESSEL_TOOLS_AREATOOL_AREA_TEXT_H_
#define TRESSEL_TOOLS_AREATOOL_AREA_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/msgbase.h"

namespace areatool {

struct MessageData {
  MessageHeader header{};
  std::string ctrl;  // kludges, each introduced by 0x01; no terminating NUL
  std::string text;
};

// Parses a whole description. On failure returns false and sets *error to
// "line N: what is wrong"; *messages then holds the messages before it.
bool ParseMessages(std::string_view description, std::vector<MessageData>* messages,
                   std::string* error);

// "zone:net/node" or "zone:net/node.point", each part 0..65535.
bool ParseAddress(std::string_view text, uint16_t address[4]);
// Formats an address; the point is shown only when it is not 0.
std::string FormatAddress(const uint16_t address[4]);

// Packed date and time: the date in the low half (day in bits 0-4, month in
// bits 5-8, years since 1980 in bits 9-15), the time in the high half
// (seconds / 2 in bits 0-4, minutes in bits 5-10, hours in bits 11-15).
uint32_t PackDateTime(int year, int month, int day, int hour, int minute, int second);
// "YYYY-MM-DD HH:MM:SS" of a packed value.
std::string FormatDateTime(uint32_t packed);
// The 19-character text date "DD Mon YY  HH:MM:SS" of a packed value.
std::string FtsDateText(uint32_t packed);

// Copies text into a fixed-size NUL-terminated field, cut to size - 1 bytes.
void SetField(char* field, size_t size, std::string_view text);
// The text of a fixed-size field up to its NUL (or its whole width).
std::string FieldText(const char* field, size_t size);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_AREA_TEXT_H_
