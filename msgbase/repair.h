// Putting right what a write that a crash stopped left in an area.
#ifndef MSGBASE_REPAIR_H_
#define MSGBASE_REPAIR_H_

#include "msgbase/area_handle.h"

namespace msgbase {

// Looks for the exact traces that an interrupted append, trim, taking of a
// free frame or replacement leaves, and puts each right, one repair per
// trace (doc/format.md, "Traces and their repairs", has the table of them);
// other damage is left for the check to report. Only for a writable handle
// that holds the area lock and the index cache. Keeps the thread's error
// code.
void RepairInterruptedWrites(AreaHandle* area);

// The same repairs for a writable handle without the cache level, at its
// outermost base-header level (just taken), before it changes the area: a
// stopped trim leaves the kept messages' entries beyond the count, where a
// new message's entry would go, and the counted slots naming the run. Its
// trace, the entry just beyond the count no spare slot and carrying a uid
// given out already, costs one read of that entry to rule out; only when it
// is there is the index taken into a cache level of its own for the
// repairs, written back with its barriers (the frames and links before the
// entries) and let go, so that the handle goes on without the cache. The
// base header that the repairs change in the image is written back by the
// base-header level's release. 1 when there is nothing to do or it is
// done; 0 with the code when the entry cannot be read or the repaired index
// cannot be written back (the files are then as a stopped repair leaves
// them, for the next writer to take up again).
int32_t RepairBeforeUncachedWrite(AreaHandle* area);

// The same for a handle without the cache level that rewrites a message in
// place without the lock (MSG_WRITE, MSG_READ_WRITE): by the unshifted index
// it would write into a frame the trim cut off. The slot beyond the count
// of the image it has is read; only when it shows the trace is the lock
// taken (the image read afresh), the area put right as above and the lock
// let go. A stale image errs only towards taking the lock for nothing:
// messages added since carry uids from its nextUid on, and a trim since
// leaves spare slots. 1 or 0 as above.
int32_t RepairBeforeUncachedRewrite(AreaHandle* area);

// The frame of a message's index entry as the realignment of a trimmed
// index takes it (an EntryFrameFn, see RealignIndexAfterTrim): the repair
// and a read-only handle's view of a stopped trim judge by the same rule.
int32_t MessageFrameOf(AreaHandle* area, const IndexEntry& entry, int32_t previous);

}  // namespace msgbase

#endif  // MSGBASE_REPAIR_H_
