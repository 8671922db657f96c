// Finding and reading JAM messages: MbJamFindMsg, MbJamCountMsgs,
// MbJamEnumMsgs, MbJamReadMsg and MbJamReadText.
//
// Every read is checked against the length of the file it reads before
// anything is allocated for it, so that a stored length, however large,
// costs no more memory than the file holds. A damaged record or header is
// the error of its own message: the walks pass over it.
#include "msgbase/jam/jam_read.h"

#include <cstring>

#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_area.h"
#include "msgbase/jam/jam_header.h"

namespace msgbase {

namespace {

// Records read at a time by a walk.
constexpr uint32_t WALK_CHUNK = 512;

int32_t ReadWhole(int32_t fd, uint32_t offset, void* buffer, uint32_t count) {
  uint32_t got = 0;
  if (!FileReadAt(fd, static_cast<int32_t>(offset), buffer, count, &got)) return 0;
  if (got != count) return MbSetError(ERR_INVALID_DATA), 0;
  return 1;
}

bool Usable(JamArea* area) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), false;
  if (!IsJamAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), false;
  return true;
}

// The walk of MbJamEnumMsgs: records read a chunk at a time, each named
// header's fixed part read to tell a message from a deleted header.
class Walk {
 public:
  Walk(JamArea* area, JamEnumCallback callback, void* user)
      : area_(area), callback_(callback), user_(user) {}

  int32_t Forward();
  int32_t Backward();

 private:
  // Reads the chunk that holds record k and the header file's length.
  int32_t Load(uint32_t k);
  // Calls the callback for record k when it holds a message: 1 go on,
  // 0 stop.
  int32_t Visit(uint32_t k);

  JamArea* area_;
  JamEnumCallback callback_;
  void* user_;
  uint8_t chunk_[WALK_CHUNK * JAM_INDEX_RECORD_SIZE];
  uint32_t first_ = 0;  // the chunk's first record
  uint32_t held_ = 0;   // records in it
  uint32_t writes_ = 0;
  int32_t headerLength_ = 0;
  int32_t result_ = 1;
};

int32_t Walk::Load(uint32_t k) {
  first_ = k - k % WALK_CHUNK;
  held_ = 0;
  writes_ = area_->writes;
  headerLength_ = JamHeaderFileLength(area_);
  if (headerLength_ < 0) return 0;
  uint32_t got = 0;
  if (!FileReadAt(area_->indexFile, static_cast<int32_t>(first_ * JAM_INDEX_RECORD_SIZE), chunk_,
                  sizeof chunk_, &got)) {
    return 0;
  }
  held_ = got / JAM_INDEX_RECORD_SIZE;
  return 1;
}

int32_t Walk::Visit(uint32_t k) {
  if (k < first_ || k >= first_ + held_ || writes_ != area_->writes) {
    if (!Load(k)) return -1;
    if (k >= first_ + held_) return 1;  // the index ends before k
  }
  const JamIndexRecord record = DecodeJamIndexRecord(&chunk_[(k - first_) * JAM_INDEX_RECORD_SIZE]);
  if (IsEmptyJamRecord(record)) return 1;
  JamMsgHeader fixed;
  {
    const KeepError saved;  // a damaged message is passed over
    if (!JamReadFixed(area_, record.hdrOffset, headerLength_, &fixed)) return 1;
  }
  if ((fixed.attribute & JAM_ATTR_DELETED) != 0) return 1;
  const JamMsgInfo info = {area_->header.baseMsgNum + k, record.hdrOffset, record.toCrc,
                           fixed.attribute};
  result_ = callback_(&info, user_);
  return result_ != 0 ? 1 : 0;
}

int32_t Walk::Forward() {
  uint32_t records = 0;
  if (!JamIndexRecords(area_, &records)) return 0;
  uint32_t seen = area_->writes;
  for (uint32_t k = 0; k < records; ++k) {
    if (Visit(k) <= 0) return 0;
    // A callback that wrote may have added messages: the bound follows.
    if (seen != area_->writes) {
      seen = area_->writes;
      if (!JamIndexRecords(area_, &records)) return 0;
    }
  }
  return result_;
}

int32_t Walk::Backward() {
  uint32_t records = 0;
  if (!JamIndexRecords(area_, &records)) return 0;
  for (uint32_t k = records; k-- > 0;) {
    const int32_t r = Visit(k);
    if (r <= 0) return 0;
  }
  return result_;
}

int32_t CountOne(const JamMsgInfo*, void* user) {
  ++*static_cast<uint32_t*>(user);
  return 1;
}

}  // namespace

int32_t JamReadRecord(JamArea* area, uint32_t k, JamIndexRecord* record) {
  if (k >= JAM_MAX_FILE_SIZE / JAM_INDEX_RECORD_SIZE) return MbSetError(ERR_NOT_FOUND), 0;
  uint8_t bytes[JAM_INDEX_RECORD_SIZE];
  uint32_t got = 0;
  if (!FileReadAt(area->indexFile, static_cast<int32_t>(k * JAM_INDEX_RECORD_SIZE), bytes,
                  sizeof bytes, &got)) {
    return 0;
  }
  if (got != sizeof bytes) return MbSetError(ERR_NOT_FOUND), 0;
  *record = DecodeJamIndexRecord(bytes);
  return 1;
}

int32_t JamWriteRecord(JamArea* area, uint32_t k, const JamIndexRecord& record) {
  uint8_t bytes[JAM_INDEX_RECORD_SIZE];
  EncodeJamIndexRecord(record, bytes);
  ++area->writes;
  return FileWriteAt(area->indexFile, static_cast<int32_t>(k * JAM_INDEX_RECORD_SIZE), bytes,
                     sizeof bytes, nullptr);
}

int32_t JamReadFixed(JamArea* area, uint32_t offset, int32_t fileLength, JamMsgHeader* fixed) {
  // A header outside the header file: what names it (an index record) is
  // wrong, not the header.
  if (offset < JAM_AREA_HEADER_SIZE || fileLength < 0 ||
      uint64_t{offset} + JAM_MSG_HEADER_SIZE > static_cast<uint64_t>(fileLength)) {
    return MbSetError(ERR_INVALID_INDEX), 0;
  }
  uint8_t bytes[JAM_MSG_HEADER_SIZE];
  if (!ReadWhole(area->headerFile, offset, bytes, sizeof bytes)) return 0;
  return DecodeJamMsgHeader(bytes, fixed);
}

int32_t JamLocateMsg(JamArea* area, uint32_t msgNo, JamLocated* out) {
  if (msgNo < area->header.baseMsgNum) return MbSetError(ERR_NOT_FOUND), 0;
  out->msgNo = msgNo;
  out->k = msgNo - area->header.baseMsgNum;
  if (!JamReadRecord(area, out->k, &out->record)) return 0;
  if (IsEmptyJamRecord(out->record)) return MbSetError(ERR_NOT_FOUND), 0;
  out->headerFileLength = JamHeaderFileLength(area);
  if (out->headerFileLength < 0) return 0;
  if (!JamReadFixed(area, out->record.hdrOffset, out->headerFileLength, &out->fixed)) return 0;
  if ((out->fixed.attribute & JAM_ATTR_DELETED) != 0) return MbSetError(ERR_NOT_FOUND), 0;
  return 1;
}

int32_t JamReadSubfieldsInto(JamArea* area, const JamLocated& msg, uint8_t* bytes) {
  const uint32_t length = msg.fixed.subfieldLen;
  if (length == 0) return 1;
  const uint64_t start = uint64_t{msg.record.hdrOffset} + JAM_MSG_HEADER_SIZE;
  if (start + length > static_cast<uint64_t>(msg.headerFileLength)) {
    return MbSetError(ERR_INVALID_DATA), 0;
  }
  return ReadWhole(area->headerFile, static_cast<uint32_t>(start), bytes, length);
}

int32_t JamReadSubfieldBytes(JamArea* area, const JamLocated& msg, uint8_t** bytes) {
  *bytes = nullptr;
  const uint32_t length = msg.fixed.subfieldLen;
  if (length == 0) return 1;
  // Checked against the file before the allocation of its size.
  const uint64_t start = uint64_t{msg.record.hdrOffset} + JAM_MSG_HEADER_SIZE;
  if (start + length > static_cast<uint64_t>(msg.headerFileLength)) {
    return MbSetError(ERR_INVALID_DATA), 0;
  }
  auto* block = static_cast<uint8_t*>(Allocate(length, false));
  if (block == nullptr) return 0;
  if (!JamReadSubfieldsInto(area, msg, block)) {
    Release(block);
    return 0;
  }
  *bytes = block;
  return 1;
}

}  // namespace msgbase

using namespace msgbase;

extern "C" {

int32_t MbJamFindMsg(JamArea* area, uint32_t msgNo, JamMsgInfo* info) {
  if (!Usable(area)) return 0;
  JamLocated msg;
  if (!JamLocateMsg(area, msgNo, &msg)) return 0;
  if (info != nullptr) *info = {msgNo, msg.record.hdrOffset, msg.record.toCrc, msg.fixed.attribute};
  return 1;
}

uint32_t MbJamCountMsgs(JamArea* area) {
  if (!Usable(area)) return 0;
  uint32_t count = 0;
  Walk walk(area, CountOne, &count);
  if (!walk.Forward()) return 0;
  return count;
}

int32_t MbJamEnumMsgs(JamArea* area, JamEnumCallback callback, void* user, uint32_t flags) {
  if (!Usable(area)) return 0;
  if (callback == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  Walk walk(area, callback, user);
  return (flags & JAM_ENUM_REVERSE) != 0 ? walk.Backward() : walk.Forward();
}

int32_t MbJamReadMsg(JamArea* area, uint32_t msgNo, JamMsgHeader* header, JamSubfield** subfields,
                     uint32_t* subfieldCount) {
  if (!Usable(area)) return 0;
  if (subfields != nullptr && subfieldCount == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  JamLocated msg;
  if (!JamLocateMsg(area, msgNo, &msg)) return 0;
  if (subfields != nullptr) {
    // Most headers' subfields fit a buffer on the stack, which saves an
    // allocation a message; longer ones are read into a block of their own.
    uint8_t local[1024];
    uint8_t* bytes = local;
    if (msg.fixed.subfieldLen > sizeof local) {
      if (!JamReadSubfieldBytes(area, msg, &bytes)) return 0;
    } else if (!JamReadSubfieldsInto(area, msg, local)) {
      return 0;
    }
    const auto drop = [&bytes, &local] {
      if (bytes != local) Release(bytes);
    };
    // One pass counts and checks, the second fills the block: the entries,
    // then each value with a NUL behind it.
    uint32_t count = 0;
    uint64_t data = 0;
    JamSubfieldReader counter(bytes, msg.fixed.subfieldLen);
    JamSubfield s;
    int32_t r;
    while ((r = counter.Next(&s)) > 0) {
      ++count;
      data += s.datLen + 1;
    }
    if (r < 0) return drop(), 0;
    JamSubfield* block = nullptr;
    if (count > 0) {
      const uint64_t size = uint64_t{count} * sizeof(JamSubfield) + data;
      if (size > 0xFFFFFFFF) return drop(), MbSetError(ERR_NO_MEMORY), 0;
      block = static_cast<JamSubfield*>(Allocate(static_cast<size_t>(size), false));
      if (block == nullptr) return drop(), 0;
      char* values = reinterpret_cast<char*>(block + count);
      JamSubfieldReader filler(bytes, msg.fixed.subfieldLen);
      for (uint32_t i = 0; i < count && filler.Next(&s) > 0; ++i) {
        if (s.datLen != 0) std::memcpy(values, s.data, s.datLen);
        values[s.datLen] = '\0';
        block[i] = {s.loId, s.hiId, s.datLen, values};
        values += s.datLen + 1;
      }
    }
    drop();
    *subfields = block;
    *subfieldCount = count;
  }
  if (header != nullptr) *header = msg.fixed;
  return 1;
}

int32_t MbJamReadText(JamArea* area, uint32_t msgNo, char** text, uint32_t* textLen,
                      uint32_t* textPos) {
  if (!Usable(area)) return 0;
  if (text == nullptr || textLen == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  JamLocated msg;
  if (!JamLocateMsg(area, msgNo, &msg)) return 0;
  const int32_t textFileLength = FileLength(area->textFile);
  if (textFileLength < 0) return 0;
  if (uint64_t{msg.fixed.txtOffset} + msg.fixed.txtLen > static_cast<uint64_t>(textFileLength)) {
    return MbSetError(ERR_INVALID_DATA), 0;
  }
  const uint32_t pos = textPos != nullptr ? *textPos : 0;
  if (pos > msg.fixed.txtLen) return MbSetError(ERR_INVALID_PARAM), 0;
  const uint32_t left = msg.fixed.txtLen - pos;
  const uint32_t count = *textLen < left ? *textLen : left;
  const bool ours = *text == nullptr;
  char* buffer = *text;
  if (ours) {
    buffer = static_cast<char*>(Allocate(size_t{count} + 1, false));
    if (buffer == nullptr) return 0;
  }
  if (count > 0 && !ReadWhole(area->textFile, msg.fixed.txtOffset + pos, buffer, count)) {
    if (ours) Release(buffer);
    return 0;
  }
  if (ours) buffer[count] = '\0';
  *text = buffer;
  *textLen = count;
  if (textPos != nullptr) *textPos = pos + count;
  return 1;
}

}  // extern "C"
