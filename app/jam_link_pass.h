// The linking pass over one JAM area, and the pass that runs each area in
// its own format. A JAM area keeps its thread in every header: replyTo (the
// message answered), reply1st (its first reply) and replyNext (the next
// reply to the same parent), all message numbers, and names MSGID and REPLY
// in subfields of their own.
#ifndef TRESSEL_JAM_LINK_PASS_H_
#define TRESSEL_JAM_LINK_PASS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "app/area_list.h"

// The identity of a MSGID or REPLYID subfield's value: the value without
// leading and trailing blanks and tabs, through the format's CRC (letters
// folded, start 0xFFFFFFFF, no final inversion); 0 for an empty value.
uint32_t JamIdentity(std::string_view value);

// The format of entry's area: the one named, or for a path, JAM when its
// Squish data file is missing and its JAM header file is there (both found
// by the library's letter-case lookup), else Squish.
AreaFormat FormatOfArea(const AreaEntry& entry);

// The pass over one JAM area (see LinkArea): true when the area was opened.
bool LinkJamArea(AreaEntry& entry, int width);

// LinkJamArea or LinkArea, by FormatOfArea: the pass that the program runs.
bool LinkAnyArea(AreaEntry& entry, int width);

#endif  // TRESSEL_JAM_LINK_PASS_H_
