// Putting right what an interrupted write leaves in a JAM area (see
// doc/jam-format.md, "What a crash can leave"), once per writable handle,
// at the start of its first locked session.
#ifndef MSGBASE_JAM_JAM_REPAIR_H_
#define MSGBASE_JAM_JAM_REPAIR_H_

#include <cstdint>

#include "msgbase/jam/jam_area.h"

namespace msgbase {

// Under the lock, on a writable handle: one pass over the index and the
// header file that
// - cuts a partial record off the end of the index;
// - marks deleted, with txtLen 0, every header not marked deleted that no
//   index record names (a new message whose record was never written: its
//   text stays behind, for a pack; the old copy of a header that grew,
//   whose text the new copy names);
// - cuts off the bytes at the end of the header file that hold no whole
//   header, when no record names a header there (an append cut short);
// - sets txtLen 0 in a deleted header whose text runs past the end of
//   .JDT (the next text appended would be named by it too);
// - gives an index record the CRC of its header's addressee when it holds
//   another (a rewrite stopped between the header and the record);
// - sets the image's activeMsgs to the number of messages.
// Each change marks the session changed. Damage (a record naming a header
// outside the file, headers that do not follow one another) is left as it
// is, for the check to report: what no walk can judge is not touched.
int32_t MendJamArea(JamArea* area);

}  // namespace msgbase

#endif  // MSGBASE_JAM_JAM_REPAIR_H_
