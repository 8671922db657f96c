#include "msgbase/message_test_util.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "msgbase/coding.h"

namespace msgtest {

MessageHeader NewHeader(const char* to, const char* from, const char* subject) {
  MessageHeader header;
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
  f.nextFrame = static_cast<int32_t>(msgbase::DecodeFixed32(p + 4));
  f.prevFrame = static_cast<int32_t>(msgbase::DecodeFixed32(p + 8));
  f.frameLength = msgbase::DecodeFixed32(p + 12);
  f.msgLength = msgbase::DecodeFixed32(p + 16);
  f.ctrlLength = msgbase::DecodeFixed32(p + 20);
  f.frameType = msgbase::DecodeFixed16(p + 24);
  f.reserved = msgbase::DecodeFixed16(p + 26);
  return f;
}

void Patch32(const std::string& path, uint32_t offset, uint32_t value) {
  std::vector<uint8_t> bytes = testutil::ReadBytes(path);
  ASSERT_LE(offset + 4, bytes.size());
  msgbase::EncodeFixed32(bytes.data() + offset, value);
  testutil::WriteBytes(path, bytes);
}

std::string CheckArea(AreaHandle* area, bool allowInUse) {
  std::ostringstream out;
  const msgbase::BaseHeader& base = area->header;
  const std::vector<uint8_t> data = testutil::ReadBytes(std::string(area->basePath) + ".SQD");
  const int32_t length = base.length;
  const int32_t endFrame = base.endFrame;
  if (base.msgCount != base.highMsg) out << "msgCount != highMsg; ";
  if (endFrame < length || static_cast<size_t>(endFrame) > data.size()) {
    out << "endFrame " << endFrame << " outside [length, file size]; ";
    return out.str();
  }
  std::set<int32_t> seen;
  auto walk = [&](int32_t first, int32_t last, bool free, const char* name) {
    std::vector<int32_t> forward;
    int32_t prev = 0;
    for (int32_t cur = first; cur != 0;) {
      if (cur < length || cur + static_cast<int64_t>(FRAME_HEADER_SIZE) > endFrame) {
        out << name << " frame " << cur << " outside [length, endFrame); ";
        return forward;
      }
      if (!seen.insert(cur).second) {
        out << name << " frame " << cur << " met twice; ";
        return forward;
      }
      const FrameHeader f = FrameAt(data, cur);
      if (f.magic != FRAME_MAGIC) out << name << " frame " << cur << " bad magic; ";
      if (f.prevFrame != prev)
        out << name << " frame " << cur << " prevFrame " << f.prevFrame << " != " << prev << "; ";
      if (cur + int64_t{base.frameHeaderSize} + f.frameLength > endFrame) {
        out << name << " frame " << cur << " reaches past endFrame; ";
      }
      if (free) {
        if (f.frameType != msgbase::FT_FREE || f.msgLength != 0 || f.ctrlLength != 0) {
          out << "free frame " << cur << " not empty FT_FREE; ";
        }
      } else {
        const bool typeOk =
            f.frameType == msgbase::FT_MESSAGE || (allowInUse && f.frameType == msgbase::FT_IN_USE);
        if (!typeOk) out << "message frame " << cur << " type " << f.frameType << "; ";
        if (f.msgLength < MSG_HEADER_SIZE || f.msgLength > f.frameLength ||
            f.ctrlLength > f.msgLength - MSG_HEADER_SIZE) {
          out << "message frame " << cur << " lengths " << f.msgLength << "/" << f.ctrlLength << "/"
              << f.frameLength << "; ";
        }
      }
      forward.push_back(cur);
      prev = cur;
      cur = f.nextFrame;
    }
    if (prev != last) out << name << " chain ends at " << prev << ", header says " << last << "; ";
    std::vector<int32_t> backward;
    int32_t next = 0;
    for (int32_t cur = last; cur != 0 && backward.size() <= forward.size();) {
      if (cur < length || cur >= endFrame) break;
      const FrameHeader f = FrameAt(data, cur);
      if (f.nextFrame != next) out << name << " frame " << cur << " nextFrame mismatch; ";
      backward.insert(backward.begin(), cur);
      next = cur;
      cur = f.prevFrame;
    }
    if (backward != forward) out << name << " chain differs walked backwards; ";
    return forward;
  };
  const std::vector<int32_t> messages = walk(base.firstFrame, base.lastFrame, false, "message");
  walk(base.firstFreeFrame, base.lastFreeFrame, true, "free");

  if (messages.size() != base.msgCount) {
    out << "message chain has " << messages.size() << " frames, msgCount " << base.msgCount << "; ";
  }
  const uint32_t entries = msgbase::IndexEntryCount(area);
  if (entries < base.msgCount) out << "index has " << entries << " entries; ";
  uint32_t lastUid = 0;
  for (uint32_t n = 1; n <= base.msgCount && n <= entries; n++) {
    IndexEntry e{};
    if (!msgbase::GetIndexEntry(area, n, &e)) {
      out << "index entry " << n << " unreadable; ";
      continue;
    }
    if (n <= messages.size() && e.frameOffset != static_cast<uint32_t>(messages[n - 1])) {
      out << "index entry " << n << " names " << e.frameOffset << ", chain has " << messages[n - 1]
          << "; ";
    }
    if (e.uid == 0 || e.uid <= lastUid || e.uid >= base.nextUid) {
      out << "index entry " << n << " uid " << e.uid << " out of order; ";
    }
    lastUid = e.uid;
  }
  return out.str();
}

void AreaFixture::SetUp() {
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
  if (ctrl != nullptr) c.ctrl.assign(ctrl, ctrlLen);
  if (text != nullptr) c.text.assign(text, textLen);
  MbRelease(text);
  MbCloseMsg(msg);
  return c;
}

IndexEntry AreaFixture::Entry(uint32_t n) {
  IndexEntry e{};
  EXPECT_EQ(msgbase::GetIndexEntry(area_, n, &e), 1);
  return e;
}

std::vector<uint8_t> AreaFixture::Data() const { return testutil::ReadBytes(base_ + ".SQD"); }

FrameHeader AreaFixture::StoredFrame(int32_t offset) const { return FrameAt(Data(), offset); }

}  // namespace msgtest
