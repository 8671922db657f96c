// Writing messages: header rewrites and the index refresh, new frames, text
// and control information bounded by the frame, and damaged frames.
#include "msgbase/write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "msgbase/base/coding.h"
#include "msgbase/check_test_util.h"
#include "msgbase/message_test_util.h"
#include "msgbase/name_hash.h"

namespace {

using checktest::CheckArea;
using msgbase::IndexEntry;
using msgtest::NewHeader;
using msgtest::Patch32;
using msgtest::Pattern;

// Both helpers find stored bytes through the index: the entry's frameOffset leads to the frame
// header, and the message header follows directly behind it. They therefore suit a message whose
// entry already names a frame, not one still being created.
class WriteTest : public msgtest::AreaFixture {
 protected:
  // Stored bytes of message n's header.
  std::vector<uint8_t> StoredHeader(uint32_t n) {
    const std::vector<uint8_t> data = Data();
    const uint32_t d = Entry(n).frameOffset + msgbase::FRAME_HEADER_SIZE;
    return std::vector<uint8_t>(data.begin() + d, data.begin() + d + MSG_HEADER_SIZE);
  }
  msgbase::FrameHeader FrameOf(uint32_t n) {
    return StoredFrame(static_cast<int32_t>(Entry(n).frameOffset));
  }
};

TEST_F(WriteTest, HeaderRewriteStoresTheUidAndRefreshesTheIndex) {
  Open(AF_CACHE);
  Add("\x01MSGID: 1", "first");
  Add("\x01MSGID: 2", "second");
  const IndexEntry before = Entry(2);
  const std::vector<uint8_t> frameBytes = Data();
  EXPECT_EQ(before.toHash, msgbase::NameHash("All", 3));

  char fullName[36];
  std::memset(fullName, 'w', sizeof fullName);
  struct Case {
    std::string to;
    uint32_t attr;
    uint32_t hash;
  } cases[] = {
      {"Jane Doe", 0, msgbase::NameHash("Jane Doe", 8)},
      {"abc", ATTR_RECEIVED, 0x6783u | 0x80000000u},
      {"", 0, 0},
      {std::string(fullName, 36), 0x1, msgbase::NameHash(fullName, 36)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    MsgHandle* msg = MbOpenMsg(area_, MSG_WRITE, 2, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header = NewHeader();
    std::memcpy(header.toName, c.to.data(), c.to.size());
    if (c.to.size() < 36) header.toName[c.to.size()] = '\0';
    header.attr = c.attr;
    header.replyTo = 99;
    ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0xFFFFFFFF), 1);
    // The caller's buffer looks as a plain handle shows headers.
    EXPECT_EQ(uint32_t{header.attr}, c.attr);
    EXPECT_EQ(uint32_t{header.msgUid}, 0u);
    EXPECT_EQ(MbCloseMsg(msg), 1);
    // Under the cache the header reaches the file at the release.
    ASSERT_EQ(MbCacheArea(area_, 0), 1);
    ASSERT_EQ(MbCacheArea(area_, 1), 1);

    const std::vector<uint8_t> stored = StoredHeader(2);
    EXPECT_EQ(msgbase::DecodeFixed32(stored.data()), c.attr | ATTR_UID);
    EXPECT_EQ(msgbase::DecodeFixed32(stored.data() + 214), before.uid);
    EXPECT_EQ(msgbase::DecodeFixed32(stored.data() + 174), 99u);
    const IndexEntry after = Entry(2);
    EXPECT_EQ(after.frameOffset, before.frameOffset);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.toHash, c.hash);
    // Read back through a plain handle the header is the caller's, byte for
    // byte.
    const MessageHeader back = Read(2).header;
    EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);
    // Lengths did not change: the frame header is untouched.
    const std::vector<uint8_t> now = Data();
    const size_t f = before.frameOffset;
    EXPECT_TRUE(std::equal(now.begin() + f, now.begin() + f + msgbase::FRAME_HEADER_SIZE,
                           frameBytes.begin() + f));
  }
  EXPECT_EQ(Read(2).ctrl, "\x01MSGID: 2");
  EXPECT_EQ(Read(2).text, "second");
  EXPECT_EQ(CheckArea(area_), "");

  // Through a raw handle the buffer keeps what was stored.
  MsgHandle* raw = MbOpenMsg(area_, MSG_READ_WRITE, 1, MSG_RAW_UID);
  ASSERT_NE(raw, nullptr);
  MessageHeader header = NewHeader();
  header.msgUid = 5555;
  ASSERT_EQ(MbWriteMsg(raw, &header, nullptr, 0, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(header.attr & ATTR_UID, static_cast<uint32_t>(ATTR_UID));
  EXPECT_EQ(uint32_t{header.msgUid}, Entry(1).uid);
  MessageHeader back;
  ASSERT_EQ(MbReadMsg(raw, &back, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(uint32_t{back.msgUid}, Entry(1).uid);
  MbCloseMsg(raw);
}

// The control information is stored and read back as given, every byte
// counted: a block that does not begin with 0x01 (whose first bytes then
// belong to no kludge), a NUL inside it or at its end, a CR between two
// kludges. In memory one NUL follows it, not counted.
TEST_F(WriteTest, ControlInformationIsStoredAsGiven) {
  using namespace std::string_literals;
  Open(AF_CACHE);
  const std::string blocks[] = {
      "MSGID: 2:5020/1 1"s,
      "\x01MSGID: 2:5020/1 2\0"s,
      "\x01PID: a\0\x01MSGID: 2:5020/1 3"s,
      "\r\x01MSGID: 2:5020/1 4\r\x01REPLY: 2:5020/1 1"s,
  };
  for (const std::string& block : blocks) {
    const uint32_t n = Add(block, "text");
    EXPECT_EQ(Read(n).ctrl, block);
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr);
    char* ctrl = nullptr;
    uint32_t ctrlLen = READ_ALL;
    ASSERT_EQ(MbReadMsg(msg, nullptr, &ctrl, &ctrlLen, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ctrlLen, block.size());
    EXPECT_EQ(ctrl[ctrlLen], '\0');
    EXPECT_EQ(MbCloseMsg(msg), 1);
    EXPECT_EQ(FrameOf(n).ctrlLength, block.size());
  }
  EXPECT_EQ(CheckArea(area_), "");
}

TEST_F(WriteTest, FirstCreateWriteSizesAndLinksTheFrame) {
  Open();
  Add("", "before");
  const std::string ctrl =
      "\x01"
      "ABCDEFGHI";
  const std::string text = Pattern(100, 'a');
  for (bool inPieces : {false, true}) {
    SCOPED_TRACE(inPieces);
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header = NewHeader("Bob");
    uint32_t pos = 0;
    if (inPieces) {
      ASSERT_EQ(MbWriteMsg(msg, &header, ctrl.data(), 10, text.data(), 60, &pos, 100), 1);
      ASSERT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, text.data() + 60, 40, &pos, 0), 1);
      EXPECT_EQ(pos, 100u);
    } else {
      ASSERT_EQ(MbWriteMsg(msg, &header, ctrl.data(), 10, text.data(), 100, nullptr, 100), 1);
    }
    const uint32_t n = msg->msgNo;
    EXPECT_EQ(area_->cursor.msgNo, n);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    const IndexEntry entry = Entry(n);
    EXPECT_EQ(entry.frameOffset, static_cast<uint32_t>(area_->header.lastFrame));
    EXPECT_EQ(entry.toHash, msgbase::NameHash("Bob", 3));
    const msgbase::FrameHeader frame = FrameOf(n);
    EXPECT_EQ(frame.frameLength, 348u);
    EXPECT_EQ(frame.msgLength, 348u);
    EXPECT_EQ(frame.ctrlLength, 10u);
    EXPECT_EQ(frame.nextFrame, 0);
    EXPECT_EQ(frame.frameType, msgbase::FT_MESSAGE);
    EXPECT_EQ(Read(n).ctrl, ctrl);
    EXPECT_EQ(Read(n).text, text);
  }
  EXPECT_EQ(CheckArea(area_), "");
}

// A single message is changed in place step by step, each step building on the lengths left by the
// one before. A null pointer leaves a part alone, while a non-null pointer with length 0 empties
// or cuts it.
TEST_F(WriteTest, TextAndControlInPlace) {
  Open();
  const std::string text = Pattern(200, 'a');
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header,
                       "\x01"
                       "CTRL",
                       5, text.data(), 200, nullptr, 200),
            1);
  MbCloseMsg(msg);

  msg = MbOpenMsg(area_, MSG_READ_WRITE, 1, 0);
  ASSERT_NE(msg, nullptr);
  // Zero bytes at position 50 cut the text there.
  uint32_t pos = 50;
  ASSERT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, "", 0, &pos, 0), 1);
  EXPECT_EQ(pos, 50u);
  EXPECT_EQ(FrameOf(1).msgLength, MSG_HEADER_SIZE + 5 + 50);
  // Empty control information: the text now starts right behind the header.
  ASSERT_EQ(MbWriteMsg(msg, nullptr, "", 0, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(FrameOf(1).ctrlLength, 0u);
  char* ctrl = nullptr;
  uint32_t ctrlLen = READ_ALL;
  char* got = nullptr;
  uint32_t gotLen = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, &ctrl, &ctrlLen, &got, &gotLen, nullptr), 1);
  EXPECT_EQ(ctrl, nullptr);
  EXPECT_EQ(std::string(got, gotLen),
            "\x01"
            "CTRL" +
                text.substr(0, 50));
  // The text buffer belongs to the caller and has to be released; the control information is lent
  // by the handle and is not.
  MbRelease(got);
  // Control information written through a read-write handle is what reads
  // return, from the handle.
  ASSERT_EQ(MbWriteMsg(msg, nullptr, "\x01NEW", 4, "tail", 4, nullptr, 0), 1);
  ctrlLen = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, &ctrl, &ctrlLen, nullptr, nullptr, nullptr), 1);
  // Compared before the close, since the pointer is valid only as long as the handle.
  EXPECT_STREQ(ctrl, "\x01NEW");
  MbCloseMsg(msg);
  EXPECT_EQ(Read(1).text, "tail");
  EXPECT_EQ(CheckArea(area_), "");
}

// Writes that would leave the frame of message 1 must fail as a whole: the file and the caller's
// position both stay unchanged. Message 2 is there to show damage to a neighbour.
TEST_F(WriteTest, NothingPassesTheEndOfTheFrame) {
  Open();
  Add("\x01K", Pattern(100, 'a'));
  Add("", "next message");
  const uint32_t frameLength = FrameOf(1).frameLength;
  // The space that control information and text share. Message 1 uses 2 bytes for its control
  // information, so its text can take at most room - 2.
  const uint32_t room = frameLength - MSG_HEADER_SIZE;
  const std::string big = Pattern(room + 1, 'z');
  struct Case {
    const char* what;
    const char* ctrl;
    uint32_t ctrlLen;
    const char* text;
    uint32_t textLen;
    // Start of the text write. The two wrapping cases pair 0xFFFFFFF0 with 0x20: their 32-bit sum
    // is 0x10, which would look small enough, so the bound must be checked without letting the sum
    // wrap.
    uint32_t pos;
  } cases[] = {
      {"control one byte too long", big.data(), room + 1, nullptr, 0, 0},
      {"text one byte too long", nullptr, 0, big.data(), room - 2 + 1, 0},
      {"position past the end", nullptr, 0, "x", 1, room},
      {"position that wraps 32 bits", nullptr, 0, big.data(), 0x20, 0xFFFFFFF0u},
      {"length that wraps 32 bits", nullptr, 0, big.data(), 0xFFFFFFF0u, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgHandle* msg = MbOpenMsg(area_, MSG_WRITE, 1, 0);
    ASSERT_NE(msg, nullptr);
    // Taken after the open, so a difference can come only from the refused write.
    const std::vector<uint8_t> before = Data();
    uint32_t pos = c.pos;
    EXPECT_EQ(MbWriteMsg(msg, nullptr, c.ctrl, c.ctrlLen, c.text, c.textLen, &pos, 0), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_SIZE);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(Data(), before);
    MbCloseMsg(msg);
  }
  // Exactly up to the end fits.
  MsgHandle* msg = MbOpenMsg(area_, MSG_WRITE, 1, 0);
  ASSERT_NE(msg, nullptr);
  // The control information stays at 2 bytes, and 2 + (room - 2) fills the frame to its last byte.
  // This is the boundary partner of the case that is one byte too long.
  ASSERT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, big.data(), room - 2, nullptr, 0), 1);
  MbCloseMsg(msg);
  EXPECT_EQ(FrameOf(1).msgLength, frameLength);
  EXPECT_EQ(Read(2).text, "next message");
  EXPECT_EQ(CheckArea(area_), "");
}

// A refused first write must leave the handle without a frame, so that the close can simply drop
// the new message and the area has one message again.
TEST_F(WriteTest, CreateModeFirstWriteIsCheckedBeforeAnythingIsWritten) {
  Open();
  Add("", "kept");
  struct Case {
    const char* what;
    bool header;
    const char* ctrl;
    uint32_t ctrlLen;
    // Announced text length, which sizes the frame. With 2 control bytes, 238 + 2 + 0xFFFFFFF0
    // wraps to 224 in 32 bits, and a frame of that size would be too small even for the header.
    uint32_t textTotal;
    ErrorCode code;
  } cases[] = {
      {"no header", false, nullptr, 0, 10, ERR_INVALID_PARAM},
      {"length without control information", true, nullptr, 4, 10, ERR_INVALID_PARAM},
      {"size sum past 32 bits", true, "\x01X", 2, 0xFFFFFFF0u, ERR_INVALID_SIZE},
      {"text total of -1", true, nullptr, 0, 0xFFFFFFFFu, ERR_INVALID_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = Data();
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr);
    // Opening for creation may itself change the file, so the refused write is measured against
    // the state after the open.
    const std::vector<uint8_t> reserved = Data();
    MessageHeader header = NewHeader();
    EXPECT_EQ(MbWriteMsg(msg, c.header ? &header : nullptr, c.ctrl, c.ctrlLen, "t", 1, nullptr,
                         c.textTotal),
              0);
    EXPECT_EQ(MbGetError(), c.code);
    EXPECT_EQ(Data(), reserved);
    EXPECT_EQ(msg->state & msgbase::HS_FRAME_ALLOCATED, 0u);
    EXPECT_EQ(MbCloseMsg(msg), 1);
    EXPECT_EQ(MbCountMsgs(area_), 1u);
    EXPECT_EQ(CheckArea(area_), "");
  }
  EXPECT_EQ(Read(1).text, "kept");
}

// Lengths in a frame header are overwritten on disk to see which of them a write relies on. The
// cases run on the same file, each adding to the damage of the one before.
TEST_F(WriteTest, DamagedFramesAreNotWrittenBeyondWhatTheyHold) {
  Open();
  Add("\x01KLUDGE", "text that must survive");
  Add("", "neighbour");
  // Offset of the damaged frame in the .SQD file. In the patches below, frame + 12 is the
  // frameLength field and frame + 16 the msgLength field.
  const uint32_t frame = Entry(1).frameOffset;

  // A msgLength below a header: a header rewrite leaves the lengths alone.
  Patch32(base_ + ".SQD", frame + 16, 100);
  MsgHandle* msg = MbOpenMsg(area_, MSG_WRITE, 1, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader("Other");
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), 1);
  MbCloseMsg(msg);
  EXPECT_EQ(StoredFrame(static_cast<int32_t>(frame)).msgLength, 100u);
  // The 7 bytes of "\x01KLUDGE": a rewrite of the header alone must not recompute this length from
  // the damaged msgLength.
  EXPECT_EQ(StoredFrame(static_cast<int32_t>(frame)).ctrlLength, 7u);

  // A frame too short for a header: nothing at all is written.
  Patch32(base_ + ".SQD", frame + 12, 200);
  const std::vector<uint8_t> before = Data();
  msg = MbOpenMsg(area_, MSG_WRITE, 1, 0);
  ASSERT_NE(msg, nullptr);
  // 200 bytes cannot hold the 238 of a message header. The text write that follows is refused for
  // the same reason, although it brings no header.
  EXPECT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_SIZE);
  EXPECT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, "x", 1, nullptr, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_SIZE);
  MbCloseMsg(msg);
  EXPECT_EQ(Data(), before);

  // A frameLength reaching past the end of the data: writes stop at endFrame.
  Patch32(base_ + ".SQD", frame + 12, 0x7FFFFF00);
  Patch32(base_ + ".SQD", frame + 16, MSG_HEADER_SIZE);
  msg = MbOpenMsg(area_, MSG_WRITE, 1, 0);
  ASSERT_NE(msg, nullptr);
  // As long as everything up to endFrame. Since the text starts well inside the file it must pass
  // endFrame, while the patched frameLength of 0x7FFFFF00 would still allow it.
  const std::string huge = Pattern(static_cast<size_t>(area_->header.endFrame), 'h');
  EXPECT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, huge.data(), static_cast<uint32_t>(huge.size()),
                       nullptr, 0),
            0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_SIZE);
  MbCloseMsg(msg);
  EXPECT_EQ(Read(2).text, "neighbour");
}

TEST_F(WriteTest, LengthWriteBackKeepsLinksChangedSinceTheOpen) {
  Open();
  Add("", "one");
  Add("", "two");
  MsgHandle* writer = MbOpenMsg(area_, MSG_WRITE, 2, 0);
  ASSERT_NE(writer, nullptr);
  // The handle's copy of the frame header dates from when message 2 was the last one, so it holds
  // no link.
  EXPECT_EQ(writer->frame.nextFrame, 0);
  Add("", "three");  // links a frame behind message 2 on disk
  // The shorter text changes msgLength, so the lengths go back to disk. Writing the whole stale
  // copy would put nextFrame back to 0 and cut message 3 out of the chain.
  ASSERT_EQ(MbWriteMsg(writer, nullptr, nullptr, 0, "2", 1, nullptr, 0), 1);
  MbCloseMsg(writer);
  EXPECT_EQ(FrameOf(2).nextFrame, static_cast<int32_t>(Entry(3).frameOffset));
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(Read(2).text, "2");
  EXPECT_EQ(Read(3).text, "three");
}

TEST_F(WriteTest, WritesOfAReadHandleChangeNothing) {
  Open();
  Add("\x01K", "text");
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);
  const std::vector<uint8_t> data = Data();
  MessageHeader header = NewHeader("X");
  EXPECT_EQ(MbWriteMsg(msg, &header, "\x01Y", 2, "z", 1, nullptr, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  EXPECT_EQ(Data(), data);
  // The refusal must come before the caller's header is prepared for storing, or ATTR_UID would be
  // left in it.
  EXPECT_EQ(uint32_t{header.attr}, 0u);
  MbCloseMsg(msg);
}

}  // namespace

namespace {

// Two new messages pending at once whose first writes come in the other
// order than their numbers: the chain still runs in message order, as the
// index does.
TEST_F(WriteTest, NewMessagesWrittenOutOfTurnKeepTheChainInNumberOrder) {
  // Covers both write orders of the close, with and without the cache. AF_CACHE is converted to
  // uint32_t so that all four pairs have one type, which the braced list requires.
  for (const auto& [flags, closeFirst] :
       {std::pair{0u, false}, std::pair{0u, true}, std::pair{uint32_t{AF_CACHE}, false},
        std::pair{uint32_t{AF_CACHE}, true}}) {
    SCOPED_TRACE(testing::Message() << flags << (closeFirst ? ", closed first" : ""));
    // Each round gets an area name of its own, such as "area0" and "area0c", so that it starts
    // without messages from the round before.
    base_ = dir_.File("area" + std::to_string(flags) + (closeFirst ? "c" : ""));
    Open(flags);
    Add("", "one");
    // The numbers 2 and 3 are given out at the open, before either message has a frame.
    MsgHandle* second = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    MsgHandle* third = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    MessageHeader header = msgtest::NewHeader();
    ASSERT_EQ(MbWriteMsg(third, &header, nullptr, 0, "three", 5, nullptr, 5), 1);
    // The later one may even be closed before the earlier one is written.
    if (closeFirst) {
      EXPECT_EQ(MbCloseMsg(third), 1);
    }
    // The frame of message 3 is already linked behind message 1. This one has to go between the
    // two; appended at the end, the chain would run 1, 3, 2.
    ASSERT_EQ(MbWriteMsg(second, &header, nullptr, 0, "two", 3, nullptr, 3), 1);
    if (!closeFirst) {
      EXPECT_EQ(MbCloseMsg(third), 1);
    }
    EXPECT_EQ(MbCloseMsg(second), 1);
    EXPECT_EQ(CheckArea(area_), "");
    EXPECT_EQ(Read(2).text, "two");
    EXPECT_EQ(Read(3).text, "three");
    Close();
  }
}

// A new message still pending while a message numbered after it is being
// replaced: the replacement's old frame is in the chain, though its entry
// names none, and the new message's frame goes before it.
TEST_F(WriteTest, ANewMessageGoesBeforeALaterOneUnderReplacement) {
  Open();
  Add("", "one");
  MsgHandle* pending = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(pending, nullptr);
  MsgHandle* later = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(later, nullptr);
  MessageHeader header = msgtest::NewHeader();
  ASSERT_EQ(MbWriteMsg(later, &header, nullptr, 0, "three", 5, nullptr, 5), 1);
  ASSERT_EQ(MbCloseMsg(later), 1);
  // Opening an existing number for creation starts a replacement. From here until its close, the
  // entry of message 3 gives no frame to insert before.
  MsgHandle* replacement = MbOpenMsg(area_, MSG_CREATE, 3, 0);
  ASSERT_NE(replacement, nullptr);
  // Needs the place in front of message 3 while the replacement is open, so the old frame must be
  // found by other means than the index entry.
  ASSERT_EQ(MbWriteMsg(pending, &header, nullptr, 0, "two", 3, nullptr, 3), 1);
  ASSERT_EQ(MbCloseMsg(pending), 1);
  ASSERT_EQ(MbCloseMsg(replacement), 1);  // nothing written: message 3 stays
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(Read(2).text, "two");
  EXPECT_EQ(Read(3).text, "three");
}

// A replacement whose first write failed after its header went out is
// still being written: no other handle gets its new frame, which the close
// gives up again when it puts the old message back.
TEST_F(WriteTest, AReplacementWhoseFirstWriteFailedIsNotOpenedByOthers) {
  Open(AF_CACHE);
  Add("", "one");
  Add("", "two");
  MsgHandle* replacement = MbOpenMsg(area_, MSG_CREATE, 1, 0);
  ASSERT_NE(replacement, nullptr);
  MessageHeader header = msgtest::NewHeader("Bob");
  uint32_t pos = 1000;  // past the frame: the text write fails
  // The frame is allocated for 10 bytes of text and the header is stored, then the text write is
  // refused because position 1000 lies outside. The handle is left half written.
  EXPECT_EQ(MbWriteMsg(replacement, &header, nullptr, 0, "x", 1, &pos, 10), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_SIZE);
  // Both modes must be refused, for reading too: a reader would see a header for Bob without its
  // text.
  EXPECT_EQ(MbOpenMsg(area_, MSG_WRITE, 1, 0), nullptr);
  EXPECT_EQ(MbOpenMsg(area_, MSG_READ, 1, 0), nullptr);
  // Closing still succeeds and brings back the old message, which the read of "one" below
  // confirms.
  EXPECT_EQ(MbCloseMsg(replacement), 1);
  EXPECT_EQ(Read(1).text, "one");
  EXPECT_EQ(CheckArea(area_), "");
}

}  // namespace
