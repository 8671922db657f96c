// Test fixtures for the frame chains: small areas written byte by byte, and
// an area handle opened on them without going through MbOpenArea (so a
// damaged area opens as it is), which check_test_util.h can check.
#ifndef MSGBASE_FRAME_TEST_UTIL_H_
#define MSGBASE_FRAME_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/base/test_util.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/message.h"

namespace frametest {

using msgbase::BaseHeader;
using msgbase::FRAME_HEADER_SIZE;
using msgbase::FRAME_MAGIC;
using msgbase::IndexEntry;

// Writes the entries to path as an index file.
void SaveIndex(const std::string& path, const std::vector<IndexEntry>& entries);

// An area under construction: the data file's bytes, the index entries and
// the two chains in order. Frames are added at the end of the file; Link()
// writes the links and chain ends that the two lists describe, after which
// a test may damage any byte before Save().
class RawArea {
 public:
  explicit RawArea(uint16_t length = 256, uint16_t frameHeaderSize = 28);

  int32_t EndFrame() const { return static_cast<int32_t>(data.size()); }

  // A frame of frameLength data bytes at the end of the file, not linked.
  int32_t AddFrame(uint32_t frameLength, uint16_t type, uint32_t msgLength = 0,
                   uint32_t ctrlLength = 0);

  // A message frame appended to the message chain, with its index entry.
  // Its message header is zero but for a recognisable byte pattern, its
  // uid, at the start of the sender's name; so nothing in it is received or
  // addressed, and the entry's toHash, 0, is the header's.
  int32_t AddMessage(uint32_t frameLength = 300);

  int32_t AddFree(uint32_t frameLength);

  // Writes the links of both chains, their ends, the counts and endFrame.
  void Link();

  void Save(const std::string& dataPath, const std::string& indexPath) const;

  std::vector<uint8_t> data;
  std::vector<IndexEntry> index;
  std::vector<int32_t> msgChain;
  std::vector<int32_t> freeChain;

 private:
  void LinkChain(const std::vector<int32_t>& chain, uint32_t firstField, uint32_t lastField);

  uint16_t frameHeaderSize_;
  uint32_t nextUid_ = 1;
};

// The header image as the bytes of a data file give it (only the fields the
// frame and trim routines use, plus the counts).
void LoadHeaderImage(const std::vector<uint8_t>& d, BaseHeader* h);

// A hand-made area handle (handle_test_util.h) on the saved files, its base
// path the folder's "area", with the header image taken from the data file
// and the cursor before the first message. The descriptors are opened
// through the file layer; nothing else of the area code is involved.
class TestArea {
 public:
  TestArea(const RawArea& raw, uint32_t openFlags = 0, bool indexReadOnly = false);
  ~TestArea();
  TestArea(const TestArea&) = delete;
  TestArea& operator=(const TestArea&) = delete;

  std::string DataPath() const { return dir_.File("area.SQD"); }
  std::string IndexPath() const { return dir_.File("area.SQI"); }
  std::vector<uint8_t> DataBytes() const { return testutil::ReadBytes(DataPath()); }
  std::vector<uint8_t> IndexBytes() const { return testutil::ReadBytes(IndexPath()); }

  AreaHandle* area = nullptr;
  bool opened = false;

 private:
  testutil::TempDir dir_;
};

}  // namespace frametest

#endif  // MSGBASE_FRAME_TEST_UTIL_H_
