// Reading messages: MbReadMsg and the loaders behind it.
#include "msgbase/read.h"

#include <cstring>

#include "msgbase/area_handle.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/message.h"
#include "msgbase/msg_data.h"
#include "msgbase/name_hash.h"

namespace msgbase {

namespace {

// Start of the message data, in 64 bits so that damaged lengths added to it
// cannot wrap.
uint64_t MsgDataStart(const MsgHandle* msg) {
  return static_cast<uint64_t>(static_cast<uint32_t>(msg->frameOfs)) +
         msg->area->header.frameHeaderSize;
}

constexpr uint64_t MAX_FILE_OFFSET = 0x7FFFFFFF;

// Blocks up to this size are allocated on the strength of endFrame alone;
// a larger one is checked against the data file's real length first.
constexpr uint64_t UNCHECKED_ALLOCATION = 64 * 1024;

// Whether count bytes at offset lie inside the data file, as far as that
// can be told without reading them: before endFrame, and for a large block
// before the file's end. Lengths come from frame headers, which a damaged
// area may fill with anything up to 4 GiB: they are checked here, before a
// buffer is allocated for them, so that what a damaged message gives does
// not depend on how much memory there is. ERR_INVALID_DATA when not.
int32_t DataLiesInFile(const MsgHandle* msg, uint64_t offset, uint64_t count) {
  const int32_t endFrame = msg->area->header.endFrame;
  if (offset + count > static_cast<uint64_t>(endFrame > 0 ? endFrame : 0)) {
    return MbSetError(ERR_INVALID_DATA), 0;
  }
  if (count > UNCHECKED_ALLOCATION) {
    const int32_t length = FileLength(msg->area->dataFile);
    if (length < 0) return 0;
    if (offset + count > static_cast<uint64_t>(length)) return MbSetError(ERR_INVALID_DATA), 0;
  }
  return 1;
}

// count bytes at offset of the data file, all of them: a short read is
// ERR_INVALID_DATA, a file failure keeps its code.
int32_t ReadExactly(const MsgHandle* msg, uint64_t offset, void* buffer, uint32_t count) {
  if (offset + count > MAX_FILE_OFFSET) return MbSetError(ERR_INVALID_DATA), 0;
  uint32_t got = 0;
  if (!FileReadAt(msg->area->dataFile, static_cast<int32_t>(offset), buffer, count, &got)) {
    return 0;
  }
  if (got != count) return MbSetError(ERR_INVALID_DATA), 0;
  return 1;
}

// Control information up to this length is read along with the header.
constexpr uint32_t MAX_CTRL_AHEAD = 512;

// Smallest control information block allocated: most messages' control
// information then fits the area's spare block, which is reused.
constexpr uint32_t MIN_CTRL_ROOM = 256;

// A block of at least need bytes for control information (need lies inside
// the data file, so below 2 GiB), its size in *room: the area's spare block
// when it is large enough, else a new one, which replaces a spare too small
// for it at its handle's close. ERR_NO_MEMORY.
char* CtrlBlock(AreaHandle* area, uint32_t need, uint32_t* room) {
  char* spare = area->spareCtrl;
  area->spareCtrl = nullptr;
  if (spare != nullptr && area->spareCtrlRoom >= need) {
    *room = area->spareCtrlRoom;
    return spare;
  }
  Release(spare);
  const uint32_t size = need < MIN_CTRL_ROOM ? MIN_CTRL_ROOM : need;
  char* block = static_cast<char*>(Allocate(size, false));
  if (block == nullptr) return nullptr;
  *room = size;
  return block;
}

// An entry whose toHash disagrees with the header it names is mended in the
// cache (written back with it) when the area may be written and holds the
// lock with its cached index: that is what an interrupted header write
// (marked TO_HASH_BEING_WRITTEN) or an index write-back that failed at an
// earlier close leaves, and a header that is read is the one to trust.
// Reading without the cache changes nothing. The read's outcome never
// depends on the mend.
void MendToHash(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  if (area->indexCache.levels == 0 || (area->openFlags & AF_READONLY) != 0) return;
  const KeepError saved;
  IndexEntry entry{};
  if (GetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, &entry) &&
      entry.frameOffset == static_cast<uint32_t>(msg->frameOfs)) {
    const uint32_t hash = HeaderToHash(msg->header);
    if (entry.toHash != hash) {
      entry.toHash = hash;
      SetIndexEntry(area->indexCache, area->indexFile, msg->msgNo, entry);
    }
  }
}

}  // namespace

int32_t ReadMsgHeader(MsgHandle* msg, uint8_t* ahead, uint32_t aheadRoom, uint32_t* aheadGot) {
  if (!ReadMsgHeaderAt(msg->area, &msg->header, msg->frameOfs, ahead, aheadRoom, aheadGot)) {
    return 0;
  }
  MendToHash(msg);
  if ((msg->header.attr & ATTR_UID) != 0 && !IsRawHandle(msg)) {
    msg->uid = msg->header.msgUid;
    msg->header.attr &= ~static_cast<uint32_t>(ATTR_UID);
    msg->header.msgUid = 0;
  }
  msg->state |= HS_HEADER_LOADED;
  return 1;
}

int32_t ReadMsgCtrl(MsgHandle* msg, const uint8_t* ahead, uint32_t aheadGot) {
  Release(msg->ctrl);
  msg->ctrl = nullptr;
  msg->ctrlLen = 0;
  uint32_t length = 0;
  FrameDataLengths(msg, nullptr, &length);
  if (length == 0) {
    msg->state |= HS_CTRL_LOADED;
    return 1;
  }
  const uint64_t at = MsgDataStart(msg) + MSG_HEADER_SIZE;
  if (!DataLiesInFile(msg, at, length)) return 0;
  uint32_t room = 0;
  char* buffer = CtrlBlock(msg->area, length + 1, &room);
  if (buffer == nullptr) return 0;
  buffer[length] = '\0';
  // DataLiesInFile keeps at + length within endFrame, so within the
  // offsets that ReadExactly accepts: the bytes ahead stand in for its read.
  if (length <= aheadGot) {
    std::memcpy(buffer, ahead + MSG_HEADER_SIZE, length);
  } else if (!ReadExactly(msg, at, buffer, length)) {
    Release(buffer);
    return 0;
  }
  msg->ctrl = buffer;
  msg->ctrlLen = length;
  msg->ctrlRoom = room;
  msg->state |= HS_CTRL_LOADED;
  return 1;
}

int32_t ReadMsgText(MsgHandle* msg, char** text, uint32_t* textLen, uint32_t* textPos) {
  uint32_t msgLength = 0;
  uint32_t ctrlLength = 0;
  FrameDataLengths(msg, &msgLength, &ctrlLength);
  const uint64_t data = MsgDataStart(msg);
  // A frame shorter than a header has lengths 0: every position is beyond
  // its end.
  const uint64_t start = data + MSG_HEADER_SIZE + ctrlLength + (textPos != nullptr ? *textPos : 0);
  const uint64_t end = data + msgLength;
  if (start > end) return MbSetError(ERR_INVALID_PARAM), 0;
  uint32_t count = static_cast<uint32_t>(end - start);
  if (*textLen != READ_ALL && *textLen < count) count = *textLen;
  if (count == 0) {
    *textLen = 0;
    return 1;
  }
  if (!DataLiesInFile(msg, start, count)) return 0;
  char* allocated = nullptr;
  if (*text == nullptr) {
    // Room for what is read and the NUL: a generous *textLen must not make
    // a short read fail for want of memory it never needs.
    allocated = static_cast<char*>(Allocate(static_cast<size_t>(count) + 1, false));
    if (allocated == nullptr) return 0;
    allocated[count] = '\0';
    *text = allocated;
  }
  if (!ReadExactly(msg, start, *text, count)) {
    if (allocated != nullptr) {
      Release(allocated);
      *text = nullptr;
    }
    return 0;
  }
  *textLen = count;
  if (textPos != nullptr) *textPos += count;
  return 1;
}

}  // namespace msgbase

extern "C" int32_t MbReadMsg(MsgHandle* msg, MessageHeader* header, char** ctrl, uint32_t* ctrlLen,
                             char** text, uint32_t* textLen, uint32_t* textPos) {
  using namespace msgbase;
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (msg == nullptr || !IsMsgHandle(msg)) return MbSetError(ERR_INVALID_PARAM), 0;
  if (!CheckReadMode(msg)) return 0;
  // The control information follows the header: when both are to be
  // loaded, the header's read brings the control information along.
  uint8_t ahead[MSG_HEADER_SIZE + MAX_CTRL_AHEAD];
  uint32_t aheadGot = 0;
  if ((msg->state & HS_HEADER_LOADED) == 0) {
    const uint32_t room = (msg->state & HS_CTRL_LOADED) == 0 ? msg->frame.ctrlLength : 0;
    if (!ReadMsgHeader(msg, ahead, room <= MAX_CTRL_AHEAD ? room : 0, &aheadGot)) {
      return 0;
    }
  }
  if ((msg->state & HS_CTRL_LOADED) == 0 && !ReadMsgCtrl(msg, ahead, aheadGot)) return 0;
  if (header != nullptr) *header = msg->header;
  if (ctrl != nullptr) {
    if (ctrlLen == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
    if (msg->ctrl != nullptr && msg->ctrlLen != 0) {
      if (*ctrlLen == READ_ALL) {
        *ctrl = msg->ctrl;
      } else {
        char* copy = static_cast<char*>(Allocate(static_cast<size_t>(msg->ctrlLen) + 1, false));
        if (copy == nullptr) return 0;
        std::memcpy(copy, msg->ctrl, static_cast<size_t>(msg->ctrlLen) + 1);
        *ctrl = copy;
      }
      *ctrlLen = msg->ctrlLen;
    } else {
      *ctrl = nullptr;
      *ctrlLen = 0;
    }
  }
  if (text != nullptr) {
    // A failed call hands nothing out: a copy of the control information
    // made above goes back (a lent buffer stays the handle's).
    const auto dropCtrlCopy = [&] {
      if (ctrl != nullptr && *ctrl != nullptr && *ctrl != msg->ctrl) {
        Release(*ctrl);
        *ctrl = nullptr;
        *ctrlLen = 0;
      }
    };
    if (textLen == nullptr) return dropCtrlCopy(), MbSetError(ERR_INVALID_PARAM), 0;
    if (!ReadMsgText(msg, text, textLen, textPos)) return dropCtrlCopy(), 0;
  }
  return 1;
}
