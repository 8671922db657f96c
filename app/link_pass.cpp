#include "app/link_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "app/identity.h"
#include "app/options.h"

void AddToTotal(int32_t& total, uint64_t amount) {
  constexpr int64_t MAX = std::numeric_limits<int32_t>::max();
  const int64_t sum = total + static_cast<int64_t>(std::min<uint64_t>(amount, MAX));
  total = static_cast<int32_t>(std::min(sum, MAX));
}

const char* LastErrorText() {
  const ErrorCode code = MbGetError();
  // Nothing but a pack opens an area beside a committed pack journal: the
  // user is told which one, lest a nightly run skip the area without a hint.
  if (code == ERR_PACK_PENDING) return "pack journal pending (run areatool pack to finish it)";
  return MbErrorText(code);
}

bool AreaHolder::Open(uint32_t mode) {
  Close();
  area_ = MbOpenArea(entry_.path.c_str(), mode, AF_CACHE, nullptr);
  return area_ != nullptr;
}

int32_t AreaHolder::Close() {
  if (area_ == nullptr) return 0;
  AreaHandle* area = area_;
  area_ = nullptr;
  return MbCloseArea(area);
}

namespace {

// Opens message msgNo of area and reads its header into *header and, with
// ctrl, its control information, which the handle lends until it is
// closed. Tells report, with the message's uid, and returns null when the
// message cannot be opened or read.
MsgHandle* OpenAndRead(AreaHandle* area, uint32_t msgNo, uint32_t uid, MessageHeader* header,
                       char** ctrl, uint32_t* ctrlLen, PassReport& report) {
  MsgHandle* msg = MbOpenMsg(area, MSG_READ, static_cast<int32_t>(msgNo), 0);
  if (msg == nullptr) {
    report.MessageFailed({MessageFailure::OPEN, uid, MbGetError()});
    return nullptr;
  }
  if (!MbReadMsg(msg, header, ctrl, ctrlLen, nullptr, nullptr, nullptr)) {
    report.MessageFailed({MessageFailure::READ, uid, MbGetError()});
    MbCloseMsg(msg);
    return nullptr;
  }
  return msg;
}

}  // namespace

bool ReadLinkRecord(LinkRecord& record, MessageHeader& header, const MsgEnumInfo& info,
                    PassReport& report) {
  // The control information is searched in place and neither copied nor
  // freed.
  char* ctrl = nullptr;
  uint32_t ctrlLen = 0xFFFFFFFF;
  MsgHandle* msg = OpenAndRead(info.area, info.msgNo, info.uid, &header, &ctrl, &ctrlLen, report);
  if (msg == nullptr) return false;
  record.uid = info.uid;
  record.msgNo = info.msgNo;
  record.replyTo = header.replyTo;
  for (size_t i = 0; i < REPLY_SLOTS; ++i) record.replies[i] = header.replies[i];
  if (ctrl != nullptr) LinkIdentities(ctrl, &record.msgidId, &record.replyId);
  MbCloseMsg(msg);
  return true;
}

bool ReadLinkHeader(const LinkRecord& record, AreaHolder& holder, MessageHeader* header,
                    PassReport& report) {
  MsgHandle* msg =
      OpenAndRead(holder.area(), record.msgNo, record.uid, header, nullptr, nullptr, report);
  if (msg == nullptr) return false;
  MbCloseMsg(msg);
  return true;
}

bool WriteLinkRecord(const LinkRecord& record, MessageHeader& header, AreaHolder& holder,
                     PassReport& report) {
  header.replyTo = record.replyTo;
  for (size_t i = 0; i < REPLY_SLOTS; ++i) header.replies[i] = record.replies[i];
  MsgHandle* msg = MbOpenMsg(holder.area(), MSG_WRITE, static_cast<int32_t>(record.msgNo), 0);
  if (msg == nullptr) {
    report.MessageFailed({MessageFailure::OPEN, record.uid, MbGetError()});
    return false;
  }
  if (!MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0xFFFFFFFF)) {
    report.MessageFailed({MessageFailure::WRITE, record.uid, MbGetError()});
    MbCloseMsg(msg);
    return false;
  }
  MbCloseMsg(msg);
  return true;
}

namespace {

bool Linkable(const LinkRecord& record) { return record.uid != 0 && record.msgidId != 0; }

// Whether the pass keeps a linkable record's header from the start: under
// /A and /X always (/A reads and changes the names, /X writes back every
// linked record), else when it was never linked, which is what a first
// link finds in most messages and what changes there. Any other header
// that is written back is read again.
bool KeepHeader(const RecordSet& set, const LinkRecord& record) {
  return set.keepAll || record.Unlinked();
}

}  // namespace

// Runs inside MbEnumMsgs, whose frames are built without exceptions: nothing
// may be thrown out of here. While the set has room (it is reserved for the
// index's count), the message is read straight into its next slot, which is
// given up again when the message is not linkable; the set grows only for a
// linkable message that finds it full.
int32_t CollectRecord(MsgEnumInfo* info, void* records) {
  RecordSet& set = *static_cast<RecordSet*>(records);
  std::vector<LinkRecord>& list = set.records;
  std::vector<MessageHeader>& headers = set.headers;
  // The header is read into a scratch copy and copied out only when it is
  // kept: most headers of a relink are not, and their slot is never touched.
  MessageHeader header;
  if (list.size() < list.capacity() && headers.size() < headers.capacity()) {
    LinkRecord& record = list.emplace_back();
    if (!ReadLinkRecord(record, header, *info, *set.report) || !Linkable(record)) {
      list.pop_back();
    } else if (KeepHeader(set, record)) {
      record.flags |= LR_HEADER_KEPT;
      headers.push_back(header);
    }
    return 1;
  }
  LinkRecord record;
  if (!ReadLinkRecord(record, header, *info, *set.report) || !Linkable(record)) return 1;
  const bool keep = KeepHeader(set, record);
  if (keep) record.flags |= LR_HEADER_KEPT;
  try {
    if (list.size() == list.capacity()) list.reserve(std::max<size_t>(1, 2 * list.capacity()));
    if (keep && headers.size() == headers.capacity())
      headers.reserve(std::max<size_t>(1, 2 * headers.capacity()));
    list.push_back(record);
    if (keep) headers.push_back(header);
  } catch (const std::bad_alloc&) {
    set.outOfMemory = true;
    return 0;
  } catch (const std::length_error&) {
    set.outOfMemory = true;
    return 0;
  }
  return 1;
}

namespace {

// The headers to write back that were not kept, read again before anything
// is written, so that each is the one the pass read and matched even where
// a damaged area lets frames overlap; ok says which could be read.
struct Rereads {
  std::unique_ptr<MessageHeader[]> headers;
  std::vector<uint8_t> ok;
};

// Collects the record set of holder's area, matches it and makes room for
// the headers to read again; marks the set outOfMemory when memory ran out.
void CollectAndMatch(AreaHolder& holder, RecordSet& set, Rereads& rereads) {
  try {
    // A damaged base header may claim far more messages than the index
    // holds; the index bounds what the enumeration can deliver. The headers
    // are reserved for all, but only the pages of those kept are touched.
    const uint32_t indexed = MbCountIndexedMsgs(holder.area());
    set.records.reserve(indexed);
    set.headers.reserve(indexed);
    MbEnumMsgs(holder.area(), CollectRecord, &set, 0);
    if (!set.outOfMemory && !set.records.empty()) {
      const MatchOptions options{optFixAll, optResetLinks};
      // Under /A every header is kept, one per record.
      LinkRecords(set.records, optFixAll ? &set.headers : nullptr, options);
      size_t count = 0;
      for (const LinkRecord& record : set.records) {
        if (record.changed() && (record.flags & LR_HEADER_KEPT) == 0) ++count;
      }
      // Not value-initialised: every header is read before it is used.
      rereads.headers.reset(new MessageHeader[count]);
      rereads.ok.resize(count);
    }
  } catch (const std::bad_alloc&) {
    set.outOfMemory = true;
  } catch (const std::length_error&) {
    set.outOfMemory = true;
  }
}

// Writes back the changed records of the matched set, one at a time in
// record order, once the headers that were not kept have all been read
// again. A header that could not be read again or written back still
// counts as updated.
void WriteBack(AreaEntry& entry, AreaHolder& holder, RecordSet& set, Rereads& rereads,
               PassReport& report) {
  size_t next = 0;
  for (const LinkRecord& record : set.records) {
    if (!record.changed() || (record.flags & LR_HEADER_KEPT) != 0) continue;
    rereads.ok[next] = ReadLinkHeader(record, holder, &rereads.headers[next], report);
    ++next;
  }
  int32_t& updated = entry.updatedCount;
  size_t kept = 0;
  next = 0;
  for (const LinkRecord& record : set.records) {
    MessageHeader* header = nullptr;
    if ((record.flags & LR_HEADER_KEPT) != 0) {
      header = &set.headers[kept++];
    } else if (record.changed()) {
      if (rereads.ok[next]) header = &rereads.headers[next];
      ++next;
    }
    if (!record.changed()) continue;
    if (header != nullptr) WriteLinkRecord(record, *header, holder, report);
    if (updated < std::numeric_limits<int32_t>::max()) ++updated;
  }
}

}  // namespace

// The area stays open and locked from Open to the end, so the message
// numbers and unique ids collected are still those of the area when the
// changed headers are written back. The record set is complete before
// matching starts and does not move afterwards: matching works on positions
// in it. Nothing is written unless the whole set was collected and matched;
// a partial set would clear the links of every reply whose parent is
// missing.
PassResult LinkOpenArea(AreaEntry& entry, AreaHolder& holder, PassReport& report) {
  AddToTotal(totalAreas, 1);
  const uint32_t count = MbCountMsgs(holder.area());
  report.Counted(count);
  if (count == 0) return {PassResult::EMPTY, entry.updatedCount};
  AddToTotal(totalMsgs, count);

  RecordSet set(report);
  set.keepAll = optFixAll || optResetLinks;
  Rereads rereads;
  CollectAndMatch(holder, set, rereads);
  if (set.outOfMemory) return {PassResult::OUT_OF_MEMORY, entry.updatedCount};
  if (set.records.empty()) return {PassResult::NOTHING_TO_LINK, entry.updatedCount};
  WriteBack(entry, holder, set, rereads, report);
  if (entry.updatedCount != 0) {
    AddToTotal(totalUpdated, static_cast<uint32_t>(entry.updatedCount));
  }
  return {PassResult::LINKED, entry.updatedCount};
}
