// An integrity check of an area kept in the JAM format, with its own parser
// of the four files, for the same reason as the check of the other format
// (see checker.h): it judges what is written, so it shares no reading of
// the layout with anything that writes. It takes from checker.h only the
// format-free Problem, and its reads of the files go through
// checker_file.h.
//
// The layout as the checker reads it (all integers little-endian, u32
// unless marked):
//
//   ".JHR": a 1024-byte area header, then message headers one after
//     another. area header: 0 signature "JAM\0" 4 dateCreated 8 modCounter
//       12 activeMsgs 16 passwordCrc 20 baseMsgNum 24 reserved[1000] (0).
//     message header: a fixed part of 76 bytes, then subfieldLen bytes of
//       subfields. 0 signature "JAM\0" 4 revision(u16, 1) 6 reserved(u16)
//       8 subfieldLen 12 timesRead 16 msgIdCrc 20 replyCrc 24 replyTo
//       28 reply1st 32 replyNext 36 dateWritten 40 dateReceived
//       44 dateProcessed 48 messageNumber 52 attribute 56 attribute2
//       60 txtOffset 64 txtLen 68 passwordCrc 72 cost.
//     subfield: 0 loId(u16) 2 hiId(u16) 4 datLen, then datLen bytes.
//   ".JDT": the texts; a header names its own by txtOffset and txtLen.
//   ".JDX": 8-byte records {toCrc, hdrOffset}; record k holds message
//     baseMsgNum + k; {0xFFFFFFFF, 0xFFFFFFFF} holds none.
//   ".JLR": 16-byte lastread records, which only their size concerns here.
//
// A message is an index record that names a header not marked deleted
// (attribute bit 0x80000000). Every CRC is CRC-32 (reflected 0xEDB88320,
// start 0xFFFFFFFF, no final inversion) over the text with A-Z made a-z.
//
// The headers are walked from offset 1024 by their lengths, so that the
// headers that no record names (the deleted old copy of a header that grew
// and was appended anew, a header whose write was stopped) are judged too.
// A shared lock on byte 0 of .JHR, the area lock's byte, keeps writers
// that honour the lock out while the check reads; when someone else holds
// it, the check warns and reads anyway (or, where a locked byte cannot be
// read, gives up as checker.h describes).
#ifndef TRESSEL_CHECKER_CHECKER_JAM_H_
#define TRESSEL_CHECKER_CHECKER_JAM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checker/checker.h"

namespace areatool {

// Problem kinds: "area_header", "index", "message_header" (a header's
// signature, revision, lengths, subfields, number), "message_text" (a text
// outside .JDT, texts that overlap), "header_file" (the headers of .JHR
// that do not follow one another, or .JHR unreadable), "text_file"
// (damage); "interrupted_write", "notice", "stale_crc", "thread_link"
// (warnings). offset: the header in .JHR concerned, -1 for none; message:
// its number, 0 for none.
struct JamCheckReport {
  std::string headerPath, textPath, indexPath;
  uint32_t activeMsgs = 0;  // as the area header says
  uint32_t baseMsgNum = 0;
  uint32_t indexRecords = 0;
  uint32_t messages = 0;        // records that name a header not deleted
  uint32_t deletedHeaders = 0;  // headers marked deleted, named or not
  // Damage: only the first MAX_KEPT are kept; errorCount counts them all.
  std::vector<std::string> errors;
  uint64_t errorCount = 0;
  // Odd but harmless; beyond MAX_KEPT a last one counts the rest.
  std::vector<std::string> warnings;
  std::vector<Problem> problems;  // in the order found
  // Given up before reading: see CheckReport::lockedOut.
  bool lockedOut = false;
  static constexpr size_t MAX_KEPT = 1000;
  bool ok() const { return errorCount == 0; }
};

// The path without an area file's extension: a dot and SQ and one more
// character, or JHR, JDT, JDX or JLR, in any letter case, when the path is
// longer than the four characters.
std::string AreaBasePath(const std::string& path);

// Whether the area at path (an extension is dropped) is kept in the JAM
// format: its Squish data file is missing and its .JHR exists, each looked
// for under the name that find gives. An area with both is a Squish area.
bool IsJamArea(const std::string& path, const FindFile& find);

// Checks the JAM area at path (an extension is dropped), opening each file
// (base path with ".JHR", ".JDT", ".JDX", ".JLR") under the name that find
// gives. The report names the files opened, and a file that cannot be
// opened as asked.
JamCheckReport CheckJamArea(const std::string& path, const FindFile& find);

// The same check of files given as bytes; lastread null: there is none.
// The report names them "(header file in memory)" and so on.
JamCheckReport CheckJamAreaBytes(std::string_view headers, std::string_view texts,
                                 std::string_view index, const std::string_view* lastread);

// The report as the tool prints it, ending with "OK" or "DAMAGED: N
// problems"; at most maxErrors errors are listed one by one.
std::string FormatJamCheckReport(const JamCheckReport& report, size_t maxErrors = 50);

// The format's CRC of bytes, A-Z taken as a-z: 0x340BC6D9 for "123456789",
// 0xFFFFFFFF for none.
uint32_t JamCrc(std::string_view bytes);

}  // namespace areatool

#endif  // TRESSEL_CHECKER_CHECKER_JAM_H_
