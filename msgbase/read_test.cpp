// Reading messages: what is loaded once and kept, lent and copied control
// information, text in pieces, and the unique id in the header.
#include "msgbase/read.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "msgbase/message_test_util.h"

namespace {

using msgbase::IndexEntry;
using msgtest::Patch32;

// Exercises MbReadMsg on real area files: each test adds messages, opens a handle and compares
// what it hands out with what was stored. Several tests patch, cut or empty the files behind the
// library's back, which tells data kept in the handle from data fetched from disk and shows how
// damaged lengths are met. DataOffset gives the place for such patches; it adds the fixed
// FRAME_HEADER_SIZE, so it fits only areas whose frameHeaderSize has that value. Control
// information obtained with READ_ALL belongs to the handle and is not released here, while text
// buffers and control copies go back through MbRelease.
class ReadTest : public msgtest::AreaFixture {
 protected:
  // Offset of message n's data (its header) in the data file.
  uint32_t DataOffset(uint32_t n) { return Entry(n).frameOffset + msgbase::FRAME_HEADER_SIZE; }
};

TEST_F(ReadTest, HeaderAndControlAreLoadedOnceTextEveryTime) {
  Open();
  ASSERT_EQ(Add("\x01MSGID: 1 abc", "hello"), 1u);
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);
  // With every output null the call still loads the header and the control information, because
  // MbReadMsg does both before it looks at its output pointers.
  ASSERT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(msg->state & (msgbase::HS_HEADER_LOADED | msgbase::HS_CTRL_LOADED),
            msgbase::HS_HEADER_LOADED | msgbase::HS_CTRL_LOADED);

  // Change header, control information and text on disk behind the handle.
  const uint32_t d = DataOffset(1);
  std::vector<uint8_t> data = Data();
  data[d + 4] = 'Z';                     // fromName
  data[d + MSG_HEADER_SIZE + 1] = 'm';   // control information
  // The control information is 13 bytes long (the \x01 and 12 characters), so the text begins 13
  // bytes behind the message header.
  data[d + MSG_HEADER_SIZE + 13] = 'J';  // first text byte
  testutil::WriteBytes(base_ + ".SQD", data);

  MessageHeader header;
  char* ctrl = nullptr;
  uint32_t ctrlLen = READ_ALL;
  char* text = nullptr;
  uint32_t textLen = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, &header, &ctrl, &ctrlLen, &text, &textLen, nullptr), 1);
  // Both loaded flags are set, so the second call skips ReadMsgHeader and ReadMsgCtrl and the
  // patched 'Z' and 'm' stay unseen. Text has no such flag and comes from the file again, hence
  // "Jello".
  EXPECT_STREQ(header.fromName, "Sender");
  EXPECT_STREQ(ctrl, "\x01MSGID: 1 abc");
  EXPECT_EQ(std::string(text, textLen), "Jello");
  MbRelease(text);
  MbCloseMsg(msg);
}

TEST_F(ReadTest, ControlInformationIsLentOrCopied) {
  Open();
  const std::string kludges = "\x01MSGID: 2:5/6 1234abcd\x01REPLY: 2:5/7 0badf00d";
  Add(kludges, "body");
  Add("", "no kludges");
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);

  char* lent = nullptr;
  uint32_t len = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, &lent, &len, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(len, kludges.size());
  EXPECT_EQ(std::string(lent), kludges);
  char* again = nullptr;
  len = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, &again, &len, nullptr, nullptr, nullptr), 1);
  // The same pointer proves that READ_ALL lends the handle's own buffer; it must not be released
  // and is of no use after MbCloseMsg.
  EXPECT_EQ(again, lent);

  // Any value but READ_ALL asks for a copy and is not a limit: 0, 3 and 1000 all give the whole
  // control information and its full length. The comparison takes len + 1 bytes to include the
  // terminating NUL, which is copied too.
  for (uint32_t input : {0u, 3u, 1000u}) {
    char* copy = nullptr;
    len = input;
    ASSERT_EQ(MbReadMsg(msg, nullptr, &copy, &len, nullptr, nullptr, nullptr), 1);
    EXPECT_NE(copy, lent);
    EXPECT_EQ(len, kludges.size()) << input;
    EXPECT_EQ(std::string(copy, len + 1), kludges + '\0');
    MbRelease(copy);
  }
  MbCloseMsg(msg);

  msg = MbOpenMsg(area_, MSG_READ, 2, 0);
  ASSERT_NE(msg, nullptr);
  for (uint32_t input : {READ_ALL, 5u}) {
    // Starts as a non-null pointer so that the check below shows MbReadMsg really stores null for
    // a message without control information, in the lending and the copying case alike.
    char* none = reinterpret_cast<char*>(&input);
    len = input;
    ASSERT_EQ(MbReadMsg(msg, nullptr, &none, &len, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(len, 0u);
  }
  MbCloseMsg(msg);
}

TEST_F(ReadTest, TextIsReadWholeOrInPieces) {
  Open();
  const std::string body = msgtest::Pattern(250, 'A');
  Add("\x01K", body);
  Add("\x01K", "");
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);

  char* whole = nullptr;
  uint32_t len = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, &whole, &len, nullptr), 1);
  ASSERT_EQ(len, 250u);
  // 251 bytes are compared because ReadMsgText allocates one byte more than it reads and puts a
  // NUL there; that byte is not counted in len.
  EXPECT_EQ(std::string(whole, 251), body + '\0');
  MbRelease(whole);

  // Pieces of at most 100 into the caller's buffer.
  char buffer[100];
  uint32_t pos = 0;
  std::string pieces;
  std::vector<uint32_t> sizes;
  // The fourth round starts at position 250, exactly the end of the text. ReadMsgText refuses only
  // a start beyond the end, so this succeeds with length 0, which is how a caller reading in
  // pieces learns that it is done.
  for (int i = 0; i < 4; i++) {
    char* into = buffer;
    len = 100;
    ASSERT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, &into, &len, &pos), 1);
    EXPECT_EQ(into, buffer);
    sizes.push_back(len);
    pieces.append(buffer, len);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{100, 100, 50, 0}));
  EXPECT_EQ(pos, 250u);
  EXPECT_EQ(pieces, body);

  // Library buffers for the rest of the text, however large the limit.
  for (uint32_t limit : {READ_ALL, 0xFFFFFFF0u}) {
    char* piece = nullptr;
    // Ten bytes remain from 240. The limit is cut to those ten before the buffer is allocated, so
    // 11 bytes are asked for and not nearly 4 GiB.
    pos = 240;
    len = limit;
    ASSERT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, &piece, &len, &pos), 1) << limit;
    EXPECT_EQ(std::string(piece, len + 1), body.substr(240) + '\0');
    EXPECT_EQ(pos, 250u);
    MbRelease(piece);
  }

  // 251 is the first position beyond the end. 0xFFFFFFFF checks that the sum is made in 64 bits:
  // in 32 bits it would wrap to one byte before the text and pass as a valid start.
  for (uint32_t bad : {251u, 0xFFFFFFFFu}) {
    char* none = nullptr;
    pos = bad;
    len = 10;
    EXPECT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, &none, &len, &pos), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(pos, bad);
    // A failed call hands out no copy of the control information either.
    char* ctrl = nullptr;
    // 0 is not READ_ALL, so a copy is made before the text read fails. The call then has to
    // release it and set both outputs back, or the caller would be left owning a buffer from a
    // failed call.
    uint32_t ctrlLen = 0;
    EXPECT_EQ(MbReadMsg(msg, nullptr, &ctrl, &ctrlLen, &none, &len, &pos), 0);
    EXPECT_EQ(ctrl, nullptr);
    EXPECT_EQ(ctrlLen, 0u);
  }
  MbCloseMsg(msg);

  msg = MbOpenMsg(area_, MSG_READ, 2, 0);
  ASSERT_NE(msg, nullptr);
  // A read of no bytes returns before anything is allocated, so the pointer stays null and there
  // is nothing to release.
  char* empty = nullptr;
  len = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, &empty, &len, nullptr), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(empty, nullptr);
  MbCloseMsg(msg);
}

TEST_F(ReadTest, UniqueIdInTheHeaderShowsOnlyThroughRawHandles) {
  Open();
  Add("", "one");
  Add("", "two");
  Patch32(base_ + ".SQD", DataOffset(1) + 214, 1234);  // msgUid under ATTR_UID
  const uint32_t attr2 = DataOffset(2);
  Patch32(base_ + ".SQD", attr2, 0);         // message 2: no ATTR_UID ...
  Patch32(base_ + ".SQD", attr2 + 214, 77);  // ... but an msgUid

  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header;
  ASSERT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(header.attr & ATTR_UID, 0u);
  EXPECT_EQ(uint32_t{header.msgUid}, 0u);
  // The id is not lost: ReadMsgHeader moves it into the handle's uid, then clears ATTR_UID and
  // msgUid in the header it keeps.
  EXPECT_EQ(msg->uid, 1234u);
  MbCloseMsg(msg);

  // The first two rows ask for the raw header by the message flag and by the area flag; either one
  // is enough. In the last two ATTR_UID is clear, so msgUid is left as stored whether the handle
  // is raw or not.
  struct Case {
    uint32_t msgNo, msgFlags, areaFlags, attr, msgUid;
  } cases[] = {{1, MSG_RAW_UID, 0, ATTR_UID, 1234},
               {1, 0, AF_RAW_UID, ATTR_UID, 1234},
               {2, 0, 0, 0, 77},
               {2, MSG_RAW_UID, 0, 0, 77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.msgNo << " " << c.msgFlags << " " << c.areaFlags);
    Open(c.areaFlags);
    msg = MbOpenMsg(area_, MSG_READ, static_cast<int32_t>(c.msgNo), c.msgFlags);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(uint32_t{header.attr}, c.attr);
    EXPECT_EQ(uint32_t{header.msgUid}, c.msgUid);
    MbCloseMsg(msg);
  }
}

TEST_F(ReadTest, ControlInformationCutShortIsTriedAgainLater) {
  Open();
  const std::string kludges = "\x01MSGID: " + msgtest::Pattern(60, 'a');
  Add(kludges, "text");
  const std::vector<uint8_t> data = Data();
  // The data file ends in the middle of the control information.
  const uint32_t cut = DataOffset(1) + MSG_HEADER_SIZE + 20;
  // Only 20 of the 68 control bytes are left. DataLiesInFile lets them pass, since endFrame still
  // covers them and a block of up to 64 KiB is not held against the file's length; the shortfall
  // shows when the read brings too few bytes.
  testutil::WriteBytes(base_ + ".SQD", std::vector<uint8_t>(data.begin(), data.begin() + cut));

  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header;
  char* ctrl = nullptr;
  uint32_t ctrlLen = READ_ALL;
  EXPECT_EQ(MbReadMsg(msg, &header, &ctrl, &ctrlLen, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(msg->ctrl, nullptr);
  EXPECT_EQ(msg->ctrlLen, 0u);
  // The flag must stay clear after a failure, or the next call would take the message for one
  // without control information and never read it.
  EXPECT_EQ(msg->state & msgbase::HS_CTRL_LOADED, 0u);

  testutil::WriteBytes(base_ + ".SQD", data);
  ctrlLen = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, &header, &ctrl, &ctrlLen, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(ctrl, ctrlLen), kludges);
  MbCloseMsg(msg);
}

TEST_F(ReadTest, ContradictingLengthsAreCorrectedAndNoted) {
  Open();
  const std::string body = msgtest::Pattern(100, 'a');
  Add("\x01K", body);
  const uint32_t frame = Entry(1).frameOffset;
  const uint32_t frameLength = StoredFrame(static_cast<int32_t>(frame)).frameLength;
  // Only msgLength is raised, so it contradicts frameLength and is cut down to it instead of
  // making the read fail.
  Patch32(base_ + ".SQD", frame + 16, frameLength + 50);  // msgLength past the frame

  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);
  // Cleared after the open, so that the code found below was set by MbReadMsg, which reports the
  // correction although it returns 1.
  MbSetError(ERR_NONE);
  char* text = nullptr;
  uint32_t len = READ_ALL;
  ASSERT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, &text, &len, nullptr), 1);
  EXPECT_EQ(MbGetError(), ERR_INVALID_SIZE);
  // The text now runs to the end of the frame: its length less the 238-byte header and the two
  // control bytes. That may take in bytes behind the body, so only the body's part is compared.
  EXPECT_EQ(len, frameLength - MSG_HEADER_SIZE - 2);
  EXPECT_EQ(std::string(text, body.size()), body);
  MbRelease(text);
  MbCloseMsg(msg);
}

// Frame headers of a damaged area may claim lengths of up to 4 GiB. They are
// refused before a buffer is allocated for them, so the outcome does not
// depend on how much memory there is.
TEST_F(ReadTest, LengthsBeyondTheDataFileAreRefusedBeforeAnyAllocation) {
  using Alloc = testutil::CountingAllocator;
  struct Case {
    const char* name;
    uint32_t frameLength, msgLength, ctrlLength;
    bool raiseEndFrame;  // endFrame claims far more than the file holds
    bool readText;       // else the control information
  };
  // frameLength always equals msgLength here, since a msgLength beyond the frame would be
  // corrected, not refused. The first two rows fail against endFrame. The last two pass it and
  // must exceed 64 KiB (199762 and 150000 bytes) for DataLiesInFile to go on to the file's real
  // length.
  const Case cases[] = {
      {"control information of 4 GiB", 0xFFFFFFF0, 0xFFFFFFF0, 0xF0000000, false, false},
      {"text of 4 GiB", 0xFFFFFFF0, 0xFFFFFFF0, 0, false, true},
      {"text within endFrame, beyond the file", 200000, 200000, 0, true, true},
      {"control within endFrame, beyond the file", 200000, 200000, 150000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // The library is ended and started again so that its allocations go through the counting
    // hooks.
    MbDone();
    Alloc::Reset();
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
    Open();
    Add("\x01K", "text");
    const uint32_t frame = Entry(1).frameOffset;
    Patch32(base_ + ".SQD", frame + 12, c.frameLength);
    Patch32(base_ + ".SQD", frame + 16, c.msgLength);
    Patch32(base_ + ".SQD", frame + 20, c.ctrlLength);
    // Still positive as a signed 32-bit value and below the highest offset ReadExactly accepts, so
    // neither of those limits is what refuses the read.
    if (c.raiseEndFrame) Patch32(base_ + ".SQD", 120, 0x7FFFFF00);
    Open();
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    MessageHeader header;
    char* ctrl = nullptr;
    uint32_t ctrlLen = READ_ALL;
    char* text = nullptr;
    uint32_t textLen = READ_ALL;
    if (c.readText) {
      // Header and control information are loaded beforehand, so that the allocation count taken
      // next covers the text read alone.
      ASSERT_EQ(MbReadMsg(msg, &header, &ctrl, &ctrlLen, nullptr, nullptr, nullptr), 1);
    }
    const int callsBefore = Alloc::calls;
    EXPECT_EQ(c.readText ? MbReadMsg(msg, nullptr, nullptr, nullptr, &text, &textLen, nullptr)
                         : MbReadMsg(msg, &header, &ctrl, &ctrlLen, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
    EXPECT_EQ(Alloc::calls, callsBefore) << "nothing was allocated for the claimed length";
    MbCloseMsg(msg);
    Close();
    // With handle and area closed, every block taken through the hooks must have been given back,
    // on the refused path too.
    EXPECT_EQ(Alloc::live, 0);
  }
  MbDone();
}

TEST_F(ReadTest, NextMessageIsFoundWithoutTheIndex) {
  Open();
  for (int i = 1; i <= 4; i++) Add("\x01MSGID: " + std::to_string(i), "t");
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(msg, nullptr);
  MbCloseMsg(msg);
  // With the index gone, only the cursor can find the following messages.
  std::vector<uint8_t> index = testutil::ReadBytes(base_ + ".SQI");
  testutil::WriteBytes(base_ + ".SQI", {});
  // The order matters: each number directly follows the message opened before it, starting from
  // message 1, which was opened while the index was still whole.
  for (uint32_t n = 2; n <= 4; n++) {
    msg = MbOpenMsg(area_, MSG_READ, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr) << n << ": " << MbGetError();
    MessageHeader header;
    char* ctrl = nullptr;
    uint32_t ctrlLen = READ_ALL;
    ASSERT_EQ(MbReadMsg(msg, &header, &ctrl, &ctrlLen, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(std::string(ctrl), "\x01MSGID: " + std::to_string(n));
    MbCloseMsg(msg);
  }
  testutil::WriteBytes(base_ + ".SQI", index);
}

}  // namespace
