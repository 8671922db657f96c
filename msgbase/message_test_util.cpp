#include "msgbase/message_test_util.h"

#include <algorithm>
#include <cstring>

#include "msgbase/base/coding.h"

namespace msgtest {

MessageHeader NewHeader(const char* to, const char* from, const char* subject) {
  MessageHeader header;
  // Zeroing first ends texts shorter than their field with a NUL and leaves the fields not set
  // below at 0.
  std::memset(&header, 0, sizeof header);
  // Texts longer than a field fill it without a NUL.
  std::memcpy(header.fromName, from, std::min(std::strlen(from), sizeof header.fromName));
  std::memcpy(header.toName, to, std::min(std::strlen(to), sizeof header.toName));
  std::memcpy(header.subject, subject, std::min(std::strlen(subject), sizeof header.subject));
  header.dateWritten = 0x12345678;
  header.utcOffset = -60;
  return header;
}

std::string Pattern(size_t length, char seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; i++) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

FrameHeader FrameAt(const std::vector<uint8_t>& data, int32_t offset) {
  FrameHeader f{};
  const uint8_t* p = data.data() + offset;
  f.magic = msgbase::DecodeFixed32(p);
  f.nextFrame = static_cast<int32_t>(msgbase::DecodeFixed32(p + msgbase::FH_NEXT_FRAME));
  f.prevFrame = static_cast<int32_t>(msgbase::DecodeFixed32(p + msgbase::FH_PREV_FRAME));
  f.frameLength = msgbase::DecodeFixed32(p + msgbase::FH_FRAME_LENGTH);
  f.msgLength = msgbase::DecodeFixed32(p + msgbase::FH_MSG_LENGTH);
  f.ctrlLength = msgbase::DecodeFixed32(p + msgbase::FH_CTRL_LENGTH);
  f.frameType = msgbase::DecodeFixed16(p + msgbase::FH_FRAME_TYPE);
  f.reserved = msgbase::DecodeFixed16(p + msgbase::FH_RESERVED);
  return f;
}

void Patch32(const std::string& path, uint32_t offset, uint32_t value) {
  std::vector<uint8_t> bytes = testutil::ReadBytes(path);
  // A failed check returns from here, so the file is rewritten only when all four bytes lie inside
  // it.
  ASSERT_LE(offset + 4, bytes.size());
  msgbase::EncodeFixed32(bytes.data() + offset, value);
  testutil::WriteBytes(path, bytes);
}

void AreaFixture::SetUp() {
  // MbInit fails while the library runs, so it is stopped first. A table of null entries then
  // installs the defaults, where a null table would keep the earlier hooks.
  MbDone();
  const AllocatorHooks defaults = {nullptr, nullptr, nullptr};
  MbInit(&defaults);
  base_ = dir_.File("area");
}

void AreaFixture::TearDown() {
  if (area_ != nullptr) MbCloseArea(area_);
  area_ = nullptr;
}

AreaHandle* AreaFixture::Open(uint32_t flags) {
  if (area_ != nullptr) MbCloseArea(area_);
  area_ = MbOpenArea(base_.c_str(), AREA_OPEN_OR_CREATE, flags, nullptr);
  EXPECT_NE(area_, nullptr) << MbGetError();
  return area_;
}

void AreaFixture::Close() {
  if (area_ != nullptr) {
    EXPECT_EQ(MbCloseArea(area_), 1);
  }
  // The handle is freed even when its close reports failure, so TearDown must not find it here.
  area_ = nullptr;
}

uint32_t AreaFixture::Add(const std::string& ctrl, const std::string& text, const char* to) {
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  EXPECT_NE(msg, nullptr) << MbGetError();
  if (msg == nullptr) return 0;
  MessageHeader header = NewHeader(to);
  EXPECT_EQ(
      MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), text.data(),
                 static_cast<uint32_t>(text.size()), nullptr, static_cast<uint32_t>(text.size())),
      1)
      << MbGetError();
  // Taken before the close, which releases the handle.
  const uint32_t n = msg->msgNo;
  EXPECT_EQ(MbCloseMsg(msg), 1);
  return n;
}

AreaFixture::Content AreaFixture::Read(uint32_t n, uint32_t flags) {
  Content c{};
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, static_cast<int32_t>(n), flags);
  EXPECT_NE(msg, nullptr) << "message " << n << ": " << MbGetError();
  if (msg == nullptr) return c;
  char* ctrl = nullptr;
  uint32_t ctrlLen = 0xFFFFFFFF;
  char* text = nullptr;
  uint32_t textLen = 0xFFFFFFFF;
  EXPECT_EQ(MbReadMsg(msg, &c.header, &ctrl, &ctrlLen, &text, &textLen, nullptr), 1)
      << MbGetError();
  // READ_ALL makes ctrl a loan from the handle, so it is copied before the close; text belongs to
  // the caller and goes back through MbRelease.
  if (ctrl != nullptr) c.ctrl.assign(ctrl, ctrlLen);
  if (text != nullptr) c.text.assign(text, textLen);
  MbRelease(text);
  MbCloseMsg(msg);
  return c;
}

IndexEntry AreaFixture::Entry(uint32_t n) {
  IndexEntry e{};
  EXPECT_EQ(msgbase::GetIndexEntry(area_->indexCache, area_->indexFile, n, &e), 1);
  return e;
}

std::vector<uint8_t> AreaFixture::Data() const { return testutil::ReadBytes(base_ + ".SQD"); }

FrameHeader AreaFixture::StoredFrame(int32_t offset) const { return FrameAt(Data(), offset); }

}  // namespace msgtest
