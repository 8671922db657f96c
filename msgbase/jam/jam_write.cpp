// Writing JAM messages: MbJamWriteMsg, MbJamRewriteHeader, MbJamDeleteMsg.
//
// The order of the writes keeps the area sound at every step, whatever
// stops them (the traces each step can leave are mended by the next
// writable session, jam_repair.h):
// - A new message: its text at the end of .JDT, its header at the end of
//   .JHR, both synced, then its index record behind the last. Until the
//   record is written no record names the header: the message is not
//   there, and what was appended is a trace. The record makes it a
//   message; activeMsgs follows at the session's release.
// - A header that changes its length: the new copy at the end of .JHR,
//   synced; the index record pointed at it, synced; the old copy marked
//   deleted with txtLen 0 (so that nothing frees the text the new copy
//   names). Before the record lands the old copy is the message and the
//   new one a trace; after it, the new one is, and the old copy a header
//   that no record names, which the mending marks as this would.
// - A header of the same length is written over itself; a new addressee's
//   CRC goes to the index record after it.
// - A deletion marks the header deleted, then empties the index record: a
//   header marked deleted is no message whether or not a record names it,
//   and one that no record names is marked by the mending.
#include <cstring>

#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_area.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_read.h"
#include "msgbase/jam/msgbase_jam.h"

namespace msgbase {

namespace {

bool Usable(JamArea* area) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), false;
  if (!IsJamAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), false;
  if (!JamWritable(area)) return MbSetError(ERR_ACCESS_DENIED), false;
  return true;
}

// A header image to be written: the fixed part and the subfields, encoded
// into one block that the object owns.
class HeaderImage {
 public:
  HeaderImage() = default;
  ~HeaderImage() { Release(bytes_); }
  HeaderImage(const HeaderImage&) = delete;
  HeaderImage& operator=(const HeaderImage&) = delete;

  // From subfields given by the caller.
  int32_t FromSubfields(const JamSubfield* subfields, uint32_t count) {
    if (count > 0 && subfields == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
    if (!JamSubfieldsLength(subfields, count, &subfieldLen_)) return 0;
    if (!Make()) return 0;
    EncodeJamSubfields(subfields, count, bytes_ + JAM_MSG_HEADER_SIZE);
    for (uint32_t i = 0; i < count; ++i) crcs_.Add(subfields[i]);
    return 1;
  }

  // From the stored subfields of a message (checked: ERR_INVALID_DATA for
  // ones that overrun).
  int32_t FromStored(JamArea* area, const JamLocated& msg) {
    uint8_t* stored = nullptr;
    if (!JamReadSubfieldBytes(area, msg, &stored)) return 0;
    subfieldLen_ = msg.fixed.subfieldLen;
    JamSubfieldReader reader(stored, subfieldLen_);
    JamSubfield s;
    int32_t r;
    while ((r = reader.Next(&s)) > 0) crcs_.Add(s);
    if (r < 0 || !Make()) return Release(stored), 0;
    if (subfieldLen_ != 0) std::memcpy(bytes_ + JAM_MSG_HEADER_SIZE, stored, subfieldLen_);
    Release(stored);
    return 1;
  }

  // Encodes fixed, with the subfields' length and CRCs, before them.
  void SetFixed(JamMsgHeader* fixed) {
    fixed->subfieldLen = subfieldLen_;
    fixed->msgIdCrc = crcs_.msgId;
    fixed->replyCrc = crcs_.reply;
    EncodeJamMsgHeader(*fixed, bytes_);
  }

  const uint8_t* bytes() const { return bytes_; }
  uint32_t size() const { return JAM_MSG_HEADER_SIZE + subfieldLen_; }
  uint32_t subfieldLen() const { return subfieldLen_; }
  uint32_t toCrc() const { return crcs_.to; }

 private:
  int32_t Make() {
    if (subfieldLen_ > JAM_MAX_FILE_SIZE - JAM_MSG_HEADER_SIZE) {
      return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
    }
    bytes_ = static_cast<uint8_t*>(Allocate(JAM_MSG_HEADER_SIZE + subfieldLen_, false));
    return bytes_ != nullptr ? 1 : 0;
  }

  uint8_t* bytes_ = nullptr;
  uint32_t subfieldLen_ = 0;
  JamSubfieldCrcs crcs_;
};

// The fields of a header that a write takes from the caller, over base.
JamMsgHeader CallerFields(JamMsgHeader base, const JamMsgHeader& given) {
  base.timesRead = given.timesRead;
  base.replyTo = given.replyTo;
  base.reply1st = given.reply1st;
  base.replyNext = given.replyNext;
  base.dateWritten = given.dateWritten;
  base.dateReceived = given.dateReceived;
  base.dateProcessed = given.dateProcessed;
  base.attribute = given.attribute;
  base.attribute2 = given.attribute2;
  base.passwordCrc = given.passwordCrc;
  base.cost = given.cost;
  return base;
}

// Where an append of count bytes to fd goes: 0 with ERR_DATA_SIZE_LIMIT
// when it would pass the largest offset, or a file code.
int32_t AppendOffset(int32_t fd, uint32_t count, uint32_t* offset) {
  const int32_t length = FileLength(fd);
  if (length < 0) return 0;
  if (uint64_t{static_cast<uint32_t>(length)} + count > JAM_MAX_FILE_SIZE) {
    return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  }
  *offset = static_cast<uint32_t>(length);
  return 1;
}

int32_t WriteAt(JamArea* area, int32_t fd, uint32_t offset, const void* bytes, uint32_t count) {
  // A write that fails may have written part: the session changed the area.
  JamMarkChanged(area);
  ++area->writes;
  return FileWriteAt(fd, static_cast<int32_t>(offset), bytes, count, nullptr);
}

int32_t WriteNew(JamArea* area, JamMsgHeader* header, HeaderImage* image, const char* text,
                 uint32_t textLen, uint32_t* msgNo) {
  uint32_t records = 0;
  if (!JamIndexRecords(area, &records)) return 0;
  if (uint64_t{area->header.baseMsgNum} + records > 0xFFFFFFFF ||
      uint64_t{records + 1} * JAM_INDEX_RECORD_SIZE > JAM_MAX_FILE_SIZE) {
    return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  }
  uint32_t textAt = 0;
  uint32_t headerAt = 0;
  if (!AppendOffset(area->textFile, textLen, &textAt) ||
      !AppendOffset(area->headerFile, image->size(), &headerAt)) {
    return 0;
  }
  JamMsgHeader stored = CallerFields({}, *header);
  stored.revision = JAM_REVISION;
  stored.reservedWord = 0;
  stored.messageNumber = area->header.baseMsgNum + records;
  stored.txtOffset = textAt;
  stored.txtLen = textLen;
  image->SetFixed(&stored);
  if ((textLen != 0 && !WriteAt(area, area->textFile, textAt, text, textLen)) ||
      !WriteAt(area, area->headerFile, headerAt, image->bytes(), image->size()) ||
      !JamSyncFile(area, area->textFile) || !JamSyncFile(area, area->headerFile) ||
      !JamWriteRecord(area, records, {image->toCrc(), headerAt})) {
    return 0;
  }
  ++area->header.activeMsgs;
  *header = stored;
  if (msgNo != nullptr) *msgNo = stored.messageNumber;
  return 1;
}

int32_t Rewrite(JamArea* area, uint32_t msgNo, JamMsgHeader* header, const JamSubfield* subfields,
                uint32_t count, const uint32_t* seenModCounter) {
  if (seenModCounter != nullptr && *seenModCounter != area->header.modCounter) {
    return MbSetError(ERR_AREA_CHANGED), 0;
  }
  JamLocated msg;
  if (!JamLocateMsg(area, msgNo, &msg)) return 0;
  HeaderImage image;
  if (!(subfields != nullptr ? image.FromSubfields(subfields, count)
                             : image.FromStored(area, msg))) {
    return 0;
  }
  JamMsgHeader stored = CallerFields(msg.fixed, *header);
  image.SetFixed(&stored);
  const JamIndexRecord oldRecord = msg.record;
  if (image.subfieldLen() == msg.fixed.subfieldLen) {
    // Unchanged subfields need not be written again.
    const uint32_t size = subfields != nullptr ? image.size() : JAM_MSG_HEADER_SIZE;
    if (!WriteAt(area, area->headerFile, oldRecord.hdrOffset, image.bytes(), size)) return 0;
    if (image.toCrc() != oldRecord.toCrc) {
      JamMarkChanged(area);
      if (!JamWriteRecord(area, msg.k, {image.toCrc(), oldRecord.hdrOffset})) return 0;
    }
    *header = stored;
    return 1;
  }
  uint32_t headerAt = 0;
  if (!AppendOffset(area->headerFile, image.size(), &headerAt)) return 0;
  JamMarkChanged(area);
  if (!WriteAt(area, area->headerFile, headerAt, image.bytes(), image.size()) ||
      !JamSyncFile(area, area->headerFile) ||
      !JamWriteRecord(area, msg.k, {image.toCrc(), headerAt}) ||
      !JamSyncFile(area, area->indexFile)) {
    return 0;
  }
  JamMsgHeader old = msg.fixed;
  old.attribute |= JAM_ATTR_DELETED;
  old.txtLen = 0;
  uint8_t bytes[JAM_MSG_HEADER_SIZE];
  EncodeJamMsgHeader(old, bytes);
  if (!WriteAt(area, area->headerFile, oldRecord.hdrOffset, bytes, sizeof bytes)) return 0;
  *header = stored;
  return 1;
}

int32_t Delete(JamArea* area, uint32_t msgNo) {
  JamLocated msg;
  if (!JamLocateMsg(area, msgNo, &msg)) return 0;
  uint8_t attribute[4];
  EncodeFixed32(attribute, msg.fixed.attribute | JAM_ATTR_DELETED);
  if (!WriteAt(area, area->headerFile, msg.record.hdrOffset + JMH_ATTRIBUTE, attribute,
               sizeof attribute) ||
      !JamWriteRecord(area, msg.k, {JAM_EMPTY_WORD, JAM_EMPTY_WORD})) {
    return 0;
  }
  if (area->header.activeMsgs > 0) --area->header.activeMsgs;
  return 1;
}

}  // namespace

}  // namespace msgbase

using namespace msgbase;

extern "C" {

int32_t MbJamWriteMsg(JamArea* area, JamMsgHeader* header, const JamSubfield* subfields,
                      uint32_t count, const char* text, uint32_t textLen, uint32_t* msgNo) {
  if (!Usable(area)) return 0;
  if (header == nullptr || (text == nullptr && textLen != 0) ||
      (header->attribute & JAM_ATTR_DELETED) != 0) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  HeaderImage image;
  if (!image.FromSubfields(subfields, count)) return 0;
  if (!JamLock(area)) return 0;
  return JamUnlockAfter(area, WriteNew(area, header, &image, text, textLen, msgNo));
}

int32_t MbJamRewriteHeader(JamArea* area, uint32_t msgNo, JamMsgHeader* header,
                           const JamSubfield* subfields, uint32_t count,
                           const uint32_t* seenModCounter) {
  if (!Usable(area)) return 0;
  if (header == nullptr || (header->attribute & JAM_ATTR_DELETED) != 0) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  if (!JamLock(area)) return 0;
  return JamUnlockAfter(area, Rewrite(area, msgNo, header, subfields, count, seenModCounter));
}

int32_t MbJamDeleteMsg(JamArea* area, uint32_t msgNo) {
  if (!Usable(area)) return 0;
  if (!JamLock(area)) return 0;
  return JamUnlockAfter(area, Delete(area, msgNo));
}

}  // extern "C"
