// Enumeration and lookup: read-only walks over the index, bounded by the
// base header's highMsg. None of them takes a lock or changes anything.
//
// A damaged base header may claim far more messages than the index holds
// (highMsg up to 0xFFFFFFFF). Entries past the end of the index cannot be
// read, so every walk stops at the smaller of highMsg and the number of
// index entries: only answers for unreadable numbers change, and no walk
// can run through 0xFFFFFFFF and wrap.
#include "msgbase/area_handle.h"
#include "msgbase/base/runtime.h"
#include "msgbase/index.h"

namespace {

using msgbase::GetIndexEntry;
using msgbase::IndexEntry;

// The highest message number that may be readable now.
uint32_t WalkBound(AreaHandle* area) {
  bool ok = true;
  uint32_t entries = msgbase::IndexEntryCount(area->indexCache, area->indexFile, &ok);
  if (!ok) return 0;
  return area->header.highMsg < entries ? area->header.highMsg : entries;
}

void FillInfo(MsgEnumInfo* info, uint32_t msgNo, const IndexEntry& entry) {
  info->msgNo = msgNo;
  info->index = msgNo - 1;
  info->uid = entry.uid;
  info->frameOffset = entry.frameOffset;
  info->toHash = entry.toHash;
}

// Tracks a walk's result: the last callback value, 1 before the first call.
struct WalkResult {
  int32_t last = 1;
  // Calls back for msgNo when its entry can be read; false when the
  // callback stopped the walk.
  bool Visit(AreaHandle* area, MsgEnumInfo* info, uint32_t msgNo, EnumMsgsCallback callback,
             void* user) {
    IndexEntry entry;
    if (!GetIndexEntry(area->indexCache, area->indexFile, msgNo, &entry)) return true;
    FillInfo(info, msgNo, entry);
    last = callback(info, user);
    return last != 0;
  }
};

int32_t EnumByUid(AreaHandle* area, MsgEnumInfo* info, EnumMsgsCallback callback, void* user,
                  bool reverse) {
  uint32_t* uids = nullptr;
  uint32_t count = 0;
  if (!MbListUids(area, &uids, &count)) return 0;
  // No id to walk: 0 as for an empty area, with the code of a failed read
  // if one failed (see msgbase.h).
  if (count == 0) return msgbase::Release(uids), 0;
  WalkResult result;
  bool finished = true;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t uid = uids[reverse ? count - 1 - i : i];
    uint32_t msgNo = MbUidToMsgNo(area, uid, UID_EXACT);
    if (msgNo == 0) continue;
    if (!result.Visit(area, info, msgNo, callback, user)) {
      finished = false;
      break;
    }
  }
  msgbase::Release(uids);
  return finished ? result.last : 0;
}

// The first readable number in from .. to, stepping by step (+1 or -1);
// 0 when there is none.
uint32_t FirstReadable(AreaHandle* area, int64_t from, int64_t to, int64_t step) {
  IndexEntry entry;
  for (int64_t m = from; step > 0 ? m <= to : m >= to; m += step) {
    if (GetIndexEntry(area->indexCache, area->indexFile, static_cast<uint32_t>(m), &entry))
      return static_cast<uint32_t>(m);
  }
  return 0;
}

// MbEnumMsgs once its arguments are checked and the area holds messages.
int32_t Walk(AreaHandle* area, EnumMsgsCallback callback, void* user, uint32_t flags) {
  MsgEnumInfo info = {};
  info.area = area;
  bool reverse = (flags & ENUM_REVERSE) != 0;
  if ((flags & ENUM_BY_UID) != 0) return EnumByUid(area, &info, callback, user, reverse);
  WalkResult result;
  if (reverse) {
    for (uint32_t m = WalkBound(area); m >= 1; --m) {
      if (!result.Visit(area, &info, m, callback, user)) return 0;
    }
  } else {
    // The bound is taken afresh at every step: the callback may add or
    // remove messages.
    for (uint64_t m = 1; m <= WalkBound(area); ++m) {
      if (!result.Visit(area, &info, static_cast<uint32_t>(m), callback, user)) return 0;
    }
  }
  return result.last;
}

}  // namespace

extern "C" {

uint32_t MbCountMsgs(AreaHandle* area) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  return area->header.msgCount;
}

uint32_t MbCountIndexedMsgs(AreaHandle* area) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  const uint32_t count = area->header.msgCount;
  if (count == 0) return 0;
  bool ok = true;
  const uint32_t entries = msgbase::IndexEntryCount(area->indexCache, area->indexFile, &ok);
  if (!ok) return 0;
  return count < entries ? count : entries;
}

int32_t MbListUids(AreaHandle* area, uint32_t** uids, uint32_t* count) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area) || uids == nullptr || count == nullptr) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  *uids = nullptr;
  *count = 0;
  if (area->header.msgCount == 0) return 1;
  uint32_t bound = WalkBound(area);
  uint32_t room = bound < area->header.msgCount ? bound : area->header.msgCount;
  if (room == 0) return 1;
  if (room > UINT32_MAX / sizeof(uint32_t)) return MbSetError(ERR_NO_MEMORY), 0;
  auto* list = static_cast<uint32_t*>(msgbase::Allocate(room * sizeof(uint32_t), false));
  if (list == nullptr) return MbSetError(ERR_NO_MEMORY), 0;
  uint32_t stored = 0;
  IndexEntry entry;
  for (uint64_t m = 1; m <= bound && stored < room; ++m) {
    if (GetIndexEntry(area->indexCache, area->indexFile, static_cast<uint32_t>(m), &entry))
      list[stored++] = entry.uid;
  }
  if (stored == 0) {
    msgbase::Release(list);
    list = nullptr;
  }
  *uids = list;
  *count = stored;
  return 1;
}

int32_t MbEnumMsgs(AreaHandle* area, EnumMsgsCallback callback, void* user, uint32_t flags) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area) || callback == nullptr) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  // Nothing to walk: 0 with the code as it was, which tells it from a
  // failure (see msgbase.h).
  if (area->header.msgCount == 0) return 0;
  // A callback that closed the area would leave the walk on a freed
  // handle: MbCloseArea refuses while this count is not 0.
  ++area->walkCount;
  const int32_t result = Walk(area, callback, user, flags);
  --area->walkCount;
  return result;
}

uint32_t MbUidToMsgNo(AreaHandle* area, uint32_t uid, uint32_t flags) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  if (uid == 0) return MbSetError(ERR_NOT_FOUND), 0;
  uint32_t bound = WalkBound(area);
  // The last probe: its number and id (0 and 0 when there was none). An
  // unreadable probe ends the search and keeps the previous probe's id.
  int64_t probe = 0;
  uint32_t probeUid = 0;
  int64_t lo = 1;
  int64_t hi = bound;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    probe = mid;
    IndexEntry entry;
    if (!GetIndexEntry(area->indexCache, area->indexFile, static_cast<uint32_t>(mid), &entry))
      break;
    probeUid = entry.uid;
    if (probeUid == uid) break;
    if (uid > probeUid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  // Only flags of 0 stand for UID_EXACT: flags that hold other bits but
  // none of the three choose nothing.
  if (probeUid == uid && ((flags & UID_EXACT) != 0 || flags == 0)) {
    return static_cast<uint32_t>(probe);
  }
  if ((flags & UID_NEXT) != 0) {
    if (probeUid > uid) return static_cast<uint32_t>(probe);
    return FirstReadable(area, probe + 1, bound, 1);
  }
  if ((flags & UID_PREV) != 0) {
    if (probeUid < uid && probe != 0) return static_cast<uint32_t>(probe);
    return FirstReadable(area, probe - 1, 1, -1);
  }
  return 0;
}

}  // extern "C"
