// The mending of a JAM area at a writable handle's first session.
//
// The walk follows the headers from the end of the area header by their
// lengths, as they are appended, and meets the index records in the order
// of the offsets they name (a sorted copy), so that every header is known
// to be named or not in one pass; records that name an offset the walk
// does not reach are looked at one by one. Memory: the index's records and
// that copy, 16 bytes per record, bounded by the index file's length.
#include "msgbase/jam/jam_repair.h"

#include <algorithm>
#include <cstring>

#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_read.h"

namespace msgbase {

namespace {

struct Named {
  uint32_t offset;
  uint32_t k;
};

// What the walk owns: the records, their sorted copy, a buffer for one
// header's subfields; all released by the destructor.
class Mend {
 public:
  explicit Mend(JamArea* area) : area_(area) {}
  ~Mend() {
    Release(records_);
    Release(named_);
    Release(subfields_);
  }
  Mend(const Mend&) = delete;
  Mend& operator=(const Mend&) = delete;

  int32_t Run();

 private:
  int32_t CutPartialRecord();
  int32_t LoadRecords();
  int32_t WalkHeaders();
  // A record whose offset the walk did not meet: a message when its header
  // reads and is not deleted.
  void CountLoose(const Named& n);
  // A header of the walk that records name: counts the messages, mends
  // their addressee CRCs.
  int32_t NamedHeader(const JamMsgHeader& fixed, uint32_t offset, size_t first, size_t end);
  int32_t MarkUnnamed(JamMsgHeader fixed, uint32_t offset);
  // A deleted header whose text runs past the end of .JDT names bytes that
  // the next new message's text would take: its txtLen becomes 0, so that
  // nothing frees that text as the deleted header's.
  int32_t ForgetLostText(JamMsgHeader fixed, uint32_t offset);
  // Marks the header deleted with txtLen 0.
  int32_t MarkDeleted(JamMsgHeader fixed, uint32_t offset);
  int32_t ReceiverCrc(const JamMsgHeader& fixed, uint32_t offset, uint32_t* crc);

  JamArea* area_;
  uint8_t* records_ = nullptr;
  uint32_t recordCount_ = 0;
  Named* named_ = nullptr;
  size_t namedCount_ = 0;
  uint8_t* subfields_ = nullptr;
  uint32_t subfieldRoom_ = 0;
  int32_t headerLength_ = 0;
  int32_t textLength_ = 0;
  uint32_t live_ = 0;
};

int32_t Mend::CutPartialRecord() {
  const int32_t length = FileLength(area_->indexFile);
  if (length < 0) return 0;
  const auto whole = static_cast<int32_t>(length - length % JAM_INDEX_RECORD_SIZE);
  if (whole != length) {
    ++area_->writes;
    JamMarkChanged(area_);
    if (!FileSetSize(area_->indexFile, whole)) return 0;
  }
  recordCount_ = static_cast<uint32_t>(whole) / JAM_INDEX_RECORD_SIZE;
  return 1;
}

int32_t Mend::LoadRecords() {
  if (recordCount_ == 0) return 1;
  const uint32_t bytes = recordCount_ * JAM_INDEX_RECORD_SIZE;
  records_ = static_cast<uint8_t*>(Allocate(bytes, false));
  if (records_ == nullptr) return 0;
  uint32_t got = 0;
  if (!FileReadAt(area_->indexFile, 0, records_, bytes, &got)) return 0;
  if (got != bytes) return MbSetError(ERR_CANT_READ), 0;
  named_ = static_cast<Named*>(Allocate(size_t{recordCount_} * sizeof(Named), false));
  if (named_ == nullptr) return 0;
  for (uint32_t k = 0; k < recordCount_; ++k) {
    const JamIndexRecord r = DecodeJamIndexRecord(records_ + k * JAM_INDEX_RECORD_SIZE);
    if (!IsEmptyJamRecord(r)) named_[namedCount_++] = {r.hdrOffset, k};
  }
  std::sort(named_, named_ + namedCount_, [](const Named& a, const Named& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.k < b.k;
  });
  return 1;
}

// A record that names no sound header is a damaged message, left for the
// check: it is there, it only cannot be read, so it counts. Only a sound
// header marked deleted is no message.
void Mend::CountLoose(const Named& n) {
  const KeepError saved;
  JamMsgHeader fixed;
  if (!JamReadFixed(area_, n.offset, headerLength_, &fixed) ||
      (fixed.attribute & JAM_ATTR_DELETED) == 0) {
    ++live_;
  }
}

int32_t Mend::ReceiverCrc(const JamMsgHeader& fixed, uint32_t offset, uint32_t* crc) {
  const uint32_t length = fixed.subfieldLen;
  if (length > subfieldRoom_) {
    Release(subfields_);
    subfieldRoom_ = 0;
    subfields_ = static_cast<uint8_t*>(Allocate(length, false));
    if (subfields_ == nullptr) return 0;
    subfieldRoom_ = length;
  }
  uint32_t got = 0;
  if (length != 0 &&
      !FileReadAt(area_->headerFile, static_cast<int32_t>(offset + JAM_MSG_HEADER_SIZE), subfields_,
                  length, &got)) {
    return 0;
  }
  if (got != length) return MbSetError(ERR_CANT_READ), 0;
  JamSubfieldCrcs crcs;
  JamSubfieldReader reader(subfields_, length);
  JamSubfield s;
  int32_t r;
  while ((r = reader.Next(&s)) > 0) crcs.Add(s);
  if (r < 0) return -1;  // subfields that overrun: damage, for the check
  *crc = crcs.to;
  return 1;
}

int32_t Mend::NamedHeader(const JamMsgHeader& fixed, uint32_t offset, size_t first, size_t end) {
  if ((fixed.attribute & JAM_ATTR_DELETED) != 0) return ForgetLostText(fixed, offset);
  live_ += static_cast<uint32_t>(end - first);
  uint32_t crc = 0;
  int32_t got;
  {
    const KeepError saved;
    got = ReceiverCrc(fixed, offset, &crc);
  }
  if (got == 0) return 0;
  if (got < 0) return 1;
  for (size_t i = first; i < end; ++i) {
    const uint32_t k = named_[i].k;
    JamIndexRecord r = DecodeJamIndexRecord(records_ + k * JAM_INDEX_RECORD_SIZE);
    if (r.toCrc == crc) continue;
    r.toCrc = crc;
    JamMarkChanged(area_);
    if (!JamWriteRecord(area_, k, r)) return 0;
  }
  return 1;
}

int32_t Mend::ForgetLostText(JamMsgHeader fixed, uint32_t offset) {
  if ((fixed.attribute & JAM_ATTR_DELETED) == 0 || fixed.txtLen == 0 ||
      uint64_t{fixed.txtOffset} + fixed.txtLen <= static_cast<uint64_t>(textLength_)) {
    return 1;
  }
  return MarkDeleted(fixed, offset);
}

int32_t Mend::MarkUnnamed(JamMsgHeader fixed, uint32_t offset) {
  if ((fixed.attribute & JAM_ATTR_DELETED) != 0) return ForgetLostText(fixed, offset);
  return MarkDeleted(fixed, offset);
}

int32_t Mend::MarkDeleted(JamMsgHeader fixed, uint32_t offset) {
  fixed.attribute |= JAM_ATTR_DELETED;
  fixed.txtLen = 0;
  uint8_t bytes[JAM_MSG_HEADER_SIZE];
  EncodeJamMsgHeader(fixed, bytes);
  JamMarkChanged(area_);
  ++area_->writes;
  return FileWriteAt(area_->headerFile, static_cast<int32_t>(offset), bytes, sizeof bytes, nullptr);
}

int32_t Mend::WalkHeaders() {
  headerLength_ = JamHeaderFileLength(area_);
  textLength_ = FileLength(area_->textFile);
  if (headerLength_ < 0 || textLength_ < 0) return 0;
  const auto length = static_cast<uint32_t>(headerLength_);
  uint32_t at = JAM_AREA_HEADER_SIZE;
  size_t p = 0;
  while (uint64_t{at} + JAM_MSG_HEADER_SIZE <= length) {
    JamMsgHeader fixed;
    {
      const KeepError saved;
      if (!JamReadFixed(area_, at, headerLength_, &fixed)) break;
    }
    const uint64_t end = uint64_t{at} + JAM_MSG_HEADER_SIZE + fixed.subfieldLen;
    if (end > length) break;
    for (; p < namedCount_ && named_[p].offset < at; ++p) CountLoose(named_[p]);
    size_t q = p;
    while (q < namedCount_ && named_[q].offset == at) ++q;
    if (!(q > p ? NamedHeader(fixed, at, p, q) : MarkUnnamed(fixed, at))) return 0;
    p = q;
    at = static_cast<uint32_t>(end);
  }
  // What lies behind the last whole header: a header cut short, when no
  // record names anything there.
  const bool namedBeyond = namedCount_ > 0 && named_[namedCount_ - 1].offset >= at;
  for (; p < namedCount_; ++p) CountLoose(named_[p]);
  if (at < length && !namedBeyond) {
    JamMarkChanged(area_);
    ++area_->writes;
    if (!FileSetSize(area_->headerFile, static_cast<int32_t>(at))) return 0;
  }
  return 1;
}

int32_t Mend::Run() {
  if (!CutPartialRecord() || !LoadRecords() || !WalkHeaders()) return 0;
  if (area_->header.activeMsgs != live_) {
    area_->header.activeMsgs = live_;
    JamMarkChanged(area_);
  }
  return 1;
}

}  // namespace

int32_t MendJamArea(JamArea* area) {
  Mend mend(area);
  return mend.Run();
}

}  // namespace msgbase
