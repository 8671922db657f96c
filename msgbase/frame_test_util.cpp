/*
 * Builds message areas as plain bytes and turns them into area handles for tests. Frames are added
 * first, then Link writes the chains, counts and end into the base header, then a test may patch
 * bytes, and last a TestArea saves the image and loads the handle's header from it. Changes made
 * to the RawArea after that do not reach the handle or its files.
 */
#include "msgbase/frame_test_util.h"

#include <cstring>

#include "msgbase/base/file.h"
#include "msgbase/base_header.h"
#include "msgbase/handle_test_util.h"
#include "msgbase/msg_header.h"

namespace frametest {

using msgbase::BH_END_FRAME;
using msgbase::BH_FIRST_FRAME;
using msgbase::BH_FIRST_FREE_FRAME;
using msgbase::BH_FRAME_HEADER_SIZE;
using msgbase::BH_HIGH_MSG;
using msgbase::BH_HIGH_WATER;
using msgbase::BH_LAST_FRAME;
using msgbase::BH_LAST_FREE_FRAME;
using msgbase::BH_LENGTH;
using msgbase::BH_MAX_MSGS;
using msgbase::BH_MSG_COUNT;
using msgbase::BH_NEXT_UID;
using msgbase::BH_SKIP_MSGS;
using msgbase::FH_CTRL_LENGTH;
using msgbase::FH_FRAME_LENGTH;
using msgbase::FH_FRAME_TYPE;
using msgbase::FH_MAGIC;
using msgbase::FH_MSG_LENGTH;
using msgbase::FH_NEXT_FRAME;
using msgbase::FH_PREV_FRAME;
using testutil::Get16;
using testutil::Get32;
using testutil::Put16;
using testutil::Put32;

// The position in the vector decides the message: entry i belongs to message i + 1, so leaving an
// entry out renumbers those behind it.
void SaveIndex(const std::string& path, const std::vector<IndexEntry>& entries) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    Put32(&bytes, i * msgbase::INDEX_ENTRY_SIZE + msgbase::IE_FRAME_OFFSET, entries[i].frameOffset);
    Put32(&bytes, i * msgbase::INDEX_ENTRY_SIZE + msgbase::IE_UID, entries[i].uid);
    Put32(&bytes, i * msgbase::INDEX_ENTRY_SIZE + msgbase::IE_TO_HASH, entries[i].toHash);
  }
  testutil::WriteBytes(path, bytes);
}

// The base header's length is also the end of an area without frames, and so the offset of the
// first frame added.
RawArea::RawArea(uint16_t length, uint16_t frameHeaderSize)
    : data(length, 0), frameHeaderSize_(frameHeaderSize) {
  Put16(&data, BH_LENGTH, length);
  Put32(&data, BH_NEXT_UID, 1);
  Put32(&data, BH_END_FRAME, length);
  Put16(&data, BH_FRAME_HEADER_SIZE, frameHeaderSize);
}

int32_t RawArea::AddFrame(uint32_t frameLength, uint16_t type, uint32_t msgLength,
                          uint32_t ctrlLength) {
  // Taken before the resize, which moves the end past the new frame.
  const int32_t at = EndFrame();
  data.resize(data.size() + frameHeaderSize_ + frameLength, 0);
  Put32(&data, at + FH_MAGIC, FRAME_MAGIC);
  Put32(&data, at + FH_FRAME_LENGTH, frameLength);
  Put32(&data, at + FH_MSG_LENGTH, msgLength);
  Put32(&data, at + FH_CTRL_LENGTH, ctrlLength);
  Put16(&data, at + FH_FRAME_TYPE, type);
  return at;
}

int32_t RawArea::AddMessage(uint32_t frameLength) {
  // The message length is 238 whatever the capacity, so AddMessage(100) gives a message longer
  // than its frame, which is enough for tests of links.
  const int32_t at = AddFrame(frameLength, msgbase::FT_MESSAGE, MSG_HEADER_SIZE, 0);
  const uint32_t uid = nextUid_++;
  // The uid in the sender name makes the contents of the messages differ from one another.
  Put32(&data, at + frameHeaderSize_ + msgbase::MH_FROM_NAME, uid);
  msgChain.push_back(at);
  index.push_back({static_cast<uint32_t>(at), uid, 0});
  return at;
}

int32_t RawArea::AddFree(uint32_t frameLength) {
  const int32_t at = AddFrame(frameLength, msgbase::FT_FREE);
  freeChain.push_back(at);
  return at;
}

// Call this after the last frame is added: it rewrites all links and counts, so earlier patches to
// those fields are lost.
void RawArea::Link() {
  LinkChain(msgChain, BH_FIRST_FRAME, BH_LAST_FRAME);
  LinkChain(freeChain, BH_FIRST_FREE_FRAME, BH_LAST_FREE_FRAME);
  Put32(&data, BH_MSG_COUNT, static_cast<uint32_t>(msgChain.size()));
  Put32(&data, BH_HIGH_MSG, static_cast<uint32_t>(msgChain.size()));
  Put32(&data, BH_NEXT_UID, nextUid_);
  Put32(&data, BH_END_FRAME, static_cast<uint32_t>(EndFrame()));
}

void RawArea::Save(const std::string& dataPath, const std::string& indexPath) const {
  testutil::WriteBytes(dataPath, data);
  SaveIndex(indexPath, index);
}

// For a chain of 256 and 384, frame 256 gets prev 0 and next 384, and frame 384 gets prev 256 and
// next 0. An empty chain stores 0 for both ends.
void RawArea::LinkChain(const std::vector<int32_t>& chain, uint32_t firstField,
                        uint32_t lastField) {
  for (size_t i = 0; i < chain.size(); ++i) {
    Put32(&data, chain[i] + FH_PREV_FRAME, i == 0 ? 0 : static_cast<uint32_t>(chain[i - 1]));
    Put32(&data, chain[i] + FH_NEXT_FRAME,
          i + 1 == chain.size() ? 0 : static_cast<uint32_t>(chain[i + 1]));
  }
  Put32(&data, firstField, chain.empty() ? 0 : static_cast<uint32_t>(chain.front()));
  Put32(&data, lastField, chain.empty() ? 0 : static_cast<uint32_t>(chain.back()));
}

void LoadHeaderImage(const std::vector<uint8_t>& d, BaseHeader* h) {
  // Fields not loaded below stay zero.
  std::memset(h, 0, sizeof *h);
  h->length = Get16(d, BH_LENGTH);
  h->msgCount = Get32(d, BH_MSG_COUNT);
  h->highMsg = Get32(d, BH_HIGH_MSG);
  h->skipMsgs = Get32(d, BH_SKIP_MSGS);
  h->highWater = Get32(d, BH_HIGH_WATER);
  h->nextUid = Get32(d, BH_NEXT_UID);
  h->firstFrame = static_cast<int32_t>(Get32(d, BH_FIRST_FRAME));
  h->lastFrame = static_cast<int32_t>(Get32(d, BH_LAST_FRAME));
  h->firstFreeFrame = static_cast<int32_t>(Get32(d, BH_FIRST_FREE_FRAME));
  h->lastFreeFrame = static_cast<int32_t>(Get32(d, BH_LAST_FREE_FRAME));
  h->endFrame = static_cast<int32_t>(Get32(d, BH_END_FRAME));
  h->maxMsgs = Get32(d, BH_MAX_MSGS);
  h->frameHeaderSize = Get16(d, BH_FRAME_HEADER_SIZE);
}

TestArea::TestArea(const RawArea& raw, uint32_t openFlags, bool indexReadOnly) {
  // The files must exist before the handle is opened on them.
  raw.Save(DataPath(), IndexPath());
  handletest::HandleFiles files;
  files.data = DataPath();
  files.index = IndexPath();
  if (indexReadOnly) files.indexAccess = msgbase::FO_READ;
  area = handletest::NewHandle(dir_.File("area"), files, &opened);
  area->openFlags = openFlags;
  // The header comes from the image as it stands, damage included, without any check.
  LoadHeaderImage(raw.data, &area->header);
  // With the cursor before the first message, its next frame is the first of the chain.
  area->cursor.next = area->header.firstFrame;
}

TestArea::~TestArea() { handletest::FreeHandle(area); }

}  // namespace frametest
