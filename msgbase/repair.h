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

// The frame of a message's index entry as the realignment of a trimmed
// index takes it (an EntryFrameFn, see RealignIndexAfterTrim): the repair
// and a read-only handle's view of a stopped trim judge by the same rule.
int32_t MessageFrameOf(AreaHandle* area, const IndexEntry& entry, int32_t previous);

}  // namespace msgbase

#endif  // MSGBASE_REPAIR_H_
