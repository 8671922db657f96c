/*
 * Tells a live area handle from null or a dead one.
 */
#include "msgbase/area_handle.h"

namespace msgbase {

// Null is tested first, so magic is not read through it.
bool IsAreaHandle(const AreaHandle* area) { return area != nullptr && area->magic == AREA_MAGIC; }

}  // namespace msgbase
