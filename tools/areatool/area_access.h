// The tool's use of the message base library: writing messages, and reading
// the header summary of every message of an area.
#ifndef TRESSEL_TOOLS_AREATOOL_AREA_ACCESS_H_
#define TRESSEL_TOOLS_AREATOOL_AREA_ACCESS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "tools/areatool/area_text.h"

namespace areatool {

// "what: <text of the thread's last library error>", and for a pending
// pack journal the command that finishes the pack.
std::string LibraryError(const std::string& what);

// The name under which the library opens path (MbFindPath: in another
// letter case when the spelling given does not exist); path itself when
// the lookup is refused. What the checker opens, so that it reads the
// files that the library would.
std::string FoundPath(const std::string& path);

// Appends one message: MbOpenMsg(MSG_CREATE, 0) and a single MbWriteMsg
// with its header, control information and text. On failure *error says
// which call failed and why.
// trimError (optional) receives, when empty, why the trim that made room
// for the message failed; the message is written all the same.
bool AddMessage(AreaHandle* area, const MessageData& msg, std::string* error,
                std::string* trimError = nullptr);

// What the list and the thread tree show of a message.
struct MsgSummary {
  uint32_t msgNo = 0;
  uint32_t uid = 0;  // from the index
  std::string from, to, subject;
  uint32_t replyTo = 0;
  uint32_t replies[REPLY_SLOTS] = {};
  // For the JSON form: the dates and attributes as stored, and the control
  // information's MSGID, REPLY and CHRS values ("" when absent).
  uint32_t written = 0, arrived = 0, attr = 0;
  std::string msgid, reply, charset;
};

// Reads the header of every message, in message order, and hands each to
// each, which returns false to stop the walk. A message that cannot be
// opened or read is left out and named in *problems. Holds one message at
// a time.
bool ForEachSummary(AreaHandle* area, const std::function<bool(const MsgSummary&)>& each,
                    std::vector<std::string>* problems);

// The same, every summary collected in *summaries.
bool ReadSummaries(AreaHandle* area, std::vector<MsgSummary>* summaries,
                   std::vector<std::string>* problems);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_AREA_ACCESS_H_
