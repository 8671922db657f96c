// What `areatool list` and `areatool threads` print.
#ifndef TRESSEL_TOOLS_AREATOOL_PRINTING_H_
#define TRESSEL_TOOLS_AREATOOL_PRINTING_H_

#include <string>
#include <vector>

#include "checker/checker.h"
#include "checker/checker_jam.h"
#include "tools/areatool/area_access.h"

namespace areatool {

// One line per message, fields separated by a tab:
//   number, uid, from, to, subject, replyTo, replies
// replyTo is 0 for none; replies lists the non-zero slots separated by
// spaces, or "-" when there are none.
std::string FormatList(const std::vector<MsgSummary>& messages);
// The line of one message, appended to *out.
void AppendListLine(const MsgSummary& m, std::string* out);

// The reply threads as an indented tree, by the stored links: a message
// hangs under the message its replyTo names, two spaces deeper; messages
// whose replyTo is 0 or names no message of the area start a thread. The
// children of a message are its replies in message order. Each line shows
// "uid from -> to: subject". A stored reply slot that names a message whose
// replyTo points elsewhere is noted after the line. Messages caught in a
// replyTo cycle are shown once, as threads of their own, marked "(cycle)".
// Depth beyond 60 levels is shown by number instead of by indentation. A
// summary line ends the output.
std::string FormatThreads(const std::vector<MsgSummary>& messages);

// The JSON forms, one document each (written with nlohmann-json; list's
// in the same layout by ListJsonWriter, a message at a time):
//   list: {"area", "messages": [{"number", "uid", "from", "to", "subject",
//     "written", "arrived" (ISO 8601 text, null when 0), "attr",
//     "reply_to" (null for none), "replies" (the non-zero slots), "msgid",
//     "reply" (the kludges' values, null when absent)}]}
//   check: {"area", "sound", "reason" (null when sound, "damaged", or
//     "pack_pending" for a sound packed image whose pack is to be
//     finished), "messages", "free_frames", "free_bytes",
//     "problems": [{"kind", "offset", "message" (null for none), "text"}]}
//   check of a JAM area: {"area", "format": "jam", "sound", "reason", "messages",
//     "active_msgs", "base_msg_num", "index_records", "deleted_headers",
//     "problems" (as above)}
// Names and subjects are decoded to UTF-8 from the CHRS kludge's character
// set, as UTF-8 or Latin-1 where it names none that is supported
// (charset.h).
std::string FormatListJson(const std::string& area, const std::vector<MsgSummary>& messages);

// The JSON form of list piece by piece, for a document written as it is
// made, one message at a time: its start, each message (first: whether it
// is the first), its end (none: whether no message came). The pieces give
// FormatListJson's document byte for byte, as nlohmann-json lays it out.
class ListJsonWriter {
 public:
  static std::string Start(const std::string& area);
  static void AppendMessage(const MsgSummary& m, bool first, std::string* out);
  static std::string End(bool none);
};
std::string FormatCheckJson(const std::string& area, const CheckReport& report);
std::string FormatJamCheckJson(const std::string& area, const JamCheckReport& report);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_PRINTING_H_
