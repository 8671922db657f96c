// The linking pass over one open JAM area. Like the other pass it prints
// nothing: it tells a PassReport and returns how it ended. A JAM area keeps its thread in every
// header: replyTo (the message answered), reply1st (its first reply) and replyNext (the next reply
// to the same parent), all message numbers, and names MSGID and REPLY in subfields of their own.
#ifndef TRESSEL_JAM_LINK_PASS_H_
#define TRESSEL_JAM_LINK_PASS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "app/area_list.h"
#include "app/link_pass.h"
#include "msgbase/jam/msgbase_jam.h"

// The identity of a MSGID or REPLYID subfield's value: the value without
// leading and trailing blanks and tabs, through the format's CRC (letters
// folded, start 0xFFFFFFFF, no final inversion); 0 for an empty value.
uint32_t JamIdentity(std::string_view value);

// The format of entry's area: the one named, or for a path, JAM when its
// Squish data file is missing and its JAM header file is there (both found
// by the library's letter-case lookup), else Squish. Never throws.
AreaFormat FormatOfArea(const AreaEntry& entry);

// The pass over the JAM area that entry names, opened writable with its
// lock held (JAM_HOLD_LOCK), so that its activeMsgs is mended and counted:
// collect in number order, match, write back. Advances the totals (the
// area among them) and entry.updatedCount; tells report as it goes, with
// message numbers in the failures.
PassResult LinkOpenJamArea(AreaEntry& entry, JamArea* area, PassReport& report);

#endif  // TRESSEL_JAM_LINK_PASS_H_
