/*
 * Turns the tool's own messages into JAM form and writes them, and reads JAM areas back as the
 * summaries the tool lists. On the way in, ToJamMessage fills a JamMessage, and AddJamMessage
 * hands it to the library with an array of subfields that point into that message, which must
 * therefore outlive the call. On the way out, ReadJamSummaries enumerates the area with a callback
 * that reads one message at a time and folds its subfields into a summary. Failures travel as text
 * in *error or *problems.
 */
#include "tools/areatool/jam_access.h"

#include "tools/areatool/charset.h"
#include "tools/areatool/generator.h"

namespace areatool {
namespace {

// The attribute bits of the other format and their JAM namesakes; the
// bits that have none are not kept.
struct AttrPair {
  uint32_t squish, jam;
};
const AttrPair ATTR_PAIRS[] = {
    {0x0001, JAM_ATTR_PRIVATE}, {0x0002, 0x00000100u}, {ATTR_RECEIVED, JAM_ATTR_READ},
    {0x0008, 0x00000010u},      {0x0010, 0x00002000u}, {0x0020, 0x00000002u},
    {0x0040, 0x00040000u},      {0x0080, 0x00000020u}, {0x0100, JAM_ATTR_LOCAL},
    {0x0200, 0x00000080u},      {0x0800, 0x00001000u}, {0x1000, 0x00010000u}};

// A bit without a row drops out: 0x0501 gives the private, local and echomail bits, and its 0x0400
// leaves nothing.
uint32_t JamAttributes(uint32_t attr) {
  uint32_t jam = JAM_ATTR_ECHOMAIL;
  for (const AttrPair& pair : ATTR_PAIRS)
    if (attr & pair.squish) jam |= pair.jam;
  return jam;
}

// Strips spaces and tabs only. The second loop stops at from, so a string of blanks gives an empty
// one.
std::string Trimmed(const std::string& s) {
  size_t from = 0, to = s.size();
  while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
  while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
  return s.substr(from, to - from);
}

// compare clips the range to the end of s, so a string shorter than the prefix is unequal, not an
// error.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// ids and values run in parallel, and Subfields() pairs them by index, so both must grow together.
void AddSubfield(JamMessage* out, uint16_t id, std::string value) {
  out->ids.push_back(id);
  out->values.push_back(std::move(value));
}

// Each kludge of ctrl runs from its 0x01 to the next one.
void AddKludges(const std::string& ctrl, JamMessage* out) {
  // Anything before the first 0x01 belongs to no kludge and is dropped.
  size_t at = ctrl.find('\x01');
  while (at != std::string::npos) {
    const size_t next = ctrl.find('\x01', at + 1);
    // With 0x01 "MSGID: a 1" 0x01 "PID: b", at is 0 and next is 11, so 10 characters are taken;
    // the MSGID subfield gets "a 1". The last kludge runs to the end and is kept whole as "PID:
    // b".
    const std::string kludge =
        Trimmed(ctrl.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    if (StartsWith(kludge, "MSGID:")) {
      AddSubfield(out, JAM_SF_MSGID, Trimmed(kludge.substr(6)));
    } else if (StartsWith(kludge, "REPLY:")) {
      AddSubfield(out, JAM_SF_REPLYID, Trimmed(kludge.substr(6)));
    } else if (!kludge.empty()) {
      AddSubfield(out, JAM_SF_FTSKLUDGE, kludge);
    }
    at = next;
  }
}

// Moves the SEEN-BY and PATH lines of the text (each ended by a carriage
// return) into subfields of their own; every other line stays as it is.
void SplitText(const std::string& text, JamMessage* out) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\r', from);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(from, end - from);
    // from is below text.size(), so line has at least one character and back() is valid; a last
    // line may lack its carriage return.
    const std::string bare = line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    if (StartsWith(bare, "SEEN-BY:")) {
      AddSubfield(out, JAM_SF_SEENBY2D, Trimmed(bare.substr(8)));
    } else if (StartsWith(bare, "\x01PATH:")) {
      // The 6 counts the 0x01 as well as the five characters of "PATH:".
      AddSubfield(out, JAM_SF_PATH2D, Trimmed(bare.substr(6)));
    } else {
      out->text += line;
    }
    from = end;
  }
}

bool IsNullAddress(const uint16_t address[4]) {
  return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
}

// Borrowed pointers that reach the enumeration's callback through its user argument; they need to
// last only as long as the enumeration.
struct Collector {
  JamArea* area;
  std::vector<MsgSummary>* summaries;
  std::vector<std::string>* problems;
};

// The summary's fields that a subfield holds; the FTSKLUDGE subfields
// gather into kludges, as the other format's control information.
void TakeSubfield(const JamSubfield& field, MsgSummary* s, std::string* kludges) {
  if (field.hiId != 0) return;
  // Copied by length, as the library's subfields are released once the summary is filled. When a
  // single-valued subfield occurs twice, the later one wins.
  std::string value(field.data, field.datLen);
  switch (field.loId) {
    case JAM_SF_SENDERNAME:
      s->from = std::move(value);
      break;
    case JAM_SF_RECEIVERNAME:
      s->to = std::move(value);
      break;
    case JAM_SF_SUBJECT:
      s->subject = std::move(value);
      break;
    case JAM_SF_MSGID:
      s->msgid = std::move(value);
      break;
    case JAM_SF_REPLYID:
      s->reply = std::move(value);
      break;
    // Puts back the 0x01 that AddKludges cut off, so that the kludges stay apart for CharsetOf.
    case JAM_SF_FTSKLUDGE:
      *kludges += "\x01" + value;
      break;
    default:
      break;
  }
}

// Returns 1 for an unreadable message too, so that one bad message does not end the listing.
int32_t CollectJamSummary(const JamMsgInfo* info, void* user) {
  Collector* c = static_cast<Collector*>(user);
  JamMsgHeader h{};
  JamSubfield* subfields = nullptr;
  uint32_t count = 0;
  if (!MbJamReadMsg(c->area, info->msgNo, &h, &subfields, &count)) {
    c->problems->push_back(LibraryError("message " + std::to_string(info->msgNo) + ": can't read"));
    return 1;
  }
  MsgSummary s;
  s.jam = true;
  s.msgNo = info->msgNo;
  s.uid = info->msgNo;
  std::string kludges;
  for (uint32_t i = 0; i < count; ++i) TakeSubfield(subfields[i], &s, &kludges);
  MbRelease(subfields);
  // Waits for the whole loop, as the kludge naming the charset may be in any of the subfields.
  s.charset = CharsetOf(kludges);
  s.written = h.dateWritten;
  s.arrived = h.dateReceived;
  // These stay JAM bits; ATTR_PAIRS is not applied backwards.
  s.attr = h.attribute;
  s.replyTo = h.replyTo;
  s.reply1st = h.reply1st;
  s.replyNext = h.replyNext;
  c->summaries->push_back(std::move(s));
  return 1;
}

}  // namespace

// Call this after the last AddSubfield: a later one may move the strings and leave data dangling.
std::vector<JamSubfield> JamMessage::Subfields() const {
  std::vector<JamSubfield> subfields(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    subfields[i].loId = ids[i];
    subfields[i].datLen = static_cast<uint32_t>(values[i].size());
    subfields[i].data = values[i].data();
  }
  return subfields;
}

uint32_t UnixTimeOfPacked(uint32_t packed) {
  if (packed == 0) return 0;
  // The low 16 bits hold the date (day, month, years since 1980), the high 16 the time, with
  // seconds in steps of two.
  const int64_t day = packed & 0x1F, month = (packed >> 5) & 0xF;
  const int64_t year = 1980 + ((packed >> 9) & 0x7F);
  const int64_t hour = (packed >> 27) & 0x1F, minute = (packed >> 21) & 0x3F;
  const int64_t second = ((packed >> 16) & 0x1F) * 2;
  // Days since 1970-01-01, counted in eras of 400 years from 0000-03-01
  // (the inverse of the generator's PackTime).
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = y / 400;  // y >= 1979: nothing is negative
  const int64_t yearOfEra = y - era * 400;
  // Counting months from March puts the leap day at the year's end, so one formula gives the days
  // before each month: 0 for March, 31 for April, 61 for May.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1980-01-01 (packed 0x21), y is 1979, era 4, yearOfEra 379, dayOfYear 306 and dayOfEra
  // 138732, so days is 584388 + 138732 - 719468 = 3652.
  const int64_t days = era * 146097 + dayOfEra - 719468;
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // Dates past early 2106 do not fit the field: they keep its last second.
  return seconds > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

// A refused message leaves *out untouched; otherwise *out is reset first, so a reused one carries
// nothing over.
bool ToJamMessage(const MessageData& msg, JamMessage* out, std::string* error) {
  const MessageHeader& h = msg.header;
  int replies = 0;
  // By index: the header is a packed record, and a reference to its array
  // would bind to a misaligned address.
  for (uint32_t i = 0; i < REPLY_SLOTS; ++i) replies += h.replies[i] != 0 ? 1 : 0;
  // A single reply outside the first slot is refused as well, since only slot 0 is copied to
  // reply1st.
  if (replies > 1 || (replies == 1 && h.replies[0] == 0)) {
    *error = "a JAM header names one reply (reply1st), in the first of the Replies";
    return false;
  }
  *out = JamMessage{};
  JamMsgHeader& j = out->header;
  j.replyTo = h.replyTo;
  j.reply1st = h.replies[0];
  j.dateWritten = UnixTimeOfPacked(h.dateWritten);
  j.dateReceived = UnixTimeOfPacked(h.dateArrived);
  j.attribute = JamAttributes(h.attr);
  j.passwordCrc = 0xFFFFFFFFu;
  if (!IsNullAddress(h.origAddr)) AddSubfield(out, JAM_SF_OADDRESS, FormatAddress(h.origAddr));
  if (!IsNullAddress(h.destAddr)) AddSubfield(out, JAM_SF_DADDRESS, FormatAddress(h.destAddr));
  AddSubfield(out, JAM_SF_SENDERNAME, FieldText(h.fromName, sizeof h.fromName));
  AddSubfield(out, JAM_SF_RECEIVERNAME, FieldText(h.toName, sizeof h.toName));
  AddSubfield(out, JAM_SF_SUBJECT, FieldText(h.subject, sizeof h.subject));
  AddKludges(msg.ctrl, out);
  SplitText(msg.text, out);
  return true;
}

bool AddJamMessage(JamArea* area, const MessageData& msg, std::string* error) {
  JamMessage jam;
  if (!ToJamMessage(msg, &jam, error)) return false;
  const std::vector<JamSubfield> subfields = jam.Subfields();
  if (!MbJamWriteMsg(area, &jam.header, subfields.data(), static_cast<uint32_t>(subfields.size()),
                     jam.text.data(), static_cast<uint32_t>(jam.text.size()), nullptr)) {
    *error = LibraryError("can't write a message");
    return false;
  }
  return true;
}

bool GenerateJamMessages(JamArea* area, uint32_t count, uint64_t seed, std::string* error) {
  SampleGenerator generator(seed);
  for (uint32_t i = 0; i < count; ++i) {
    // Stops at the first failure; the messages already written are not taken back here.
    if (!AddJamMessage(area, generator.Next(), error)) {
      *error = "message " + std::to_string(i + 1) + ": " + *error;
      return false;
    }
  }
  return true;
}

bool ReadJamSummaries(JamArea* area, std::vector<MsgSummary>* summaries,
                      std::vector<std::string>* problems) {
  JamAreaInfo info{};
  if (MbJamAreaInfo(area, &info)) summaries->reserve(summaries->size() + info.indexRecords);
  Collector c{area, summaries, problems};
  // A zero return counts as a failure only with an error code set, so a code left by an earlier
  // call must be cleared first.
  MbSetError(ERR_NONE);
  if (!MbJamEnumMsgs(area, CollectJamSummary, &c, 0) && MbGetError() != ERR_NONE) {
    problems->push_back(LibraryError("can't enumerate the messages"));
    return false;
  }
  // True even when single messages could not be read; those show only in *problems.
  return true;
}

}  // namespace areatool
