/*
 * Exercises the frame routines against small areas whose bytes are built by hand. A RawArea
 * collects frames, Link joins them, and a TestArea saves the result to files and provides an area
 * handle; the test then calls a routine and compares its result, the error code, the header in
 * memory or the bytes on disk. Damage to link fields must go in after Link, which would overwrite
 * it, and before the TestArea is built, which is when the files are written.
 */
#include "msgbase/frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/base/file.h"
#include "msgbase/check_test_util.h"
#include "msgbase/cursor.h"
#include "msgbase/frame_test_util.h"
#include "msgbase/msg_data.h"
#include "msgbase/msg_header.h"

namespace {

using namespace msgbase;
using frametest::RawArea;
using frametest::TestArea;
using testutil::Get32;
using testutil::Put32;

// The library is set up before a test body and shut down after it. A TestArea is local to the
// body, so its handle is freed before MbDone runs.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MbInit(nullptr), 1); }
  void TearDown() override { MbDone(); }

  // Eight distinct non-zero values, none of them a valid magic, so a header that was left alone
  // differs from one that was cleared or filled.
  static FrameHeader Sentinel() { return {1, 2, 3, 4, 5, 6, 7, 8}; }
  static bool SameHeader(const FrameHeader& a, const FrameHeader& b) {
    return a.magic == b.magic && a.nextFrame == b.nextFrame && a.prevFrame == b.prevFrame &&
           a.frameLength == b.frameLength && a.msgLength == b.msgLength &&
           a.ctrlLength == b.ctrlLength && a.frameType == b.frameType && a.reserved == b.reserved;
  }
};

// The values are chosen so that a swapped byte or field shows: nextFrame 0x11223344 must appear as
// 44 33 22 11 at byte 4, and prevFrame 0x05060708 as 08 07 06 05 at byte 8.
TEST_F(FrameTest, HeaderIsStoredLittleEndianFieldByField) {
  const FrameHeader frame = {FRAME_MAGIC, 0x11223344, 0x05060708, 0x01020304,
                             0x0A0B0C0D,  0x10203040, 3,          0xBEEF};
  uint8_t bytes[FRAME_HEADER_SIZE];
  EncodeFrameHeader(frame, bytes);
  const uint8_t expected[FRAME_HEADER_SIZE] = {
      0x53, 0x44, 0xAE, 0xAF, 0x44, 0x33, 0x22, 0x11, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
      0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x40, 0x30, 0x20, 0x10, 0x03, 0x00, 0xEF, 0xBE};
  EXPECT_EQ(std::memcmp(bytes, expected, FRAME_HEADER_SIZE), 0);
  // Starting from the sentinel makes a field that decoding skips keep a wrong value and fail the
  // comparison.
  FrameHeader back = Sentinel();
  DecodeFrameHeader(bytes, &back);
  EXPECT_TRUE(SameHeader(back, frame));
}

// Frames at 256 and 384 (100 data bytes each): endFrame is 512.
TEST_F(FrameTest, ReadFrameHeaderChecksOffsetThenBytesThenMagicThenLinks) {
  struct Case {
    const char* name;
    int32_t offset;
    uint32_t field;  // frame header field patched at 256, or UINT32_MAX
    uint32_t value;
    size_t cutTo;  // data file cut to this length, or 0
    ErrorCode expected;
  };
  const uint32_t none = UINT32_MAX;
  // Both limits are probed from either side: a link may equal endFrame (512) but not 513, and 255
  // lies just below the 256-byte base header. Cutting the file at 384 + 27 leaves the second
  // header one byte short. A next link of 0xFFFFFF00 is -256 once signed.
  const Case cases[] = {
      {"offset 0", 0, none, 0, 0, ERR_INVALID_PARAM},
      {"offset length - 1", 255, none, 0, 0, ERR_INVALID_PARAM},
      {"offset endFrame", 512, none, 0, 0, ERR_INVALID_PARAM},
      {"offset past endFrame", 0x7FFFFFFF, none, 0, 0, ERR_INVALID_PARAM},
      {"negative offset", -256, none, 0, 0, ERR_INVALID_PARAM},
      {"good frame", 256, none, 0, 0, ERR_NONE},
      {"good second frame", 384, none, 0, 0, ERR_NONE},
      {"next link equal to endFrame", 256, FH_NEXT_FRAME, 512, 0, ERR_NONE},
      {"prev link equal to endFrame", 256, FH_PREV_FRAME, 512, 0, ERR_NONE},
      {"header cut short", 384, none, 0, 384 + 27, ERR_INVALID_DATA},
      {"nothing behind the offset", 384, none, 0, 384, ERR_INVALID_DATA},
      {"bad magic", 256, FH_MAGIC, 0x12345678, 0, ERR_INVALID_FRAME},
      {"prev below length", 256, FH_PREV_FRAME, 255, 0, ERR_INVALID_FRAME},
      {"next below length", 256, FH_NEXT_FRAME, 1, 0, ERR_INVALID_FRAME},
      {"negative next", 256, FH_NEXT_FRAME, 0xFFFFFF00, 0, ERR_INVALID_FRAME},
      {"prev past endFrame", 256, FH_PREV_FRAME, 513, 0, ERR_INVALID_FRAME},
      {"next past endFrame", 256, FH_NEXT_FRAME, 0x7FFFFFFF, 0, ERR_INVALID_FRAME},
      {"prev is the frame itself", 256, FH_PREV_FRAME, 256, 0, ERR_INVALID_FRAME},
      {"next is the frame itself", 256, FH_NEXT_FRAME, 256, 0, ERR_INVALID_FRAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw;
    raw.AddMessage(100);
    raw.AddMessage(100);
    raw.Link();
    // This follows Link, which would write the correct links over the damage.
    if (c.field != none) Put32(&raw.data, 256 + c.field, c.value);
    const int32_t endFrame = raw.EndFrame();
    if (c.cutTo != 0) raw.data.resize(c.cutTo);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    // The header keeps the full end of 512 even when the file was cut, so offset 384 passes the
    // range check and it is the read that fails.
    t.area->header.endFrame = endFrame;
    // Cleared first, so a good case that expects ERR_NONE also shows that the call recorded no
    // error.
    MbSetError(ERR_NONE);
    FrameHeader frame = Sentinel();
    const int32_t ok = ReadFrameHeader(t.area, &frame, c.offset);
    EXPECT_EQ(ok, c.expected == ERR_NONE ? 1 : 0);
    EXPECT_EQ(MbGetError(), c.expected);
    if (ok) {
      EXPECT_EQ(frame.magic, FRAME_MAGIC);
      EXPECT_EQ(frame.frameLength, 100u);
    } else {
      // A refused read must leave the caller's header as it was, even where the bytes were read
      // and only then found bad.
      EXPECT_TRUE(SameHeader(frame, Sentinel()));
    }
  }
}

// The lowest frame offset comes from the base header's own length, not from a fixed 256: with 300
// bytes, 299 is refused for reading and writing alike, and 300 is the first frame.
TEST_F(FrameTest, LargerBaseHeaderMovesTheLowestFrameOffset) {
  RawArea raw(300);
  raw.AddMessage(100);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  FrameHeader frame{};
  EXPECT_EQ(ReadFrameHeader(t.area, &frame, 299), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(WriteFrameHeader(t.area, frame, 299), 0);
  EXPECT_EQ(ReadFrameHeader(t.area, &frame, 300), 1);
}

TEST_F(FrameTest, WriteFrameHeaderWritesOnlyWithinTheFrames) {
  RawArea raw;
  raw.AddMessage(100);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  const std::vector<uint8_t> before = t.DataBytes();
  // The message length of 238 is larger than the 100-byte frame, and the write below still
  // succeeds: lengths are not compared at this level. The odd reserved value must reach the file
  // too.
  const FrameHeader frame = {FRAME_MAGIC, 0, 0, 100, 238, 0, FT_IN_USE, 0x1234};
  // The one frame spans 256 to 384. Offsets 0 and 255 lie in the base header; at 384 - 27 = 357
  // the 28 header bytes would end at 385, one past endFrame.
  for (int32_t offset : {0, 255, 384 - 27, 384}) {
    EXPECT_EQ(WriteFrameHeader(t.area, frame, offset), 0) << offset;
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  }
  EXPECT_EQ(t.DataBytes(), before);

  ASSERT_EQ(WriteFrameHeader(t.area, frame, 256), 1);
  // Comparing the whole file, not just the 28 bytes, also catches a write that spills into the
  // neighbouring data.
  std::vector<uint8_t> expected = before;
  EncodeFrameHeader(frame, expected.data() + 256);
  EXPECT_EQ(t.DataBytes(), expected);
}

// The setters change one stored link and leave the rest of the file alone. They do not look at the
// chain as a whole: the two calls below close a and b into a ring, and both succeed.
TEST_F(FrameTest, SetLinksRewriteOneFieldAndRefuseBadFrames) {
  RawArea raw;
  const int32_t a = raw.AddMessage(100);
  const int32_t b = raw.AddMessage(100);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  std::vector<uint8_t> expected = t.DataBytes();

  ASSERT_EQ(SetNextLink(t.area, b, a), 1);
  Put32(&expected, b + FH_NEXT_FRAME, a);
  ASSERT_EQ(SetPrevLink(t.area, a, b), 1);
  Put32(&expected, a + FH_PREV_FRAME, b);
  EXPECT_EQ(t.DataBytes(), expected);

  // Offset a + 1 is within the frames, so it gets past the range check and fails on the magic;
  // endFrame itself already fails the range check. Hence the two different codes.
  EXPECT_EQ(SetNextLink(t.area, a + 1, 0), 0);  // no frame there
  EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  EXPECT_EQ(SetPrevLink(t.area, t.area->header.endFrame, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(t.DataBytes(), expected);
}

TEST_F(FrameTest, AppendLinksBehindTheLastFrameOfEachChain) {
  RawArea raw;
  const int32_t message = raw.AddMessage(300);
  // AddFrame puts a frame on neither chain, so Link leaves its links 0. With these sizes the
  // frames start at 256, 584 and 812.
  const int32_t loose1 = raw.AddFrame(200, FT_IN_USE, 300, 40);  // on no chain yet
  const int32_t loose2 = raw.AddFrame(250, FT_MESSAGE, 238, 0);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;

  FrameHeader frame{};
  ASSERT_EQ(ReadFrameHeader(area, &frame, loose1), 1);
  ASSERT_EQ(AppendToMsgChain(area, &frame, loose1), 1);
  // Appending sets the type as well as the links: the frame was stored as FT_IN_USE, and becomes a
  // message frame by joining the message chain.
  EXPECT_EQ(frame.frameType, FT_MESSAGE);
  EXPECT_EQ(frame.prevFrame, message);
  EXPECT_EQ(area->header.firstFrame, message);
  EXPECT_EQ(area->header.lastFrame, loose1);
  std::vector<uint8_t> d = t.DataBytes();
  EXPECT_EQ(Get32(d, message + FH_NEXT_FRAME), static_cast<uint32_t>(loose1));
  EXPECT_EQ(Get32(d, loose1 + FH_PREV_FRAME), static_cast<uint32_t>(message));
  EXPECT_EQ(Get32(d, loose1 + FH_NEXT_FRAME), 0u);
  // The message chain keeps the message length, whereas the free chain below clears it together
  // with the control length and keeps just the capacity.
  EXPECT_EQ(Get32(d, loose1 + FH_MSG_LENGTH), 300u);

  // The first frame of an empty free chain: both ends, no links, no message.
  ASSERT_EQ(ReadFrameHeader(area, &frame, loose2), 1);
  frame.nextFrame = message;  // stale links are replaced
  ASSERT_EQ(AppendToFreeChain(area, &frame, loose2), 1);
  EXPECT_EQ(area->header.firstFreeFrame, loose2);
  EXPECT_EQ(area->header.lastFreeFrame, loose2);
  d = t.DataBytes();
  EXPECT_EQ(Get32(d, loose2 + FH_NEXT_FRAME), 0u);
  EXPECT_EQ(Get32(d, loose2 + FH_PREV_FRAME), 0u);
  EXPECT_EQ(Get32(d, loose2 + FH_FRAME_LENGTH), 250u);
  EXPECT_EQ(Get32(d, loose2 + FH_MSG_LENGTH), 0u);
  EXPECT_EQ(Get32(d, loose2 + FH_CTRL_LENGTH), 0u);
  EXPECT_EQ(d[loose2 + FH_FRAME_TYPE], FT_FREE);

  // Appending the last frame again would link it to itself.
  EXPECT_EQ(AppendToMsgChain(area, &frame, loose1), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  EXPECT_EQ(t.DataBytes(), d);
}

// The new frame's header cannot be written (it would reach past endFrame),
// after the old last frame already points at it: that link is taken back.
TEST_F(FrameTest, FailedAppendLeavesTheChainAsItWas) {
  RawArea raw;
  const int32_t message = raw.AddMessage(300);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;
  const int32_t endFrame = area->header.endFrame;
  // The message frame ends at 584, so endFrame becomes 604. Offset 584 is then a valid link
  // target, but a header there would need bytes up to 612, and writing it fails.
  area->header.endFrame = endFrame + 20;
  const std::vector<uint8_t> before = t.DataBytes();
  FrameHeader frame = {FRAME_MAGIC, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(AppendToMsgChain(area, &frame, endFrame), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(area->header.firstFrame, message);
  EXPECT_EQ(area->header.lastFrame, message);
  // The old last frame's next link must be 0 again; otherwise the chain would lead to a frame that
  // has no header.
  EXPECT_EQ(t.DataBytes(), before);
}

// Taking out the middle of three joins 0 and 2 to each other; taking out an end moves firstFrame
// or lastFrame; taking out the only frame must leave both at 0.
TEST_F(FrameTest, UnlinkJoinsTheNeighboursAndMovesTheEnds) {
  struct Case {
    const char* name;
    size_t count;     // messages in the chain
    size_t unlinked;  // position of the frame taken out
    std::vector<size_t> left;
  };
  const Case cases[] = {
      {"middle", 3, 1, {0, 2}},
      {"first", 3, 0, {1, 2}},
      {"last", 3, 2, {0, 1}},
      {"only", 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw;
    for (size_t i = 0; i < c.count; ++i) raw.AddMessage();
    raw.Link();
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    const int32_t gone = raw.msgChain[c.unlinked];
    FrameHeader frame{};
    ASSERT_EQ(ReadFrameHeader(t.area, &frame, gone), 1);
    ASSERT_EQ(UnlinkFromMsgChain(t.area, frame, gone), 1);
    // The checker compares the chain with an index of the frames left.
    std::vector<IndexEntry> left;
    for (size_t i : c.left) left.push_back(raw.index[i]);
    frametest::SaveIndex(t.IndexPath(), left);
    // Unlinking changes the chain alone. The message count, the highest number and the index are
    // the caller's to update, so the test brings them in line before running the checker.
    t.area->header.msgCount = t.area->header.highMsg = static_cast<uint32_t>(left.size());
    EXPECT_EQ(checktest::CheckArea(t.area), "");
    // The frame taken out keeps its own links until it is written again.
    const std::vector<uint8_t> d = t.DataBytes();
    EXPECT_EQ(Get32(d, gone + FH_NEXT_FRAME), static_cast<uint32_t>(frame.nextFrame));
    EXPECT_EQ(Get32(d, gone + FH_PREV_FRAME), static_cast<uint32_t>(frame.prevFrame));
  }
}

// Chain a <-> b <-> z; b is unlinked with the image given, after the damage.
TEST_F(FrameTest, UnlinkRefusesLinksThatDisagreeWithTheChain) {
  // In the first case the file is sound and only the caller's image is wrong; in the second only
  // the file is damaged; in the third both are changed so that they agree with each other.
  enum Damage { STALE_IMAGE, BROKEN_BACK_LINK, ONE_FRAME_ON_BOTH_SIDES };
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case cases[] = {{"missing prev link, frame not first", STALE_IMAGE},
                        {"neighbour does not point back", BROKEN_BACK_LINK},
                        {"one frame on both sides", ONE_FRAME_ON_BOTH_SIDES}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw;
    const int32_t a = raw.AddMessage(100);
    const int32_t b = raw.AddMessage(100);
    const int32_t z = raw.AddMessage(100);
    raw.Link();
    // Frame a now skips b and points to z, so a's next link no longer confirms b's prev link.
    if (c.damage == BROKEN_BACK_LINK) Put32(&raw.data, a + FH_NEXT_FRAME, z);
    // Together with the image changed below, a is both neighbours of b, and a points back at b in
    // both directions. Checking each neighbour's back link separately would find nothing wrong;
    // the two sides must also differ.
    if (c.damage == ONE_FRAME_ON_BOTH_SIDES) Put32(&raw.data, a + FH_PREV_FRAME, b);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    const std::vector<uint8_t> before = t.DataBytes();
    const BaseHeader image = t.area->header;
    FrameHeader frame{};
    ASSERT_EQ(ReadFrameHeader(t.area, &frame, b), 1);
    if (c.damage == STALE_IMAGE) frame.prevFrame = 0;
    if (c.damage == ONE_FRAME_ON_BOTH_SIDES) frame.nextFrame = a;
    EXPECT_EQ(UnlinkFromMsgChain(t.area, frame, b), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
    EXPECT_EQ(t.DataBytes(), before);
    // The check has to finish before the first change: neither the file nor the chain ends in the
    // header may move when the unlink is refused.
    EXPECT_EQ(std::memcmp(&t.area->header, &image, sizeof image), 0);
  }
}

// Free frames of 100, 500 and 300 bytes, in that chain order.
TEST_F(FrameTest, FindFreeFrameTakesTheFirstThatIsLargeEnough) {
  RawArea raw;
  const int32_t f100 = raw.AddFree(100);
  const int32_t f500 = raw.AddFree(500);
  raw.AddFree(300);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  struct Case {
    uint32_t size;
    int32_t found;
  };
  // The search is first fit, not best fit: 250 takes the 500-byte frame although the 300-byte one
  // further on is closer. An exact fit counts, as 100 and 500 show. A size that nothing can hold
  // is no error: the call returns 1 with offset 0.
  const Case cases[] = {{250, f500}, {300, f500}, {0, f100}, {100, f100},
                        {101, f500}, {500, f500}, {501, 0},  {UINT32_MAX, 0}};
  const std::vector<uint8_t> before = t.DataBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FrameHeader frame{};
    // Starting at -1 shows that the call itself stores the 0 that means nothing was found.
    int32_t offset = -1;
    ASSERT_EQ(FindFreeFrame(t.area, &frame, &offset, c.size), 1);
    EXPECT_EQ(offset, c.found);
    if (c.found == f500) {
      EXPECT_EQ(frame.frameLength, 500u);
    }
  }
  EXPECT_EQ(t.DataBytes(), before);
}

TEST_F(FrameTest, FindFreeFrameRejectsADamagedFreeChain) {
  struct Case {
    const char* name;
    size_t frame;  // which free frame is damaged
    uint32_t field;
    uint32_t value;
  };
  // The last frame is a message frame whose offset the damage may use.
  const Case cases[] = {
      {"frame on the free chain is not free", 1, FH_FRAME_TYPE, FT_MESSAGE},
      {"back link does not name the frame before", 1, FH_PREV_FRAME, 0},
      {"frame reaches past endFrame", 1, FH_FRAME_LENGTH, 100000},
      {"frame length wraps past 32 bits", 0, FH_FRAME_LENGTH, 0xFFFFFFF0},
      {"chain loops back to its first frame", 2, FH_NEXT_FRAME, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw;
    raw.AddFree(100);
    raw.AddFree(200);
    raw.AddFree(300);
    raw.Link();
    const int32_t target = raw.freeChain[c.frame];
    // The 0 in the table stands in for an offset known only once the chain is built. The looped-to
    // first frame has a prev link of 0, which does not name the third frame.
    const uint32_t value =
        c.field == FH_NEXT_FRAME ? static_cast<uint32_t>(raw.freeChain[0]) : c.value;
    if (c.field == FH_FRAME_TYPE) {
      // The type is 16 bits wide, so a 32-bit store would run on into the reserved field.
      raw.data[target + FH_FRAME_TYPE] = static_cast<uint8_t>(value);
    } else {
      Put32(&raw.data, target + c.field, value);
    }
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    FrameHeader frame{};
    int32_t offset = -1;
    // No intact frame holds 1000 bytes, so the search cannot stop before it reaches the damage.
    // The two oversized lengths would satisfy the request, and must be refused rather than handed
    // out.
    EXPECT_EQ(FindFreeFrame(t.area, &frame, &offset, 1000), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  }
}

// A request for 250 bytes takes the 500-byte free frame whole, with no split, and endFrame stays
// put. With AF_APPEND_ONLY the same request ignores the free chain and extends the file.
TEST_F(FrameTest, AllocateFrameReusesAFreeFrameWholeUnlessAppendOnly) {
  for (bool appendOnly : {false, true}) {
    SCOPED_TRACE(appendOnly ? "append only" : "reuse");
    RawArea raw;
    raw.AddMessage(300);
    const int32_t f100 = raw.AddFree(100);
    const int32_t f500 = raw.AddFree(500);
    const int32_t f300 = raw.AddFree(300);
    raw.Link();
    TestArea t(raw, appendOnly ? AF_APPEND_ONLY : 0);
    ASSERT_TRUE(t.opened);
    const int32_t endFrame = t.area->header.endFrame;
    FrameHeader frame = Sentinel();
    int32_t offset = -1;
    ASSERT_EQ(AllocateFrame(t.area, &frame, &offset, 250), 1);
    if (appendOnly) {
      EXPECT_EQ(offset, endFrame);
      // A new frame comes back as an all-zero header, which the caller has to fill in; a reused
      // one comes back with its magic and its real capacity. That is how the two can be told
      // apart.
      EXPECT_TRUE(SameHeader(frame, FrameHeader{}));
      // The frames end at 1568 beforehand, so the new end is 1568 + 28 + 250 = 1846.
      EXPECT_EQ(t.area->header.endFrame, endFrame + 28 + 250);
      EXPECT_EQ(checktest::CheckArea(t.area), "");
      EXPECT_EQ(t.area->header.firstFreeFrame, f100);
      EXPECT_EQ(t.area->header.lastFreeFrame, f300);
    } else {
      EXPECT_EQ(offset, f500);
      EXPECT_EQ(frame.magic, FRAME_MAGIC);
      EXPECT_EQ(frame.frameLength, 500u);
      EXPECT_EQ(t.area->header.endFrame, endFrame);
      // The frame is on neither chain now: the free chain is 100 <-> 300.
      EXPECT_EQ(checktest::CheckArea(t.area), "");
      const std::vector<uint8_t> d = t.DataBytes();
      EXPECT_EQ(Get32(d, f100 + FH_NEXT_FRAME), static_cast<uint32_t>(f300));
      EXPECT_EQ(Get32(d, f300 + FH_PREV_FRAME), static_cast<uint32_t>(f100));
    }
  }
}

// One byte more than the free frame's capacity is enough to make the file grow: the new frame
// starts at the old end, 384, and the free frame at 256 stays on its chain.
TEST_F(FrameTest, AllocateFrameGrowsTheFileWhenNothingFits) {
  RawArea raw;
  raw.AddFree(100);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  const int32_t endFrame = t.area->header.endFrame;
  FrameHeader frame = Sentinel();
  int32_t offset = -1;
  ASSERT_EQ(AllocateFrame(t.area, &frame, &offset, 101), 1);
  EXPECT_EQ(offset, endFrame);
  EXPECT_EQ(frame.magic, 0u);
  EXPECT_EQ(t.area->header.firstFreeFrame, 256);
}

TEST_F(FrameTest, GrowDataFileWritesOneByteAtTheNewEnd) {
  RawArea raw;
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  int32_t offset = 0;
  ASSERT_EQ(GrowDataFile(t.area, &offset, 300), 1);
  EXPECT_EQ(offset, 256);
  // The end moves by header and data together: 256 + 28 + 300 = 584, so the last byte of the new
  // frame is at 583.
  EXPECT_EQ(t.area->header.endFrame, 584);
  const std::vector<uint8_t> d = t.DataBytes();
  ASSERT_GE(d.size(), 584u);
  EXPECT_EQ(d[583], 0);
}

TEST_F(FrameTest, GrowDataFileNeverPassesTheLargestOffset) {
  struct Case {
    const char* name;
    uint16_t frameHeaderSize;
    int32_t endFrame;
    uint32_t size;
    ErrorCode expected;
  };
  // The first case ends at exactly 2^31, one more than a signed offset can hold. In the second,
  // 256 + 28 + 0xFFFFFFFF would wrap to 283 and look small, so the sum must not be made in 32
  // bits. In the last, 0 + 27 bytes cannot hold a 28-byte frame header.
  const Case cases[] = {
      {"one byte past 2^31 - 1", 28, INT32_MAX - 28 - 99, 100, ERR_DATA_SIZE_LIMIT},
      {"size that wraps 32 bits", 28, 256, UINT32_MAX, ERR_DATA_SIZE_LIMIT},
      {"size of 2^31", 28, 256, 0x80000000u, ERR_DATA_SIZE_LIMIT},
      {"frame shorter than its header", 0, 256, 27, ERR_INVALID_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw(256, c.frameHeaderSize);
    raw.Link();
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    // The large end exists in memory only, so the limit is tested without a file of 2 GB; the file
    // stays at its 256 bytes when growth is refused.
    t.area->header.endFrame = c.endFrame;
    int32_t offset = -1;
    EXPECT_EQ(GrowDataFile(t.area, &offset, c.size), 0);
    EXPECT_EQ(MbGetError(), c.expected);
    EXPECT_EQ(t.area->header.endFrame, c.endFrame);
    EXPECT_EQ(t.DataBytes().size(), 256u);
  }
}

// Five messages; the cursor on message 2 answers 1, 2 and 3.
TEST_F(FrameTest, MsgFrameOffsetAnswersTheCursorsNeighboursWithoutTheIndex) {
  RawArea raw;
  for (int i = 0; i < 5; ++i) raw.AddMessage(100);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;
  const std::vector<int32_t>& f = raw.msgChain;

  int32_t offset = -1;
  ASSERT_EQ(MsgFrameOffset(area, &offset, 5), 1);  // not near the cursor: index
  EXPECT_EQ(offset, f[4]);

  FileClose(&area->indexFile);                     // from here on an index read fails
  // TestArea put firstFrame into cursor.next, and that value answers for message 1 now that the
  // index is closed.
  ASSERT_EQ(MsgFrameOffset(area, &offset, 1), 1);  // reset cursor: firstFrame
  EXPECT_EQ(offset, f[0]);
  area->cursor.msgNo = 2;
  area->cursor.frame = f[1];
  area->cursor.prev = f[0];
  area->cursor.next = f[2];
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(MsgFrameOffset(area, &offset, n), 1) << n;
    EXPECT_EQ(offset, f[n - 1]);
  }
  // Message 4 is two away from the cursor, so it needs the index, which is closed, and fails.
  // Message 0 is an invalid number whatever the cursor holds.
  EXPECT_EQ(MsgFrameOffset(area, &offset, 4), 0);
  EXPECT_EQ(MsgFrameOffset(area, &offset, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

// The cursor's answers are held against the index whenever it is cached,
// and on request (a handle that will write) when it is not.
TEST_F(FrameTest, MsgFrameOffsetRefusesACursorThatDisagreesWithTheIndex) {
  RawArea raw;
  for (int i = 0; i < 4; ++i) raw.AddMessage(100);
  // Only the index vector is changed here. The message chain still holds the true offsets, so Link
  // joins all four frames as usual.
  raw.index[2].frameOffset = 0;  // message 3 is being rewritten whole
  raw.index[3].frameOffset = 0;  // message 4's entry is damaged
  raw.Link();
  const std::vector<int32_t>& f = raw.msgChain;
  testutil::Put16(&raw.data, f[2] + FH_FRAME_TYPE, FT_IN_USE);
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;
  struct Case {
    const char* name;
    uint32_t msgNo;
    msgbase::AreaCursor cursor;
    int32_t answer;  // what the cursor says
    ErrorCode code;  // ERR_NONE: the answer stands even when checked
  };
  // The cursor fields are the message number, its frame, the previous and the next frame. An index
  // entry of 0 is accepted only while the frame's stored type is FT_IN_USE, which is why message 3
  // passes and message 4 does not.
  const Case cases[] = {
      {"agrees with the entry", 2, {2, f[1], f[0], f[2]}, f[1], ERR_NONE},
      {"names another frame than the entry", 1, {2, f[1], f[2], f[2]}, f[2], ERR_INVALID_INDEX},
      {"entry 0, frame in use", 3, {2, f[1], f[0], f[2]}, f[2], ERR_NONE},
      {"entry 0, a message frame", 4, {3, f[2], f[1], f[3]}, f[3], ERR_INVALID_PARAM},
  };
  // Mode 0 trusts the cursor, mode 1 asks for verification, and mode 2 runs with the index cached.
  // The cached mode comes last because the cache is not ended again within the loop.
  for (int mode = 0; mode < 3; ++mode) {
    const bool cached = mode == 2;
    const bool verify = mode == 1;
    if (cached) {
      ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << (cached ? ", cached" : "") << (verify ? ", verified" : ""));
      area->cursor = c.cursor;
      int32_t offset = -1;
      // An unrelated code is planted so that a success that resets the error would be noticed, as
      // well as one that sets it.
      MbSetError(ERR_CANT_SEEK);
      const int32_t result = MsgFrameOffset(area, &offset, c.msgNo, verify);
      if (c.code == ERR_NONE || !(cached || verify)) {
        ASSERT_EQ(result, 1);
        EXPECT_EQ(MbGetError(), ERR_CANT_SEEK);  // success leaves the code alone
        EXPECT_EQ(offset, c.answer);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(MbGetError(), c.code);
        // A refused answer must not leak out: the caller's offset keeps its old value.
        EXPECT_EQ(offset, -1);
      }
    }
  }
}

// The cursor was set on the last message, then the chain grew behind it:
// its next link of 0 is stale, and the index answers instead.
TEST_F(FrameTest, MsgFrameOffsetAsksTheIndexWhenTheCursorKnowsNoNeighbour) {
  RawArea raw;
  for (int i = 0; i < 3; ++i) raw.AddMessage(100);
  raw.Link();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;
  const std::vector<int32_t>& f = raw.msgChain;
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    if (cached) {
      ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
    }
    area->cursor.msgNo = 2;
    area->cursor.frame = f[1];
    area->cursor.prev = f[0];
    // A next link of 0 says nothing about message 3, so it must not be returned as an offset; the
    // lookup falls through to the index, cached or not, and finds f[2].
    area->cursor.next = 0;
    int32_t offset = -1;
    ASSERT_EQ(MsgFrameOffset(area, &offset, 3), 1);
    EXPECT_EQ(offset, f[2]);
  }
}

// The message header's place depends on the frame header size stored in the base header: for a
// frame at 256 it starts at 284 with 28 bytes, but at 296 with 40.
TEST_F(FrameTest, MessageHeaderLiesFrameHeaderSizeIntoTheFrame) {
  for (uint16_t frameHeaderSize : {uint16_t{28}, uint16_t{40}}) {
    SCOPED_TRACE(frameHeaderSize);
    RawArea raw(256, frameHeaderSize);
    const int32_t frame = raw.AddMessage(300);
    raw.Link();
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    MessageHeader header;
    std::memset(&header, 0, sizeof header);
    header.attr = 0x11223344;
    std::strcpy(header.toName, "Someone");
    header.msgUid = 77;
    ASSERT_EQ(WriteMsgHeaderAt(t.area, header, frame), 1);
    const std::vector<uint8_t> d = t.DataBytes();
    uint8_t expected[MSG_HEADER_SIZE];
    EncodeMessageHeader(header, expected);
    EXPECT_EQ(std::memcmp(d.data() + frame + frameHeaderSize, expected, MSG_HEADER_SIZE), 0);
    EXPECT_EQ(Get32(d, frame + FH_MAGIC), FRAME_MAGIC);  // the frame header is untouched

    MessageHeader back;
    // Filled with 0xFF so that a field the read leaves out cannot pass for a correct one.
    std::memset(&back, 0xFF, sizeof back);
    ASSERT_EQ(ReadMsgHeaderAt(t.area, &back, frame), 1);
    const uint32_t attr = back.attr;  // packed members: copied, never bound
    const uint32_t uid = back.msgUid;
    EXPECT_EQ(attr, 0x11223344u);
    EXPECT_STREQ(back.toName, "Someone");
    EXPECT_EQ(uid, 77u);
  }
}

TEST_F(FrameTest, MessageHeaderAccessStaysInsideTheFrames) {
  RawArea raw;
  const int32_t frame = raw.AddMessage(300);
  // This frame starts at 584 and ends at 712, while a message header in it would run from 612 to
  // 850.
  const int32_t small = raw.AddFrame(100, FT_MESSAGE, 238, 0);  // shorter than a header
  raw.Link();
  const int32_t endFrame = raw.EndFrame();
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  MessageHeader header;
  std::memset(&header, 0, sizeof header);

  EXPECT_EQ(ReadMsgHeaderAt(t.area, &header, small), 0);  // the file ends first
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(ReadMsgHeaderAt(t.area, &header, 255), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  const std::vector<uint8_t> before = t.DataBytes();
  // Reading the small frame failed for lack of data, but writing there would lengthen the file
  // past endFrame, so it is refused as a bad parameter before anything is stored.
  for (int32_t at : {small, endFrame, 255}) {
    EXPECT_EQ(WriteMsgHeaderAt(t.area, header, at), 0) << at;
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  }
  EXPECT_EQ(t.DataBytes(), before);
  EXPECT_EQ(WriteMsgHeaderAt(t.area, header, frame), 1);
}

TEST_F(FrameTest, FrameDataLengthsCorrectsLengthsThatDoNotFit) {
  struct Case {
    uint32_t frameLength, msgLength, ctrlLength;
    uint32_t length, control;
    bool noted;  // ERR_INVALID_SIZE recorded
  };
  // A message longer than its frame is cut to the frame, and one below 238 bytes is taken to fill
  // it. Control must fit behind the header: 300 - 238 = 62 is less than 100, so it drops to 0,
  // while 338 - 238 fits exactly. In the last row 238 + 0xFFFFFFFF would wrap to 237 and seem to
  // fit.
  const Case cases[] = {
      {500, 600, 100, 500, 100, true},   // message longer than its frame
      {500, 300, 100, 300, 0, true},     // control does not fit behind the header
      {500, 400, 100, 400, 100, false},  // all fits
      {500, 338, 100, 338, 100, false},  // control fills the message exactly
      {500, 100, 50, 500, 50, true},     // message shorter than its header
      {200, 238, 0, 0, 0, false},        // frame shorter than a header
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frameLength << "/" << c.msgLength << "/" << c.ctrlLength);
    MsgHandle msg;
    std::memset(&msg, 0, sizeof msg);
    msg.frame = {FRAME_MAGIC, 0, 0, c.frameLength, c.msgLength, c.ctrlLength, FT_MESSAGE, 0};
    MbSetError(ERR_NONE);
    uint32_t length = 1;
    uint32_t control = 1;
    // Correcting a length still counts as success; the recorded ERR_INVALID_SIZE is the sole sign
    // of it, so a caller that cares must look at the error code.
    EXPECT_EQ(FrameDataLengths(&msg, &length, &control), 1);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(control, c.control);
    EXPECT_EQ(MbGetError(), c.noted ? ERR_INVALID_SIZE : ERR_NONE);
    // Either result may be left out by passing null.
    EXPECT_EQ(FrameDataLengths(&msg, nullptr, nullptr), 1);
  }
}

}  // namespace
