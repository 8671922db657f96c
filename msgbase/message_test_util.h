// Test helpers for message handles, reading and writing: an area fixture,
// shortcuts that create and read messages through the public operations, and
// raw access to the stored frame headers. check_test_util.h checks the area.
#ifndef MSGBASE_MESSAGE_TEST_UTIL_H_
#define MSGBASE_MESSAGE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/message.h"
#include "msgbase/msgbase.h"

namespace msgtest {

using msgbase::FRAME_HEADER_SIZE;
using msgbase::FRAME_MAGIC;
using msgbase::FrameHeader;
using msgbase::IndexEntry;

// A header with the given names (a text longer than its field fills it
// without a NUL), a fixed date and UTC offset, and nothing else set.
MessageHeader NewHeader(const char* to = "All", const char* from = "Sender",
                        const char* subject = "Subject");

// length bytes of a pattern that starts at seed and repeats every 23 bytes.
std::string Pattern(size_t length, char seed);

// Frame header as stored at offset in the data file.
FrameHeader FrameAt(const std::vector<uint8_t>& data, int32_t offset);

// Overwrites the 32-bit value at offset of the file at path.
void Patch32(const std::string& path, uint32_t offset, uint32_t value);

// An area in a fresh temporary directory; the library is started around
// each test.
class AreaFixture : public ::testing::Test {
 protected:
  // Every test starts with the library running on the default allocator
  // hooks, whatever an earlier test left installed, and leaves it running.
  void SetUp() override;
  void TearDown() override;

  AreaHandle* Open(uint32_t flags = 0);
  void Close();

  // Changes base header fields through the lock, so that they reach the
  // file and survive the next re-read.
  template <typename Change>
  void ChangeBaseHeader(Change change) {
    ASSERT_EQ(msgbase::LockBaseHeader(area_), 1);
    change(area_->header);
    ASSERT_EQ(msgbase::UnlockBaseHeader(area_), 1);
  }

  // Creates a message with the whole text in one write; returns its number.
  uint32_t Add(const std::string& ctrl, const std::string& text, const char* to = "All");

  struct Content {
    MessageHeader header;
    std::string ctrl;
    std::string text;
  };
  Content Read(uint32_t n, uint32_t flags = 0);

  IndexEntry Entry(uint32_t n);
  std::vector<uint8_t> Data() const;
  FrameHeader StoredFrame(int32_t offset) const;

  testutil::TempDir dir_;
  std::string base_;
  AreaHandle* area_ = nullptr;
};

}  // namespace msgtest

#endif  // MSGBASE_MESSAGE_TEST_UTIL_H_
