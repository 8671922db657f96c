// An area's message limits: three fields of its base header, read and
// written under the base-header lock like every other change of it.
#include "msgbase/area_handle.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"

namespace {

void Take(const AreaLimits& limits, msgbase::BaseHeader* header) {
  header->maxMsgs = limits.maxMsgs;
  header->skipMsgs = limits.skipMsgs;
  header->keepDays = limits.keepDays;
}

AreaLimits LimitsOf(const msgbase::BaseHeader& header) {
  return AreaLimits{header.maxMsgs, header.skipMsgs, header.keepDays};
}

}  // namespace

extern "C" {

int32_t MbGetAreaLimits(AreaHandle* area, AreaLimits* limits) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area) || limits == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  // Under the lock the image is the file's: another program's change since
  // the open is seen.
  if (!msgbase::LockBaseHeader(area)) return 0;
  *limits = LimitsOf(area->header);
  return msgbase::UnlockBaseHeader(area);
}

int32_t MbSetAreaLimits(AreaHandle* area, const AreaLimits* limits) {
  if (!msgbase::LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!msgbase::IsAreaHandle(area) || limits == nullptr || (area->openFlags & AF_READONLY) != 0)
    return MbSetError(ERR_INVALID_PARAM), 0;
  if (!msgbase::LockBaseHeader(area)) return 0;
  const AreaLimits before = LimitsOf(area->header);
  Take(*limits, &area->header);
  if (msgbase::UnlockBaseHeader(area)) return 1;
  // The base header could not be written back: the lock level stays held
  // and the image keeps the change. Take it back, so that no later
  // write-back of the handle stores limits reported as not set, and try
  // the release once more.
  const msgbase::KeepError saved;
  Take(before, &area->header);
  msgbase::UnlockBaseHeader(area);
  return 0;
}

}  // extern "C"
