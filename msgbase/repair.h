// Putting right what a write that a crash stopped left in an area.
#ifndef MSGBASE_REPAIR_H_
#define MSGBASE_REPAIR_H_

#include "msgbase/area_handle.h"

namespace msgbase {

// Looks for the exact traces that an interrupted append, trim, taking of a
// free frame or replacement leaves, and puts each right; other damage is
// left for the check to report. Only for a writable handle that holds the
// area lock and the index cache. Keeps the thread's error code.
void RepairInterruptedWrites(AreaHandle* area);

}  // namespace msgbase

#endif  // MSGBASE_REPAIR_H_
