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

// The frame of a message's index entry, for RealignIndexAfterTrim: the one
// it names, or for an entry that names none (a message under replacement)
// the frame after previous (the frame of the entry before it; 0 for the
// first entry: then firstFrame); 0 when that frame does not hold the
// entry's message.
using EntryFrameFn = int32_t (*)(AreaHandle* area, const IndexEntry& entry, int32_t previous);

// Puts the cached index right after a trim of the run behind the first skip
// messages that was stopped between its base header (count messages, the
// chain starting at firstFrame) and the write-back of its index: the run's
// k entries are still there, or the write-back got part-way, the entries
// it shifted down being followed by the old ones. k is the number of
// entries beyond count that are not spare slots, some of which hold uids
// below nextUid (else they are an interrupted creation's). The entries are
// shifted into place and the k beyond count become spare, but only when
// the result is what a trim leaves: ids that grow and lie below nextUid,
// behind the k entries only spare slots and entries of ids not given out,
// a frame for each moved entry by frameOf (when not null; entries of no
// frame take theirs from the entry before them), and without skip a first
// entry that names firstFrame (or no frame); otherwise nothing changes.
// What decides does not change when the repair of a stopped replacement,
// which runs later, names the frame of an entry that names none.
// *runStart (optional) receives the run's first entry when the write-back
// had not reached it, else zeros. True when the index was put right.
// Costs O(entries) (and a frame read per moved entry or entry of no frame)
// once such entries are found, O(1) otherwise.
// Only the cache changes (and is marked to write): a read-only handle
// realigns its cache this way and forgets the marks (TakeReadView in
// area.cpp).
bool RealignIndexAfterTrim(AreaHandle* area, uint32_t count, uint32_t nextUid, int32_t firstFrame,
                           uint32_t skip = 0, IndexEntry* runStart = nullptr,
                           EntryFrameFn frameOf = nullptr);

}  // namespace msgbase

#endif  // MSGBASE_REPAIR_H_
