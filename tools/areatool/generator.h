// A realistic sample echo area, made up deterministically from a seed.
//
// Messages come in threads: about a quarter start a new topic, the rest
// answer a recent message (so threads grow deep), now and then a "hot"
// message that draws many answers (so some messages have more replies than
// the header's nine slots), and a few answer a message that is no longer in
// the area. Every message with kludges names itself in an MSGID kludge,
// "zone:net/node[.point] serial" with an 8-hex-digit serial, and a reply
// repeats its parent's MSGID value in a REPLY kludge. Some replies are
// addressed to "All" (a few in other letter case), some messages carry no
// kludges at all, and a few replies carry a REPLY kludge but no MSGID.
// Stored links (replyTo, replies) are left 0: linking is the reply linker's
// job.
#ifndef TRESSEL_TOOLS_AREATOOL_GENERATOR_H_
#define TRESSEL_TOOLS_AREATOOL_GENERATOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "tools/areatool/area_text.h"

namespace areatool {

class SampleGenerator {
 public:
  explicit SampleGenerator(uint64_t seed);

  // The next message of the area; the same seed gives the same sequence.
  MessageData Next();

 private:
  struct Author {
    std::string name;
    uint16_t address[4];
    int tzMinutes;
  };
  // What later replies need of a message already made: 12 bytes, so that
  // hundreds of thousands of them cost little.
  struct Posted {
    uint32_t serial;
    uint16_t author;
    uint16_t topic;
    bool hasMsgid;
  };

  // What a new message answers: nothing (a new topic), the message
  // posted_[parent], or a message no longer in the area.
  enum class Kind { TOPIC, REPLY, ORPHAN };
  struct Answer {
    Kind kind;
    uint32_t parent;  // REPLY only
  };
  struct Addressing {
    std::string to, subject;
    std::string replyValue;  // the REPLY kludge's value, "" for none
  };

  // The phases of Next, in the order it runs them (see there).
  Answer ChooseAnswer(uint32_t index);
  // Also sets self's topic.
  Addressing Address(const Answer& answer, Posted* self);
  void FillHeader(const Author& author, const Addressing& addressing, MessageHeader* h);
  std::string Kludges(const Author& author, const Posted& self,
                      const std::string& replyValue) const;
  std::string Text(const Author& author, const Answer& answer, const std::string& to);

  uint64_t Random();
  uint32_t Below(uint32_t n);  // uniform in [0, n)
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  std::string MsgidValue(const Author& author, uint32_t serial) const;
  std::string Sentence();

  uint64_t state_;
  std::vector<Author> authors_;
  std::vector<Posted> posted_;
  uint32_t hot_ = 0;  // index into posted_ of the message that draws answers
  int64_t clock_;     // seconds since the epoch of the next message
  uint32_t serialBase_;
};

// Writes count messages of SampleGenerator(seed) into an open area.
bool GenerateMessages(AreaHandle* area, uint32_t count, uint64_t seed, std::string* error);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_GENERATOR_H_
