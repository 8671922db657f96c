// What the JAM tests share: the independent checker's judgement of an area
// on the disk, and messages to write.
#ifndef MSGBASE_JAM_JAM_TEST_UTIL_H_
#define MSGBASE_JAM_JAM_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/jam/msgbase_jam.h"

namespace jamtest {

// The JAM checker (checker/checker_jam.h) on the area at base, its
// files found as the library finds them: "" when it reports neither damage
// nor a warning, else each line of both. Run it while no handle of the
// test holds the area's lock.
std::string CheckJam(const std::string& base);
// The same, with the warnings alone left out: "" when the area is sound.
std::string JamDamage(const std::string& base);

// A message as a test writes it: subfields by id and value, and a text.
struct Msg {
  std::vector<std::pair<uint16_t, std::string>> subfields;
  std::string text;
  uint32_t attribute = JAM_ATTR_LOCAL | JAM_ATTR_ECHOMAIL;
};
// A message from a sender to an addressee with a subject, an MSGID and a
// text of the given length.
Msg Sample(const std::string& from, const std::string& to, uint32_t textLength = 40);

// Writes m; returns its number, 0 when the write failed.
uint32_t Write(JamArea* area, const Msg& m, JamMsgHeader* stored = nullptr);
// Reads message msgNo back as a Msg (attribute, subfields, whole text);
// false when a read failed.
bool Read(JamArea* area, uint32_t msgNo, Msg* m, JamMsgHeader* header = nullptr);

// The numbers of the messages, by MbJamEnumMsgs.
std::vector<uint32_t> Numbers(JamArea* area, uint32_t flags = 0);

}  // namespace jamtest

#endif  // MSGBASE_JAM_JAM_TEST_UTIL_H_
