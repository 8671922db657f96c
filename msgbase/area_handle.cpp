/*
 * Accepts a handle by its magic, testing for null before reading it.
 */
#include "msgbase/area_handle.h"

namespace msgbase {

int32_t IsAreaHandle(const AreaHandle* area) {
  return area != nullptr && area->magic == AREA_MAGIC ? 1 : 0;
}

}  // namespace msgbase
