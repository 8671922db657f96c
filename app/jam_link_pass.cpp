#include "app/jam_link_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/ascii.h"
#include "app/expand_args.h"
#include "app/options.h"
#include "msgbase/msgbase.h"

namespace {

// The three thread fields of a header, in one array.
enum { REPLY_TO, REPLY_1ST, REPLY_NEXT, THREAD_FIELDS };

enum : uint8_t {
  JR_CHANGED = 0x1,        // a thread field or the addressee changed
  JR_TO_ALL = 0x2,         // under /A: RECEIVERNAME is "All" in some letter case
  JR_HAS_SENDER = 0x4,     // under /A: a SENDERNAME subfield is there
  JR_NEW_ADDRESSEE = 0x8,  // under /A: RECEIVERNAME takes the parent's SENDERNAME
};

// One message with a MSGID identity. The set of an area is in number order.
struct JamRecord {
  uint32_t msgidId = 0;
  uint32_t replyId = 0;
  uint32_t msgNo = 0;
  uint32_t stored[THREAD_FIELDS] = {};  // as read (0 under /X)
  uint32_t linked[THREAD_FIELDS] = {};  // as computed
  char toAll[3] = {};                   // the spelling of "All" under JR_TO_ALL
  uint8_t flags = 0;
};

// What the walk collects: the records and, under /A, each record's
// SENDERNAME value by position.
struct JamSet {
  std::vector<JamRecord> records;
  std::vector<std::string> senders;
};

const JamSubfield* FirstSubfield(const JamSubfield* subfields, uint32_t count, uint16_t id) {
  for (uint32_t i = 0; i < count; ++i) {
    if (subfields[i].loId == id && subfields[i].hiId == 0) return &subfields[i];
  }
  return nullptr;
}

std::string_view ValueOf(const JamSubfield* subfield) {
  if (subfield == nullptr || subfield->data == nullptr) return {};
  return {subfield->data, subfield->datLen};
}

uint32_t IdentityOf(const JamSubfield* subfield) {
  return subfield == nullptr ? 0 : JamIdentity(ValueOf(subfield));
}

// Reads message msgNo's header and subfields. Tells report and returns
// false when it cannot be opened or read; returns false, telling nothing,
// when the index record holds no message (empty, or naming a header marked
// deleted).
bool ReadJamMsg(JamArea* area, uint32_t msgNo, JamMsgHeader* header, JamSubfield** subfields,
                uint32_t* count, PassReport& report) {
  if (!MbJamFindMsg(area, msgNo, nullptr)) {
    const ErrorCode code = MbGetError();
    if (code != ERR_NOT_FOUND) report.MessageFailed({MessageFailure::OPEN, msgNo, code});
    return false;
  }
  if (!MbJamReadMsg(area, msgNo, header, subfields, count)) {
    report.MessageFailed({MessageFailure::READ, msgNo, MbGetError()});
    return false;
  }
  return true;
}

// Reads message msgNo into the set when it has a MSGID identity. Throws
// std::bad_alloc when the set cannot grow.
void CollectJamMsg(JamArea* area, uint32_t msgNo, JamSet& set, PassReport& report) {
  JamMsgHeader header;
  JamSubfield* subfields = nullptr;
  uint32_t count = 0;
  if (!ReadJamMsg(area, msgNo, &header, &subfields, &count, report)) return;
  JamRecord record;
  record.msgidId = IdentityOf(FirstSubfield(subfields, count, JAM_SF_MSGID));
  std::string sender;
  if (record.msgidId != 0) {
    record.replyId = IdentityOf(FirstSubfield(subfields, count, JAM_SF_REPLYID));
    record.msgNo = msgNo;
    if (!optResetLinks) {
      record.stored[REPLY_TO] = header.replyTo;
      record.stored[REPLY_1ST] = header.reply1st;
      record.stored[REPLY_NEXT] = header.replyNext;
    }
    if (optFixAll) {
      const std::string_view to = ValueOf(FirstSubfield(subfields, count, JAM_SF_RECEIVERNAME));
      if (EqualNoCase(to, "all")) {
        record.flags |= JR_TO_ALL;
        std::memcpy(record.toAll, to.data(), sizeof record.toAll);
      }
      if (const JamSubfield* from = FirstSubfield(subfields, count, JAM_SF_SENDERNAME)) {
        record.flags |= JR_HAS_SENDER;
        sender = ValueOf(from);
      }
    }
  }
  MbRelease(subfields);
  if (record.msgidId == 0) return;
  set.records.push_back(record);
  if (optFixAll) set.senders.push_back(std::move(sender));
}

// The position of the last record (in number order) whose MSGID identity
// is id, by the sorted words of identity and position; npos for none.
constexpr size_t NONE = std::numeric_limits<size_t>::max();

size_t LastParent(const std::vector<uint64_t>& words, uint32_t id) {
  const uint64_t after = (uint64_t{id} << 32) | 0xFFFFFFFFu;
  auto it = std::upper_bound(words.begin(), words.end(), after);
  if (it == words.begin()) return NONE;
  --it;
  if (static_cast<uint32_t>(*it >> 32) != id) return NONE;
  return static_cast<uint32_t>(*it);
}

// Links the set: every reply's replyTo is the number of the last message
// with its REPLY identity as MSGID identity; every parent's reply1st its
// first reply in number order and every reply's replyNext the next reply
// to the same parent. Under /A a reply to "All" takes its parent's
// SENDERNAME. Marks the records whose header must be written back.
void LinkJamSet(JamSet& set) {
  std::vector<JamRecord>& records = set.records;
  const size_t n = records.size();
  std::vector<uint64_t> words(n);
  for (size_t i = 0; i < n; ++i) words[i] = (uint64_t{records[i].msgidId} << 32) | i;
  std::sort(words.begin(), words.end());
  // Per parent: the position of its last reply so far.
  std::vector<uint32_t> lastReply(n, 0xFFFFFFFFu);
  for (size_t i = 0; i < n; ++i) {
    JamRecord& reply = records[i];
    if (reply.replyId == 0) continue;
    const size_t p = LastParent(words, reply.replyId);
    if (p == NONE) continue;
    JamRecord& parent = records[p];
    reply.linked[REPLY_TO] = parent.msgNo;
    if (lastReply[p] == 0xFFFFFFFFu) {
      parent.linked[REPLY_1ST] = reply.msgNo;
    } else {
      records[lastReply[p]].linked[REPLY_NEXT] = reply.msgNo;
    }
    lastReply[p] = static_cast<uint32_t>(i);
    if ((reply.flags & JR_TO_ALL) != 0 && (parent.flags & JR_HAS_SENDER) != 0) {
      const std::string& name = set.senders[p];
      if (name != std::string_view(reply.toAll, sizeof reply.toAll)) {
        reply.flags |= JR_NEW_ADDRESSEE | JR_CHANGED;
      }
    }
  }
  for (JamRecord& record : records) {
    for (int f = 0; f < THREAD_FIELDS; ++f) {
      if (record.linked[f] != record.stored[f]) record.flags |= JR_CHANGED;
    }
  }
}

// Writes record's thread fields (and, with JR_NEW_ADDRESSEE, its new
// addressee) into the header it has on the disk. Tells report and returns
// false when it cannot be read again or written.
bool WriteJamRecord(JamArea* area, const JamRecord& record, const std::string* addressee,
                    PassReport& report) {
  JamMsgHeader header;
  JamSubfield* subfields = nullptr;
  uint32_t count = 0;
  if (!ReadJamMsg(area, record.msgNo, &header, &subfields, &count, report)) return false;
  header.replyTo = record.linked[REPLY_TO];
  header.reply1st = record.linked[REPLY_1ST];
  header.replyNext = record.linked[REPLY_NEXT];
  bool ok = true;
  if (addressee != nullptr) {
    // The first RECEIVERNAME, which the walk found to be "All", takes the
    // new name; every other subfield is given back as it was.
    for (uint32_t i = 0; i < count; ++i) {
      if (subfields[i].loId == JAM_SF_RECEIVERNAME && subfields[i].hiId == 0) {
        subfields[i].data = addressee->data();
        subfields[i].datLen = static_cast<uint32_t>(addressee->size());
        break;
      }
    }
    ok = MbJamRewriteHeader(area, record.msgNo, &header, subfields, count, nullptr) != 0;
  } else {
    ok = MbJamRewriteHeader(area, record.msgNo, &header, nullptr, 0, nullptr) != 0;
  }
  if (!ok) report.MessageFailed({MessageFailure::WRITE, record.msgNo, MbGetError()});
  MbRelease(subfields);
  return ok;
}

}  // namespace

// The pass over an open, locked JAM area: collect in number order, link,
// write back what changed. The lock is held throughout, so the numbers
// collected are still the area's at the write-back.
PassResult LinkOpenJamArea(AreaEntry& entry, JamArea* area, PassReport& report) {
  AddToTotal(totalAreas, 1);
  JamAreaInfo info{};
  const uint32_t count = MbJamAreaInfo(area, &info) ? info.activeMsgs : 0;
  report.Counted(count);
  if (count == 0) return {PassResult::EMPTY, 0};
  AddToTotal(totalMsgs, count);

  JamSet set;
  bool outOfMemory = false;
  try {
    set.records.reserve(count);
    if (optFixAll) set.senders.reserve(count);
    for (uint32_t k = 0; k < info.indexRecords; ++k) {
      CollectJamMsg(area, info.baseMsgNum + k, set, report);
    }
    if (!set.records.empty()) LinkJamSet(set);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::length_error&) {
    outOfMemory = true;
  }
  if (outOfMemory) return {PassResult::OUT_OF_MEMORY, 0};
  if (set.records.empty()) return {PassResult::NOTHING_TO_LINK, 0};
  // A header that could not be written back still counts as updated.
  int32_t& updated = entry.updatedCount;
  for (size_t i = 0; i < set.records.size(); ++i) {
    const JamRecord& record = set.records[i];
    if ((record.flags & JR_CHANGED) == 0) continue;
    const std::string* addressee = nullptr;
    if ((record.flags & JR_NEW_ADDRESSEE) != 0) {
      // The parent's position: the record whose number replyTo holds.
      const uint32_t parentNo = record.linked[REPLY_TO];
      auto it =
          std::lower_bound(set.records.begin(), set.records.end(), parentNo,
                           [](const JamRecord& r, uint32_t number) { return r.msgNo < number; });
      addressee = &set.senders[static_cast<size_t>(it - set.records.begin())];
    }
    WriteJamRecord(area, record, addressee, report);
    if (updated < std::numeric_limits<int32_t>::max()) ++updated;
  }
  AddToTotal(totalUpdated, static_cast<uint32_t>(updated));
  return {PassResult::LINKED, updated};
}

namespace {

// Whether the file that the library would open for path is there.
bool FileThere(const std::string& path) {
  std::string found(path.size() + 1, '\0');
  if (MbFindPath(path.c_str(), found.data(), static_cast<uint32_t>(found.size()))) {
    found.resize(std::strlen(found.c_str()));
  } else {
    found = path;
  }
  return LookUpPath(found, LookupKind::REGULAR_FILE) == Lookup::THERE;
}

}  // namespace

uint32_t JamIdentity(std::string_view value) {
  size_t first = 0, last = value.size();
  while (first < last && (value[first] == ' ' || value[first] == '\t')) ++first;
  while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
  if (first == last) return 0;
  return MbJamCrc(value.data() + first, static_cast<uint32_t>(last - first));
}

AreaFormat FormatOfArea(const AreaEntry& entry) {
  if (entry.format != AreaFormat::FOUND) return entry.format;
  // Without the memory to look, the area is taken as a Squish one, as
  // every path was before JAM areas: its own open then tells.
  try {
    if (FileThere(entry.path + ".SQD")) return AreaFormat::SQUISH;
    return FileThere(entry.path + ".JHR") ? AreaFormat::JAM : AreaFormat::SQUISH;
  } catch (const std::bad_alloc&) {
    return AreaFormat::SQUISH;
  }
}
