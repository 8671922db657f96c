/*
 * Fills a message area with invented but plausible echomail that is fully determined by a seed.
 * The constructor draws a cast of authors, a starting time and a serial base; each call of Next
 * then makes one message and records it in posted_, from which later messages pick parents, topics
 * and reply ids. All randomness comes from the single state behind Random, so adding, removing or
 * reordering a draw changes everything generated after it. GenerateMessages drives the generator
 * and hands each message to AddMessage.
 */
#include "tools/areatool/generator.h"

#include <cstdio>
#include <ctime>

#include "tools/areatool/area_access.h"

namespace areatool {
namespace {

// The length of these tables goes into the draws that pick from them, so adding, removing or
// moving an entry changes the area that a seed gives.
const char* const FIRST_NAMES[] = {
    "Anna",  "Boris",  "Carla",  "Dmitri", "Elena",   "Frank",  "Greta", "Hans",    "Irina",
    "Jan",   "Karin",  "Lars",   "Marta",  "Nikolai", "Olga",   "Pavel", "Quentin", "Rita",
    "Sven",  "Tanja",  "Ulrich", "Vera",   "Walter",  "Xenia",  "Yuri",  "Zoe",     "Alexey",
    "Bernd", "Claude", "Dirk",   "Eva",    "Fyodor",  "Gunnar", "Helga", "Igor",    "Jutta",
    "Kees",  "Lena",   "Mikko",  "Nadia",  "Oskar",   "Petra",  "Roman", "Sergei",  "Tomas"};
const char* const LAST_NAMES[] = {
    "Andersen", "Berg",      "Chernov", "Dahl",      "Eriksson", "Fischer", "Gromov",  "Hofmann",
    "Ivanov",   "Jansen",    "Koster",  "Lindqvist", "Meyer",    "Novak",   "Olsen",   "Petrov",
    "Quist",    "Richter",   "Sokolov", "Tammisto",  "Ullmann",  "Volkov",  "Weber",   "Zaitsev",
    "Brandt",   "Kuznetsov", "Larsen",  "Moreau",    "Nielsen",  "Orlov",   "Smirnov", "Vogel"};
// A message remembers its topic as an index into this table, and replies rebuild their subject
// from it, which keeps one subject through a whole thread.
const char* const TOPICS[] = {"Old modems still in use",
                              "Best BBS software for DOS",
                              "Nodelist segment questions",
                              "Echomail tosser settings",
                              "Looking for a Z-modem fix",
                              "Points and point lists",
                              "Routing netmail via hubs",
                              "Power supply for a USR",
                              "Keeping old PCs alive",
                              "Packet passwords",
                              "Duplicate messages again",
                              "Area fix requests",
                              "Time zones in kludges",
                              "Character sets and codepages",
                              "Mailer event schedules",
                              "Why my outbound is stuck",
                              "Fidonet history",
                              "Sysop meeting in spring",
                              "Favourite text editor",
                              "Message base maintenance",
                              "Reply linking explained",
                              "Long messages get cut",
                              "Crash mail costs",
                              "Binkp over the internet",
                              "Moderator notice",
                              "Offline readers compared",
                              "Tearlines and origins",
                              "Backing up message bases",
                              "Echo statistics for the month",
                              "New node in the region"};
const char* const BBS_NAMES[] = {"Northern Lights BBS", "The Quiet Harbour", "Dial Tone Station",
                                 "Old Mill Online",     "Copper Wire BBS",   "Night Owl Point",
                                 "Riverside Node",      "Blue Screen BBS"};
// Entries must begin with a lower-case ASCII letter, because Sentence capitalises the first word
// by arithmetic. "the" is listed twice and so comes up twice as often.
const char* const WORDS[] = {
    "the",      "modem",     "message", "area",    "tosser", "works",   "again",    "after",
    "i",        "think",     "you",     "should",  "try",    "setting", "this",     "node",
    "config",   "file",      "every",   "night",   "my",     "system",  "runs",     "fine",
    "but",      "sometimes", "the",     "link",    "drops",  "and",     "nothing",  "arrives",
    "we",       "had",       "same",    "problem", "last",   "year",    "with",     "old",
    "hardware", "new",       "version", "fixed",   "it",     "please",  "read",     "manual",
    "before",   "asking",    "here",    "thanks",  "for",    "help",    "echomail", "netmail",
    "points",   "hub",       "uplink",  "packets", "are",    "small",   "large",    "slow"};

// Takes arrays only: a plain pointer fails to compile instead of giving a wrong count.
template <typename T, size_t N>
constexpr uint32_t CountOf(const T (&)[N]) {
  return static_cast<uint32_t>(N);
}

// Breaks the time down in UTC, so the machine's time zone cannot change the generated dates. The
// two library calls take their arguments in opposite order.
uint32_t PackTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return PackDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
}

// Without a space, find gives npos and substr returns the whole name.
std::string FirstName(const std::string& name) { return name.substr(0, name.find(' ')); }

// "Anna Berg" gives "AB"; a name of one word gives a single letter.
std::string Initials(const std::string& name) {
  std::string out(1, name[0]);
  size_t space = name.find(' ');
  if (space != std::string::npos && space + 1 < name.size()) out.push_back(name[space + 1]);
  return out;
}

}  // namespace

// Draws 120 to 299 authors. Names are picked independently, so two authors may share one and
// differ only in address. The state must be seeded before the first Below.
SampleGenerator::SampleGenerator(uint64_t seed) : state_(seed ^ 0x5DEECE66DULL) {
  const uint32_t author_count = 120 + Below(180);
  authors_.reserve(author_count);
  for (uint32_t i = 0; i < author_count; ++i) {
    Author a;
    a.name = std::string(FIRST_NAMES[Below(CountOf(FIRST_NAMES))]) + " " +
             LAST_NAMES[Below(CountOf(LAST_NAMES))];
    // Of ten picks, six give 2, two give 1, and one each gives 3 and 4.
    uint32_t zone_pick = Below(10);
    a.address[0] = static_cast<uint16_t>(zone_pick < 6   ? 2
                                         : zone_pick < 8 ? 1
                                         : zone_pick < 9 ? 3
                                                         : 4);
    // The range follows from the first number: 2 gives 5200 to 5259 and 4 gives 5400 to 5459, so
    // the ranges never overlap and fit 16 bits.
    a.address[1] = static_cast<uint16_t>(a.address[0] * 100 + 5000 + Below(60));
    a.address[2] = static_cast<uint16_t>(1 + Below(999));
    a.address[3] = static_cast<uint16_t>(Chance(25) ? 1 + Below(40) : 0);
    // Indexed directly by address[0], which is 1 to 4 here; entry 0 only fills the gap. An address
    // starting with 2 gets 120 minutes.
    static const int ZONE_TZ[5] = {0, -300, 120, 480, 600};
    a.tzMinutes = ZONE_TZ[a.address[0]];
    authors_.push_back(std::move(a));
  }
  // Somewhere in 2024..2027, so that dates and serials differ between seeds.
  clock_ = 1704067200 + static_cast<int64_t>(Below(3 * 365 * 86400));
  // Keeps the low 32 bits. Serials are computed from this base in unsigned arithmetic and may wrap
  // round.
  serialBase_ = static_cast<uint32_t>(Random());
}

uint64_t SampleGenerator::Random() {
  // splitmix64: small, fast and the same on every platform.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Gives 0 to n - 1 and uses up one random number even when n is 1. n must not be 0.
uint32_t SampleGenerator::Below(uint32_t n) { return static_cast<uint32_t>(Random() % n); }

// Depends on nothing but address and serial, so a reply can rebuild its parent's id from posted_
// exactly as the parent wrote it.
std::string SampleGenerator::MsgidValue(const Author& author, uint32_t serial) const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %08x", FormatAddress(author.address).c_str(), serial);
  return buffer;
}

// Makes 5 to 14 words. The final mark is drawn after the words.
std::string SampleGenerator::Sentence() {
  std::string s;
  const uint32_t words = 5 + Below(10);
  for (uint32_t i = 0; i < words; ++i) {
    if (i) s.push_back(' ');
    s += WORDS[Below(CountOf(WORDS))];
  }
  // Works for a to z only: 't' - 'a' + 'A' is 'T'.
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  s.push_back(Chance(15) ? '?' : '.');
  return s;
}

// The first message is always a topic, as there is nothing to answer, and it skips the draw
// altogether. An ORPHAN keeps parent 0, which has no meaning for it.
SampleGenerator::Answer SampleGenerator::ChooseAnswer(uint32_t index) {
  // Nothing (a new topic), the hot message, a recent message, or one that
  // has left the area.
  Answer answer{Kind::TOPIC, 0};
  if (index > 0 && !Chance(26)) {
    answer.kind = Kind::REPLY;
    if (Chance(2)) {
      answer.kind = Kind::ORPHAN;
    } else if (Chance(6)) {
      answer.parent = hot_;
    } else {
      // Each further step back needs another successful draw, so recent messages are the likelier
      // parents. The bound on index keeps the parent from going below 0: at index 3, back is at
      // most 2 and the parent lies between 2 and 0.
      uint32_t back = 0;
      while (back + 1 < index && back < 400 && Chance(93)) ++back;
      answer.parent = index - 1 - back;
    }
  }
  return answer;
}

// Returns the addressee, subject and reply id, and also sets self->topic so that later replies can
// inherit it.
SampleGenerator::Addressing SampleGenerator::Address(const Answer& answer, Posted* self) {
  Addressing a{"All", "", ""};
  if (answer.kind == Kind::TOPIC) {
    self->topic = static_cast<uint16_t>(Below(CountOf(TOPICS)));
    a.subject = TOPICS[self->topic];
    if (Chance(10)) a.to = authors_[Below(static_cast<uint32_t>(authors_.size()))].name;
  } else if (answer.kind == Kind::ORPHAN) {
    self->topic = static_cast<uint16_t>(Below(CountOf(TOPICS)));
    a.subject = std::string("Re: ") + TOPICS[self->topic];
    const Author& gone = authors_[Below(static_cast<uint32_t>(authors_.size()))];
    a.to = gone.name;
    // The area's own serials count upwards from serialBase_, so one that lies 1 to 1048576 below
    // it belongs to no message here, short of some 67 million messages.
    a.replyValue = MsgidValue(gone, serialBase_ - 1 - Below(1u << 20));
  } else {
    const Posted& p = posted_[answer.parent];
    self->topic = p.topic;
    a.subject = std::string("Re: ") + TOPICS[p.topic];
    uint32_t pick = Below(100);
    // Out of 100 picks, 80 name the parent's author, 17 give "All", 2 "ALL" and 1 "all". Text must
    // know all three spellings to choose its greeting.
    a.to = pick < 80 ? authors_[p.author].name : pick < 97 ? "All" : pick < 99 ? "ALL" : "all";
    // A parent without a MSGID has nothing to refer to, so replyValue stays empty and no REPLY
    // line is written.
    if (p.hasMsgid) a.replyValue = MsgidValue(authors_[p.author], p.serial);
  }
  return a;
}

// Moves the shared clock on by 20 to 919 seconds, so written dates follow message order. Arrival
// is drawn separately, 60 to 7259 seconds later, and may therefore be out of order between
// neighbours.
void SampleGenerator::FillHeader(const Author& author, const Addressing& addressing,
                                 MessageHeader* h) {
  SetField(h->fromName, sizeof h->fromName, author.name);
  SetField(h->toName, sizeof h->toName, addressing.to);
  SetField(h->subject, sizeof h->subject, addressing.subject);
  for (int i = 0; i < 4; ++i) h->origAddr[i] = author.address[i];
  clock_ += 20 + Below(900);
  h->dateWritten = PackTime(clock_);
  h->dateArrived = PackTime(clock_ + 60 + Below(7200));
  h->utcOffset = static_cast<int16_t>(author.tzMinutes);
  // Out of 100 picks, 8 give ATTR_RECEIVED, 4 give 0x100 and 88 give no attribute.
  uint32_t attr_pick = Below(100);
  h->attr = attr_pick < 8 ? ATTR_RECEIVED : attr_pick < 12 ? 0x100 : 0;
  // Derived from dateWritten, so it has to come after that field is set.
  SetField(h->ftsDate, sizeof h->ftsDate, FtsDateText(h->dateWritten));
}

// Each line starts with byte 1 and has no terminator. A hex escape takes in every hex digit after
// it, so a new name starting with A to F would need the string literal split after \x01.
std::string SampleGenerator::Kludges(const Author& author, const Posted& self,
                                     const std::string& replyValue) const {
  std::string ctrl;
  if (self.hasMsgid) ctrl += "\x01MSGID: " + MsgidValue(author, self.serial);
  if (!replyValue.empty()) ctrl += "\x01REPLY: " + replyValue;
  char tz[32];
  // The sign is written separately because dividing a negative number would put a minus into the
  // minutes as well. -300 becomes "-0500" and 120 becomes "0200".
  int tz_abs = author.tzMinutes < 0 ? -author.tzMinutes : author.tzMinutes;
  std::snprintf(tz, sizeof tz, "\x01TZUTC: %s%02d%02d", author.tzMinutes < 0 ? "-" : "",
                tz_abs / 60, tz_abs % 60);
  ctrl += tz;
  return ctrl;
}

// Lines end in a bare carriage return. Quoted lines are fresh sentences, since posted_ keeps no
// texts; only the initials come from the parent.
std::string SampleGenerator::Text(const Author& author, const Answer& answer,
                                  const std::string& to) {
  std::string text = to == "All" || to == "ALL" || to == "all" ? "Hello All!\r\r"
                                                               : "Hello " + FirstName(to) + "!\r\r";
  // An ORPHAN is left out because it has no parent in posted_ whose initials could be quoted.
  if (answer.kind == Kind::REPLY) {
    const std::string quoted = Initials(authors_[posted_[answer.parent].author].name);
    const uint32_t quotes = 1 + Below(3);
    for (uint32_t i = 0; i < quotes; ++i) text += " " + quoted + "> " + Sentence() + "\r";
    text += "\r";
  }
  const uint32_t sentences = 1 + Below(4);
  for (uint32_t i = 0; i < sentences; ++i) text += Sentence() + (i + 1 < sentences ? " " : "\r");
  // The board is derived from the address instead of drawn, so an author keeps the same origin
  // line in all messages: 10 % 8 is 2, "Dial Tone Station".
  text += "\rBye, " + FirstName(author.name) +
          ".\r\r--- \r * Origin: " + BBS_NAMES[author.address[2] % CountOf(BBS_NAMES)] + " (" +
          FormatAddress(author.address) + ")\r";
  return text;
}

// The phases draw their random numbers in this order, and a seed gives the
// same area only while it stays so: the author, serial and MSGID, what the
// message answers, its addressee and subject, whether it keeps its MSGID
// and has kludges, its header, then its text.
MessageData SampleGenerator::Next() {
  const uint32_t index = static_cast<uint32_t>(posted_.size());
  const uint16_t author_no = static_cast<uint16_t>(Below(static_cast<uint32_t>(authors_.size())));
  const Author& author = authors_[author_no];
  // Each message owns a block of 64 serials, so they cannot collide: index 2 draws from base + 128
  // to base + 191. Braces evaluate from left to right, which fixes the order of the two draws.
  Posted self{serialBase_ + index * 64 + Below(64), author_no, 0, !Chance(3)};

  const Answer answer = ChooseAnswer(index);
  // Set after ChooseAnswer, so that a message never picks itself: message 300 can still answer
  // message 0, and 300 becomes the hot one for those after it.
  if (index % 300 == 0) hot_ = index;
  const Addressing addressing = Address(answer, &self);
  // A few replies come from software that writes REPLY but no MSGID.
  if (answer.kind != Kind::TOPIC && self.hasMsgid && Chance(1)) self.hasMsgid = false;
  // A MSGID always brings kludges. A message without one has them only if it has a REPLY value and
  // the draw succeeds; otherwise ctrl stays empty.
  const bool kludges = self.hasMsgid || (!addressing.replyValue.empty() && Chance(50));

  MessageData msg;
  FillHeader(author, addressing, &msg.header);
  if (kludges) msg.ctrl = Kludges(author, self, addressing.replyValue);
  msg.text = Text(author, answer, addressing.to);
  // Added last, when self is final. Its position in posted_ equals index, which is what later
  // parents refer to.
  posted_.push_back(self);
  return msg;
}

// Stops at the first failure, prefixed for example with "message 3: "; messages added before it
// are not removed here. error must not be null. With the same seed, a smaller count generates the
// beginning of the same sequence.
bool GenerateMessages(AreaHandle* area, uint32_t count, uint64_t seed, std::string* error) {
  SampleGenerator generator(seed);
  for (uint32_t i = 0; i < count; ++i) {
    MessageData msg = generator.Next();
    if (!AddMessage(area, msg, error)) {
      *error = "message " + std::to_string(i + 1) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace areatool
