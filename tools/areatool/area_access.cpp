#include "tools/areatool/area_access.h"

#include <cstring>

#include "tools/areatool/charset.h"

namespace areatool {
namespace {

struct Collector {
  const std::function<bool(const MsgSummary&)>* each;
  std::vector<std::string>* problems;
  bool stopped = false;  // each asked to stop
};

// The value of the first kludge named name (with its colon) in ctrl, up to
// the next kludge; "" when there is none.
std::string KludgeValue(const std::string& ctrl, const std::string& name) {
  // The \x01 in the search keeps the name from matching inside another value. From "\x01MSGID:
  // 2:5020/1 ab\x01REPLY: x" the name "MSGID:" gives "2:5020/1 ab".
  const size_t at = ctrl.find("\x01" + name);
  if (at == std::string::npos) return "";
  size_t from = at + 1 + name.size();
  while (from < ctrl.size() && ctrl[from] == ' ') ++from;
  const size_t end = ctrl.find('\x01', from);
  return ctrl.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

int32_t CollectSummary(MsgEnumInfo* info, void* user) {
  Collector* c = static_cast<Collector*>(user);
  MsgHandle* msg = MbOpenMsg(info->area, MSG_READ, static_cast<int32_t>(info->msgNo), 0);
  if (msg == nullptr) {
    c->problems->push_back(LibraryError("message " + std::to_string(info->msgNo) + " (uid " +
                                        std::to_string(info->uid) + "): can't open"));
    return 1;
  }
  MessageHeader h{};
  char* ctrl = nullptr;
  uint32_t ctrlLen = 0xFFFFFFFF;  // lent by the handle until it is closed
  if (!MbReadMsg(msg, &h, &ctrl, &ctrlLen, nullptr, nullptr, nullptr)) {
    c->problems->push_back(LibraryError("message " + std::to_string(info->msgNo) + " (uid " +
                                        std::to_string(info->uid) + "): can't read"));
    MbCloseMsg(msg);
    return 1;
  }
  const std::string control = ctrl != nullptr ? std::string(ctrl, ctrlLen) : std::string();
  MbCloseMsg(msg);
  MsgSummary s;
  s.msgNo = info->msgNo;
  s.written = h.dateWritten;
  s.arrived = h.dateArrived;
  s.attr = h.attr;
  s.msgid = KludgeValue(control, "MSGID:");
  s.reply = KludgeValue(control, "REPLY:");
  s.charset = CharsetOf(control);
  s.uid = info->uid;
  s.from = FieldText(h.fromName, sizeof h.fromName);
  s.to = FieldText(h.toName, sizeof h.toName);
  s.subject = FieldText(h.subject, sizeof h.subject);
  s.replyTo = h.replyTo;
  for (int i = 0; i < REPLY_SLOTS; ++i) s.replies[i] = h.replies[i];
  c->stopped = !(*c->each)(s);
  return c->stopped ? 0 : 1;
}

}  // namespace

std::string LibraryError(const std::string& what) {
  const ErrorCode code = MbGetError();
  // Nothing but a pack opens an area beside a committed pack journal; the
  // user is told which one.
  return what + ": " + MbErrorText(code) +
         (code == ERR_PACK_PENDING ? " (run areatool pack to finish it)" : "");
}

std::string FoundPath(const std::string& path) {
  // Room for a name of the same length and its NUL.
  std::string found(path.size() + 1, '\0');
  if (!MbFindPath(path.c_str(), found.data(), static_cast<uint32_t>(found.size()))) return path;
  found.resize(std::strlen(found.c_str()));
  return found;
}

bool AddMessage(AreaHandle* area, const MessageData& msg, std::string* error,
                std::string* trimError) {
  // A new message first trims the area to its limit; a trim that fails
  // does not stop the message, and leaves its code behind a handle.
  MbSetError(ERR_NONE);
  MsgHandle* handle = MbOpenMsg(area, MSG_CREATE, 0, 0);
  if (handle == nullptr) {
    *error = LibraryError("can't create a message");
    return false;
  }
  // An error left behind a valid handle comes from the trim. Only the first one is kept, so a
  // caller adding many messages can pass the same string each time.
  if (trimError != nullptr && trimError->empty() && MbGetError() != ERR_NONE) {
    *trimError = LibraryError("can't trim the area to its message limit");
  }
  // MbWriteMsg restores the caller's header before it returns, but it takes
  // a non-const pointer.
  MessageHeader header = msg.header;
  const uint32_t ctrl_len = static_cast<uint32_t>(msg.ctrl.size());
  const uint32_t text_len = static_cast<uint32_t>(msg.text.size());
  // An empty part is passed as null. The text total equals the length, as everything is written at
  // once.
  if (!MbWriteMsg(handle, &header, ctrl_len ? msg.ctrl.data() : nullptr, ctrl_len,
                  text_len ? msg.text.data() : nullptr, text_len, nullptr, text_len)) {
    *error = LibraryError("can't write a message");
    MbCloseMsg(handle);
    return false;
  }
  if (!MbCloseMsg(handle)) {
    *error = LibraryError("can't close a message");
    return false;
  }
  return true;
}

bool ForEachSummary(AreaHandle* area, const std::function<bool(const MsgSummary&)>& each,
                    std::vector<std::string>* problems) {
  if (MbCountMsgs(area) == 0) return true;
  Collector c{&each, problems};
  MbSetError(ERR_NONE);
  if (!MbEnumMsgs(area, CollectSummary, &c, 0) && !c.stopped && MbGetError() != ERR_NONE) {
    problems->push_back(LibraryError("can't enumerate the messages"));
    return false;
  }
  return true;
}

bool ReadSummaries(AreaHandle* area, std::vector<MsgSummary>* summaries,
                   std::vector<std::string>* problems) {
  summaries->reserve(summaries->size() + MbCountMsgs(area));
  return ForEachSummary(
      area,
      [summaries](const MsgSummary& s) {
        summaries->push_back(s);
        return true;
      },
      problems);
}

}  // namespace areatool
