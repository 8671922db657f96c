// Message handles: special numbers, modes, creation and replacement, and
// what closing an unwritten create-mode handle gives back.
#include "msgbase/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/check_test_util.h"
#include "msgbase/cursor.h"
#include "msgbase/message_test_util.h"
#include "msgbase/repair.h"
#include "msgbase/write.h"

namespace {

using checktest::CheckArea;
using msgbase::IndexEntry;
using msgtest::NewHeader;

// Small areas with known contents are built in files, worked on through message handles, and
// compared with the index entries, stored frames and base header that result. Fill gives message n
// the text "text n", so later checks can tell by content which message they got. The fixture's
// area_ and base_ carry the state between helpers; tests that need a fresh area for each case
// rename base_ before filling it and close the area at the end of the round. Where a state between
// two library steps is wanted, the internal lock and frame calls are used directly.
class MessageTest : public msgtest::AreaFixture {
 protected:
  // An area with messages 1 .. n, each with a short control block and text.
  void Fill(uint32_t n, uint32_t flags = 0) {
    Open(flags);
    for (uint32_t i = 1; i <= n; i++) {
      // The returned number equals i just when the area was empty before, so this also catches a
      // leftover area under the same name.
      ASSERT_EQ(Add("\x01MSGID: " + std::to_string(i), "text " + std::to_string(i)), i);
    }
  }
};

TEST_F(MessageTest, SpecialNumbersResolveAgainstTheCursor) {
  struct Case {
    uint32_t cursor, high;
    int32_t msgNo;
    uint32_t expected;  // 0 = ERR_NOT_FOUND
  } cases[] = {
      {0, 3, MSGNO_CURRENT, 0},
      {0, 3, MSGNO_PREV, 0},
      {0, 3, MSGNO_NEXT, 1},
      {0, 3, MSGNO_CURRENT_OR_PREV, 0},
      {0, 3, MSGNO_CURRENT_OR_NEXT, 1},
      {2, 3, MSGNO_CURRENT, 2},
      {2, 3, MSGNO_PREV, 1},
      {2, 3, MSGNO_NEXT, 3},
      {3, 3, MSGNO_NEXT, 0},
      {1, 3, MSGNO_PREV, 0},
      {3, 3, MSGNO_CURRENT_OR_NEXT, 3},
      {1, 3, MSGNO_CURRENT_OR_PREV, 1},
      // The area shrank behind the cursor.
      {5, 4, MSGNO_CURRENT, 0},
      {5, 4, MSGNO_PREV, 4},
      {5, 4, MSGNO_CURRENT_OR_NEXT, 0},
      {5, 4, MSGNO_CURRENT_OR_PREV, 4},
      {7, 4, MSGNO_PREV, 4},
      {0, 0, MSGNO_NEXT, 0},
      // Everything else passes unchanged, other negatives included.
      {2, 3, 0, 0},
      {2, 3, 9, 9},
      {2, 3, -6, 0xFFFFFFFA},
  };
  AreaHandle area{};
  for (const Case& c : cases) {
    area.cursor.msgNo = c.cursor;
    area.header.highMsg = c.high;
    uint32_t got = 12345;
    MbSetError(ERR_NONE);
    const bool ok = msgbase::ResolveMsgNo(&area, c.msgNo, &got);
    SCOPED_TRACE(testing::Message()
                 << "cursor " << c.cursor << " high " << c.high << " msgNo " << c.msgNo);
    const bool special = c.msgNo <= -1 && c.msgNo >= -5;
    if (special && c.expected == 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(MessageTest, OpeningNumberZeroResetsTheCursor) {
  Fill(3);
  MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 2, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->cursor.msgNo, 2u);
  MbCloseMsg(msg);

  EXPECT_EQ(MbOpenMsg(area_, MSG_READ, 0, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(area_->cursor.msgNo, 0u);
  EXPECT_EQ(area_->cursor.next, area_->header.firstFrame);
  for (int32_t n : {MSGNO_CURRENT, MSGNO_PREV, MSGNO_CURRENT_OR_PREV}) {
    EXPECT_EQ(MbOpenMsg(area_, MSG_READ, n, 0), nullptr) << n;
    EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  }
  msg = MbOpenMsg(area_, MSG_READ, MSGNO_CURRENT_OR_NEXT, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->msgNo, 1u);
  MbCloseMsg(msg);
}

TEST_F(MessageTest, WalkingByNextAndPrevVisitsEveryMessage) {
  Fill(4);
  std::vector<uint32_t> forward, backward;
  ASSERT_EQ(MbOpenMsg(area_, MSG_READ, 0, 0), nullptr);
  while (MsgHandle* msg = MbOpenMsg(area_, MSG_READ, MSGNO_NEXT, 0)) {
    forward.push_back(msg->msgNo);
    MbCloseMsg(msg);
  }
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  while (MsgHandle* msg = MbOpenMsg(area_, MSG_READ, MSGNO_PREV, 0)) {
    backward.push_back(msg->msgNo);
    MbCloseMsg(msg);
  }
  EXPECT_EQ(forward, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(backward, (std::vector<uint32_t>{3, 2, 1}));
  // A failed open leaves the cursor where it was.
  EXPECT_EQ(area_->cursor.msgNo, 1u);
  EXPECT_EQ(MbOpenMsg(area_, MSG_READ, 9, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(area_->cursor.msgNo, 1u);
}

TEST_F(MessageTest, ModesDecideWhatReadsAndWritesMayDo) {
  Fill(1);
  // Values other than the four modes still open an existing message, but the handle can neither
  // read nor write. 0x80000000 has the low bits of create mode, so this also shows that the whole
  // value is compared.
  struct Case {
    uint32_t mode;
    bool reads, writes;
  } cases[] = {{MSG_READ, true, false},
               {MSG_WRITE, false, true},
               {MSG_READ_WRITE, true, true},
               {4, false, false},
               {0x80000000u, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    MsgHandle* msg = MbOpenMsg(area_, c.mode, 1, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    MessageHeader header;
    EXPECT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), c.reads);
    if (!c.reads) {
      EXPECT_EQ(MbGetError(), ERR_CANT_READ);
    }
    header = NewHeader("Someone");
    // Taken after the opening, so a difference could come just from the refused write.
    const std::vector<uint8_t> before = Data();
    EXPECT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), c.writes);
    if (!c.writes) {
      EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
      EXPECT_EQ(Data(), before);
    }
    EXPECT_EQ(MbCloseMsg(msg), 1);
  }
  // Create mode can write but not read, even though the message being replaced has content.
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 1, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(MbReadMsg(msg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_READ);
  MbCloseMsg(msg);
}

TEST_F(MessageTest, DeadHandlesAreRefused) {
  Open();
  EXPECT_EQ(MbOpenMsg(nullptr, MSG_READ, 1, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbCloseMsg(nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  MsgHandle fake{};
  // The area pointer is valid, so the refusal has to come from the magic value alone.
  fake.magic = msgbase::MSG_HANDLE_FREED;
  fake.area = area_;
  // Clears the code left by the null handle, which was the same one; otherwise the check after the
  // close would prove nothing.
  MbSetError(ERR_NONE);
  EXPECT_EQ(MbCloseMsg(&fake), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  MessageHeader header = NewHeader();
  EXPECT_EQ(MbWriteMsg(&fake, &header, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(MbReadMsg(&fake, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

TEST_F(MessageTest, CreationReservesNumberAndUidAndUnwrittenCloseGivesThemBack) {
  // With two messages in the area, none of these numbers names an existing one: 3 and 100 are too
  // high, and -6 becomes a huge unsigned number. Each of them therefore creates message 3 instead
  // of replacing a message.
  for (int32_t msgNo : {0, 3, 100, -6}) {
    SCOPED_TRACE(msgNo);
    base_ = dir_.File("area" + std::to_string(msgNo));
    Fill(2);
    const uint32_t nextUid = area_->header.nextUid;
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, msgNo, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    EXPECT_EQ(msg->msgNo, 3u);
    EXPECT_EQ(msg->uid, nextUid);
    EXPECT_EQ(area_->header.nextUid, nextUid + 1);
    EXPECT_EQ(MbCountMsgs(area_), 3u);
    const IndexEntry reserved = Entry(3);
    // Until the header is written, the entry holds the number and the id but points at no frame,
    // and its hash is all ones.
    EXPECT_EQ(reserved.frameOffset, 0u);
    EXPECT_EQ(reserved.uid, nextUid);
    EXPECT_EQ(reserved.toHash, 0xFFFFFFFFu);

    EXPECT_EQ(MbCloseMsg(msg), 1);
    EXPECT_EQ(MbCountMsgs(area_), 2u);
    EXPECT_EQ(area_->header.highMsg, 2u);
    EXPECT_EQ(area_->header.nextUid, nextUid + 1);  // the id stays used
    EXPECT_EQ(CheckArea(area_), "");
    Close();
  }
}

TEST_F(MessageTest, UniqueIdsStopBeforeWrappingToZero) {
  Open();
  // Handing out this id would make the next one 0, so the creation is refused before the count or
  // nextUid changes.
  ChangeBaseHeader([](msgbase::BaseHeader& h) { h.nextUid = 0xFFFFFFFF; });
  EXPECT_EQ(MbOpenMsg(area_, MSG_CREATE, 0, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_DATA_SIZE_LIMIT);
  EXPECT_EQ(MbCountMsgs(area_), 0u);
  EXPECT_EQ(area_->header.nextUid, 0xFFFFFFFFu);
  EXPECT_EQ(CheckArea(area_), "");
}

TEST_F(MessageTest, AnIdTakenForAnEntryThatCannotBePlacedStaysUsed) {
  Fill(2);
  // The base header claims more messages than the index holds.
  ChangeBaseHeader([](msgbase::BaseHeader& h) { h.msgCount = h.highMsg = 4; });
  const uint32_t nextUid = area_->header.nextUid;
  EXPECT_EQ(MbOpenMsg(area_, MSG_CREATE, 0, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_INDEX);
  EXPECT_EQ(area_->header.nextUid, nextUid + 1);
  EXPECT_EQ(area_->header.highMsg, 4u);
  EXPECT_EQ(area_->header.msgCount, 4u);
  EXPECT_EQ(area_->locks.headerLevels, 0);
}

TEST_F(MessageTest, ReplacementKeepsNumberUidAndPlaceAndRetiresTheOldFrame) {
  Fill(3);
  const IndexEntry before = Entry(2);
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  ASSERT_NE(msg, nullptr) << MbGetError();
  EXPECT_EQ(msg->msgNo, 2u);
  EXPECT_EQ(msg->uid, before.uid);
  EXPECT_EQ(MbCountMsgs(area_), 3u);
  // While the replacement is pending, the index entry points nowhere and the old frame is marked
  // as in use, but the message still counts.
  EXPECT_EQ(Entry(2).frameOffset, 0u);
  EXPECT_EQ(StoredFrame(static_cast<int32_t>(before.frameOffset)).frameType, msgbase::FT_IN_USE);

  // Nobody else gets at the message meanwhile.
  MsgHandle* second = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  // The entry has no frame offset now, so a second replacement finds no frame to detach.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_INDEX);
  EXPECT_EQ(MbOpenMsg(area_, MSG_READ, 0, 0), nullptr);  // cursor before message 1
  EXPECT_EQ(MbOpenMsg(area_, MSG_READ, 2, 0), nullptr);  // through the index: offset 0
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  // With the cursor on message 1, message 2 is one step away and is reached through the frame
  // chain instead of the index. The old frame is still there with its in-use mark, hence a
  // different error from the one above.
  MsgHandle* first = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(first, nullptr);
  MbCloseMsg(first);
  EXPECT_EQ(MbOpenMsg(area_, MSG_READ, MSGNO_NEXT, 0), nullptr);  // through the cursor
  EXPECT_EQ(MbGetError(), ERR_FRAME_IN_USE);

  const std::string text = msgtest::Pattern(1000, 'a');  // does not fit the old frame
  MessageHeader header = NewHeader("New");
  ASSERT_EQ(MbWriteMsg(msg, &header, "\x01X", 2, text.data(), 1000, nullptr, 1000), 1)
      << MbGetError();
  ASSERT_EQ(MbCloseMsg(msg), 1);

  const IndexEntry after = Entry(2);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_NE(after.frameOffset, before.frameOffset);
  // The old frame became free when the replacement was closed, and it is the first one on the free
  // chain.
  EXPECT_EQ(area_->header.firstFreeFrame, static_cast<int32_t>(before.frameOffset));
  EXPECT_EQ(StoredFrame(static_cast<int32_t>(before.frameOffset)).frameType, msgbase::FT_FREE);
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(Read(2).text, text);
  EXPECT_EQ(Read(3).text, "text 3");

  // A replacement that fits gets the freed frame back, first fit.
  msg = MbOpenMsg(area_, MSG_CREATE, 3, 0);
  ASSERT_NE(msg, nullptr);
  // Before the first write the handle still names the old frame, which is kept here to recognise
  // it on the free chain later.
  const int32_t oldThird = msg->frameOfs;
  header = NewHeader();
  // Five bytes of text without control information fit into the freed frame, which held 9 bytes of
  // control information and 6 of text.
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "short", 5, nullptr, 5), 1);
  EXPECT_EQ(msg->frameOfs, static_cast<int32_t>(before.frameOffset));
  ASSERT_EQ(MbCloseMsg(msg), 1);
  // The two frames have changed roles: the one from message 2 now holds message 3, and the old one
  // of message 3 is free.
  EXPECT_EQ(area_->header.firstFreeFrame, oldThird);
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(Read(3).text, "short");
}

TEST_F(MessageTest, UnwrittenReplacementGetsItsMessageBack) {
  Fill(3);
  const IndexEntry before = Entry(2);
  // Taken before the opening, which marks the old frame as in use. Equality after the close means
  // that the mark was undone exactly and nothing was appended.
  const std::vector<uint8_t> data = Data();
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  // A failed first write (no header) obtains nothing.
  EXPECT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, "x", 1, nullptr, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  // A control length of 5 with a null pointer is refused too, before any frame is obtained.
  EXPECT_EQ(MbWriteMsg(msg, &header, nullptr, 5, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbCloseMsg(msg), 1);

  const IndexEntry after = Entry(2);
  EXPECT_EQ(after.frameOffset, before.frameOffset);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.toHash, before.toHash);
  EXPECT_EQ(Data(), data);
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(Read(2).text, "text 2");
}

TEST_F(MessageTest, CreationWhoseHeaderNeverArrivedLeavesNoFrameBehind) {
  // As after a failed header write: the frame was obtained (and, for a new
  // message, linked), the index entry never pointed at it. A new message
  // leaves no trace; a replaced one keeps its old frame, which it never
  // takes again, not even when it fits (textTotal 0).
  struct Case {
    int32_t msgNo;
    uint32_t textTotal;
  };
  for (const Case c : {Case{0, 2000}, Case{2, 2000}, Case{2, 0}}) {
    SCOPED_TRACE(testing::Message() << c.msgNo << " " << c.textTotal);
    base_ = dir_.File("area" + std::to_string(c.msgNo) + "-" + std::to_string(c.textTotal));
    Fill(3);
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, c.msgNo, 0);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(msgbase::LockBaseHeader(area_), 1);
    ASSERT_EQ(msgbase::AllocMsgFrame(msg, 0, c.textTotal), 1);
    ASSERT_EQ(msgbase::UnlockBaseHeader(area_), 1);
    const int32_t frame = msg->frameOfs;
    // Only a new message's frame is in the chain, for the cursor to name.
    if (c.msgNo == 0) {
      EXPECT_EQ(area_->cursor.msgNo, msg->msgNo);
    }
    EXPECT_EQ(MbCloseMsg(msg), 1);
    EXPECT_EQ(CheckArea(area_), "");
    EXPECT_EQ(MbCountMsgs(area_), 3u);
    if (c.msgNo == 0) {
      EXPECT_EQ(StoredFrame(frame).frameType, msgbase::FT_FREE);
      EXPECT_EQ(Entry(4).frameOffset, 0u) << "the reserved slot is spare again";
    } else {
      EXPECT_EQ(Read(2).text, "text 2");
      EXPECT_EQ(Read(2).ctrl, "\x01MSGID: 2");
      EXPECT_NE(frame, static_cast<int32_t>(Entry(2).frameOffset));
      EXPECT_EQ(StoredFrame(frame).frameType, msgbase::FT_FREE);
    }
    EXPECT_EQ(Read(1).text, "text 1");
    EXPECT_EQ(Read(3).text, "text 3");
    Close();
  }
}

// The old frame stays in place until the close, whatever is added
// meanwhile: a replacement closed before its header arrived leaves the old
// message where it was.
TEST_F(MessageTest, ReplacementDroppedAfterOthersWereAddedKeepsTheOldMessage) {
  Fill(3);
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  ASSERT_NE(msg, nullptr);
  // The lock covers just the frame allocation and is given back before Add creates its message
  // through the ordinary calls.
  ASSERT_EQ(msgbase::LockBaseHeader(area_), 1);
  ASSERT_EQ(msgbase::AllocMsgFrame(msg, 0, 2000), 1);
  ASSERT_EQ(msgbase::UnlockBaseHeader(area_), 1);
  // The new message joins the chain while message 2 still has its old frame there and its new
  // frame is not linked. The close must then give up the new frame without disturbing message 4.
  ASSERT_EQ(Add("\x01MSGID: 4", "new"), 4u);
  EXPECT_EQ(MbCloseMsg(msg), 1);
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(MbCountMsgs(area_), 4u);
  EXPECT_EQ(Read(2).text, "text 2");
  EXPECT_EQ(Read(3).text, "text 3");
  EXPECT_EQ(Read(4).text, "new");
}

TEST_F(MessageTest, PendingReplacementsOfNeighboursKeepTheChainsApart) {
  Fill(4);
  // Messages 2 and 3 are neighbours in the chain, so when one replacement is finished, the frame
  // beside it belongs to another that is still pending. Links remembered from the opening would be
  // out of date by then.
  MsgHandle* a = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  MsgHandle* b = MbOpenMsg(area_, MSG_CREATE, 3, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  MessageHeader header = NewHeader();
  const std::string big = msgtest::Pattern(600, 'k');
  ASSERT_EQ(MbWriteMsg(a, &header, nullptr, 0, big.data(), 600, nullptr, 600), 1);
  // The different lengths let the reads below tell which text ended up in which message.
  ASSERT_EQ(MbWriteMsg(b, &header, nullptr, 0, big.data(), 500, nullptr, 500), 1);
  MbCloseMsg(a);
  MbCloseMsg(b);
  EXPECT_EQ(CheckArea(area_), "");
  EXPECT_EQ(Read(1).text, "text 1");
  EXPECT_EQ(Read(2).text, big);
  EXPECT_EQ(Read(3).text, big.substr(0, 500));
  EXPECT_EQ(Read(4).text, "text 4");
}

TEST_F(MessageTest, AMessageOpenElsewhereIsNotReplaced) {
  // A handle opened before the replacement would go on writing the old frame
  // after it was freed, and reused by another message.
  for (uint32_t mode : {uint32_t{MSG_READ}, uint32_t{MSG_WRITE}, uint32_t{MSG_READ_WRITE}, 4u}) {
    SCOPED_TRACE(mode);
    base_ = dir_.File("area" + std::to_string(mode));
    Fill(3);
    const IndexEntry before = Entry(2);
    // Together with the index entry, this shows that the refusal comes before the old frame is
    // marked or detached.
    const std::vector<uint8_t> data = Data();
    MsgHandle* open = MbOpenMsg(area_, mode, 2, 0);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(MbOpenMsg(area_, MSG_CREATE, 2, 0), nullptr);
    EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
    EXPECT_EQ(Data(), data);
    EXPECT_EQ(Entry(2).frameOffset, before.frameOffset);
    // The others can still be replaced.
    MsgHandle* other = MbOpenMsg(area_, MSG_CREATE, 3, 0);
    ASSERT_NE(other, nullptr) << MbGetError();
    EXPECT_EQ(MbCloseMsg(other), 1);
    EXPECT_EQ(MbCloseMsg(open), 1);
    // The same call succeeds once the other handle is closed, so the refusal depended on that
    // handle and not on the message.
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    EXPECT_EQ(MbCloseMsg(msg), 1);
    EXPECT_EQ(CheckArea(area_), "");
    Close();
  }
}

TEST_F(MessageTest, ReplacementWithoutANewFramePutsTheOldOneBack) {
  Fill(3);
  // Free the frame of message 3 by replacing it with a larger message, then
  // damage the free chain so that no frame can be found on it.
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 3, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  const std::string big = msgtest::Pattern(700, 'q');
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, big.data(), 700, nullptr, 700), 1);
  MbCloseMsg(msg);
  // This is the old frame of message 3, left behind because 700 bytes did not fit into it.
  const int32_t freeFrame = area_->header.firstFreeFrame;
  ASSERT_NE(freeFrame, 0);
  msgtest::Patch32(base_ + ".SQD", static_cast<uint32_t>(freeFrame) + 24, 0x7);  // bad type

  const IndexEntry before = Entry(2);
  msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  ASSERT_NE(msg, nullptr);
  // The free chain is searched before a frame is added at the end of the file, so the damaged
  // entry makes the write fail even for one byte of text.
  EXPECT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "x", 1, nullptr, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  const msgbase::FrameHeader old = StoredFrame(static_cast<int32_t>(before.frameOffset));
  EXPECT_EQ(old.frameType, msgbase::FT_IN_USE);
  // The old frame keeps its lengths while it is marked as in use, so the close can restore the
  // message from it.
  EXPECT_NE(old.msgLength, 0u);
  EXPECT_EQ(MbCloseMsg(msg), 1);
  EXPECT_EQ(Entry(2).frameOffset, before.frameOffset);
  EXPECT_EQ(Read(2).text, "text 2");
  // The free chain is still damaged here, so the messages are read one by one instead of checking
  // the whole area.
  EXPECT_EQ(Read(3).text, big);
}

TEST_F(MessageTest, WriteHandleOfALockedAreaHoldsTheLockUntilClosed) {
  Fill(2, AF_CACHE);
  MsgHandle* reader = MbOpenMsg(area_, MSG_READ, 1, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(area_->locks.headerLevels, 0);
  EXPECT_EQ(reader->state & msgbase::HS_HOLDS_LOCK, 0u);
  MsgHandle* writer = MbOpenMsg(area_, MSG_WRITE, 2, 0);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(area_->locks.headerLevels, 1);
  EXPECT_NE(writer->state & msgbase::HS_HOLDS_LOCK, 0u);
  EXPECT_EQ(MbCloseMsg(writer), 1);
  EXPECT_EQ(area_->locks.headerLevels, 0);
  EXPECT_EQ(MbCloseMsg(reader), 1);

  // Without the area lock no handle keeps one.
  Close();
  Open();
  writer = MbOpenMsg(area_, MSG_WRITE, 2, 0);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(area_->locks.headerLevels, 0);
  EXPECT_EQ(area_->locks.areaLevels, 0);
  MbCloseMsg(writer);
}

// Two handles of this process on one area: the cached one holds the area
// lock, so it reads through the read cache; the other holds no lock and
// rewrites headers and texts meanwhile, as the library lets it. The lock
// holder reads each change at once, its own and the other's, whatever the
// size of its blocks.
TEST_F(MessageTest, ChangesThroughAnUnlockedHandleReachTheLockHolderAtOnce) {
  for (const char* size : {"4K", "1M"}) {
    SCOPED_TRACE(size);
    testutil::ScopedEnv cache("MSGBASE_READ_CACHE", size);
    base_ = dir_.File(std::string("area") + size);
    Open();
    for (uint32_t i = 1; i <= 40; i++) {
      ASSERT_EQ(Add("\x01MSGID: " + std::to_string(i), msgtest::Pattern(300, 'a')), i);
    }
    Open(AF_CACHE);
    ASSERT_EQ(area_->locks.areaLevels, 1);
    AreaHandle* other = MbOpenArea(base_.c_str(), AREA_OPEN, 0, nullptr);
    ASSERT_NE(other, nullptr) << MbGetError();
    for (uint32_t n = 1; n <= 40; n++) ASSERT_EQ(Read(n).text, msgtest::Pattern(300, 'a'));
    for (uint32_t n = 1; n <= 40; n += 3) {
      SCOPED_TRACE(n);
      const std::string subject = "Rewritten " + std::to_string(n);
      MessageHeader header = NewHeader("All", "Sender", subject.c_str());
      const std::string text = msgtest::Pattern(300, static_cast<char>('A' + n % 20));
      // Every other rewrite goes through the lock holder itself.
      AreaHandle* writer = n % 2 == 0 ? area_ : other;
      MsgHandle* msg = MbOpenMsg(writer, MSG_WRITE, static_cast<int32_t>(n), 0);
      ASSERT_NE(msg, nullptr) << MbGetError();
      uint32_t at = 0;
      ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, text.data(), 300, &at, 0), 1) << MbGetError();
      ASSERT_EQ(MbCloseMsg(msg), 1);
      const Content seen = Read(n);
      EXPECT_STREQ(seen.header.subject, subject.c_str());
      EXPECT_EQ(seen.text, text);
      if (n < 40) {
        EXPECT_STREQ(Read(n + 1).header.subject, "Subject") << "its neighbour stays";
      }
    }
    EXPECT_EQ(MbCloseArea(other), 1);
    EXPECT_EQ(CheckArea(area_), "");
    Close();
  }
}

TEST_F(MessageTest, OpenHandlesAreListedNewestFirstAndClosedWithTheArea) {
  Fill(3);
  MsgHandle* a = MbOpenMsg(area_, MSG_READ, 1, 0);
  MsgHandle* b = MbOpenMsg(area_, MSG_READ, 2, 0);
  MsgHandle* c = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(area_->openMsgs, &c->link);
  // Positions count from 0 at the newest handle: c is 0, b is 1 and a is 2. Closing b moves a up
  // to 1.
  EXPECT_EQ(msgbase::OpenListPosition(a), 2);
  EXPECT_EQ(msgbase::OpenListPosition(b), 1);
  ASSERT_EQ(MbCloseMsg(b), 1);
  EXPECT_EQ(msgbase::OpenListPosition(a), 1);
  // The close succeeds and still sets an error code, to report that handles were open.
  EXPECT_EQ(MbCloseArea(area_), 1);
  // The handle is dead now, so the fixture must not use it again.
  area_ = nullptr;
  EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
  // The unwritten creation was undone by the close.
  Open();
  EXPECT_EQ(MbCountMsgs(area_), 3u);
  EXPECT_EQ(CheckArea(area_), "");
}

using FailingHooks = testutil::CountingAllocator;

TEST_F(MessageTest, EveryFailedAllocationFailsCleanly) {
  // The library is shut down and started again with the counting hooks before the area exists, so
  // the area's own memory is counted as well.
  MbDone();
  FailingHooks::Reset();
  ASSERT_EQ(MbInit(&FailingHooks::HOOKS), 1);
  Fill(2);
  // Create a message with control information and text, then read both
  // back as copies in library buffers.
  auto attempt = [&]() {
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    if (msg == nullptr) return false;
    MessageHeader header = NewHeader();
    const bool written = MbWriteMsg(msg, &header, "\x01K", 2, "text", 4, nullptr, 4) == 1;
    // The code is saved across the close, which makes library calls of its own, so the caller sees
    // why the write failed.
    const ErrorCode code = MbGetError();
    MbCloseMsg(msg);
    MbSetError(code);
    if (!written) return false;
    msg = MbOpenMsg(area_, MSG_READ, static_cast<int32_t>(MbCountMsgs(area_)), 0);
    if (msg == nullptr) return false;
    // Null pointers ask the library to allocate the buffers. They also stay null if the read fails
    // early, and both are released either way.
    char* ctrl = nullptr;
    uint32_t ctrlLen = 0;
    char* text = nullptr;
    uint32_t textLen = READ_ALL;
    const bool read = MbReadMsg(msg, nullptr, &ctrl, &ctrlLen, &text, &textLen, nullptr) == 1;
    MbRelease(ctrl);
    MbRelease(text);
    MbCloseMsg(msg);
    return read;
  };
  // Round n makes the nth allocation fail, so each allocation of the sequence gets its turn. If a
  // round needs six, rounds 1 to 6 fail and round 7 succeeds, because its failure point is never
  // reached.
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    const int liveBefore = FailingHooks::live;
    const uint32_t countBefore = MbCountMsgs(area_);
    FailingHooks::calls = 0;
    FailingHooks::failAt = n;
    MbSetError(ERR_NONE);
    const bool ok = attempt();
    // Failures are switched off before the checks, which may allocate memory themselves.
    FailingHooks::failAt = 0;
    EXPECT_EQ(FailingHooks::live, liveBefore);
    EXPECT_EQ(CheckArea(area_), "");
    if (ok) break;
    EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
    // When the failure hits the reading half, the message just written stays, so the area may have
    // grown by one.
    EXPECT_LE(MbCountMsgs(area_), countBefore + 1);
    // Ends the loop if the attempts never succeed.
    ASSERT_LT(n, 50);
  }
  // The area is closed while the counting hooks are still in place, so its memory goes back
  // through the hooks it came from. The default ones are set again afterwards for the tests that
  // follow.
  Close();
  MbDone();
  AllocatorHooks defaults = {nullptr, nullptr, nullptr};
  MbInit(&defaults);
}

// A writer without the cache level meets what a trim of message 1 of 6 that
// stopped after its base header leaves: the count, highMsg and firstFrame
// committed, the index not yet shifted (the count's slots still name the
// trimmed message, and message 6's entry lies beyond the count, in the slot
// a new entry takes). It puts the trim right before it changes anything: a
// new message does not take message 6's slot, a replacement of message 2
// replaces what is message 2 now, a trim to the limit (made for the new
// message, or at the close) trims what are the first messages now, and a
// header rewritten in place without the lock lands in message 1's frame,
// not in the one trimmed off.
TEST_F(MessageTest, AnUncachedWriterPutsAStoppedTrimRightFirst) {
  struct Case {
    const char* name;
    uint32_t mode;
    int32_t msgNo;  // MSG_CREATE: 0 for a new message
    uint32_t maxMsgs;
    uint32_t flags;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a new message",
       MSG_CREATE,
       0,
       0,
       0,
       {"text 2", "text 3", "text 4", "text 5", "text 6", "written"}},
      {"a replacement", MSG_CREATE, 2, 0, 0, {"text 2", "written", "text 4", "text 5", "text 6"}},
      {"a new message at the limit",
       MSG_CREATE,
       0,
       5,
       0,
       {"text 3", "text 4", "text 5", "text 6", "written"}},
      {"a trim at the close",
       MSG_CREATE,
       0,
       5,
       AF_DEFER_TRIM,
       {"text 3", "text 4", "text 5", "text 6", "written"}},
      {"a header rewritten",
       MSG_WRITE,
       1,
       0,
       0,
       {"text 2", "text 3", "text 4", "text 5", "text 6"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = dir_.File("area" + std::to_string(round++));
    Fill(6);
    Close();
    const std::vector<uint8_t> index = testutil::ReadBytes(base_ + ".SQI");
    msgtest::Patch32(base_ + ".SQD", msgbase::BH_MSG_COUNT, 5);
    msgtest::Patch32(base_ + ".SQD", msgbase::BH_HIGH_MSG, 5);
    msgtest::Patch32(base_ + ".SQD", msgbase::BH_FIRST_FRAME, testutil::Get32(index, 12));
    msgtest::Patch32(base_ + ".SQD", msgbase::BH_MAX_MSGS, c.maxMsgs);
    Open(c.flags);
    MsgHandle* msg = MbOpenMsg(area_, c.mode, c.msgNo, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    MessageHeader header = NewHeader("All", "Sender", "written");
    const std::string text = "written";
    const uint32_t length = c.mode == MSG_CREATE ? 7 : 0;
    ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, length != 0 ? text.data() : nullptr, length,
                         nullptr, length),
              1)
        << MbGetError();
    ASSERT_EQ(MbCloseMsg(msg), 1) << MbGetError();
    Close();
    // Judged by the files, without a handle that would mend them.
    Open(0);
    EXPECT_EQ(CheckArea(area_), "");
    ASSERT_EQ(MbCountMsgs(area_), c.texts.size());
    for (uint32_t n = 1; n <= c.texts.size(); n++) {
      const Content read = Read(n);
      EXPECT_EQ(read.text, c.texts[n - 1]) << n;
      const bool written = c.mode == MSG_WRITE ? n == 1 : read.text == "written";
      EXPECT_EQ(std::string(read.header.subject) == "written", written) << n;
    }
    Close();
  }
}

// On a sound area the look for that trace is one read of the slot beyond
// the count, and nothing else: under the lock of a creation, and for a
// rewrite without the lock (which takes no lock then).
TEST_F(MessageTest, AnUncachedWriterLooksForAStoppedTrimByOneRead) {
  Fill(3);
  const auto opsOf = [](const std::function<void()>& steps) {
    faulttest::InstallPlan({});
    steps();
    faulttest::OpLog log = faulttest::CurrentLog();
    faulttest::UninstallPlan();
    return log;
  };
  ASSERT_EQ(msgbase::LockBaseHeader(area_), 1);
  faulttest::OpLog log = opsOf([this] { EXPECT_EQ(msgbase::RepairBeforeUncachedWrite(area_), 1); });
  ASSERT_EQ(msgbase::UnlockBaseHeader(area_), 1);
  EXPECT_EQ(log.total, 1u);
  EXPECT_EQ(log.byKind[static_cast<int>(faulttest::OpKind::READ)], 1u);
  log = opsOf([this] { EXPECT_EQ(msgbase::RepairBeforeUncachedRewrite(area_), 1); });
  EXPECT_EQ(log.total, 1u);
  EXPECT_EQ(log.byKind[static_cast<int>(faulttest::OpKind::READ)], 1u);
}

}  // namespace
