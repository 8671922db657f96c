// The per-area linking pass: over an area opened with the area lock and its
// index held in memory, collect a LinkRecord for every linkable message,
// match the replies and write back the headers that changed. The pass
// prints nothing: it tells a PassReport what it meets as it goes and
// returns how it ended, and the driver (LinkArea) prints the area's lines.
#ifndef TRESSEL_LINK_PASS_H_
#define TRESSEL_LINK_PASS_H_

#include <cstdint>
#include <vector>

#include "app/area_list.h"
#include "app/matching.h"
#include "msgbase/msgbase.h"

// The text of the calling thread's last library error; for a pending pack
// journal it names the command that finishes the pack.
const char* LastErrorText();

// Adds amount to a total of the run. Totals are signed 32-bit; a sum that
// would pass the largest value stays there instead of overflowing.
void AddToTotal(int32_t& total, uint64_t amount);

// Keeps one open area for the pass of one AreaEntry. The area is opened with
// AF_CACHE, so the area lock and the in-memory index are held from Open to
// Close; the destructor closes it, so no way out of the pass leaves it open.
class AreaHolder {
 public:
  explicit AreaHolder(AreaEntry& entry) : entry_(entry) {}
  ~AreaHolder() { Close(); }
  AreaHolder(const AreaHolder&) = delete;
  AreaHolder& operator=(const AreaHolder&) = delete;

  // Closes any area held, then MbOpenArea(entry's path, mode, AF_CACHE,
  // none). True when a handle was obtained; on failure the library's error
  // code tells why.
  bool Open(uint32_t mode);

  // MbCloseArea of the area held, whose result it returns; 0 when nothing is
  // held. The handle is forgotten either way.
  int32_t Close();

  AreaHandle* area() const { return area_; }
  AreaEntry& entry() const { return entry_; }

 private:
  AreaEntry& entry_;
  AreaHandle* area_ = nullptr;
};

// A message that the pass could not open, read or write back: its unique
// id in a Squish area (never its number), its number in a JAM area, and the library's code, taken
// right after the call that failed.
struct MessageFailure {
  enum Step : uint8_t { OPEN, READ, WRITE };
  Step step;
  uint32_t uid;
  ErrorCode code;
};

// What the pass tells while it works, in the order it happens, so that the
// lines are printed then: the area's message count once it is known, and
// each message that fails. Told nothing else; never throws.
class PassReport {
 public:
  virtual void Counted(uint32_t count) = 0;
  virtual void MessageFailed(const MessageFailure& failure) = 0;

 protected:
  ~PassReport() = default;
};

// Reads the message of info into record (the unique id and number that the
// enumeration gives, its MSGID and REPLY identities and the links its header
// holds) and its header into header. Tells report and returns false when the
// message cannot be opened or read.
bool ReadLinkRecord(LinkRecord& record, MessageHeader& header, const MsgEnumInfo& info,
                    PassReport& report);

// Reads the header of record's message again, for its write-back. Tells
// report and returns false when the message cannot be opened or read.
bool ReadLinkHeader(const LinkRecord& record, AreaHolder& holder, MessageHeader* header,
                    PassReport& report);

// Writes header, with record's links put into it, back to record's message
// in holder's area. Tells report and returns false when the message cannot
// be opened or written.
bool WriteLinkRecord(const LinkRecord& record, MessageHeader& header, AreaHolder& holder,
                     PassReport& report);

// What CollectRecord fills: the records in enumeration order; the headers
// of those marked LR_HEADER_KEPT, in the same order (of every record when
// keepAll, under /A and /X); and whether a record could not be stored for
// want of memory (the set is then incomplete and must not be linked).
// report is told of the messages that cannot be read.
struct RecordSet {
  explicit RecordSet(PassReport& passReport) : report(&passReport) {}

  std::vector<LinkRecord> records;
  std::vector<MessageHeader> headers;
  PassReport* report;
  bool keepAll = false;
  bool outOfMemory = false;
};

// The EnumMsgsCallback of the pass; records points to a RecordSet. Reads the
// message and keeps its record at the end of the set when it has a unique id
// and an MSGID identity. Returns 1 so that the walk goes on after a message that
// cannot be read; returns 0 only when the set cannot grow, as the area is
// then given up.
int32_t CollectRecord(MsgEnumInfo* info, void* records);

// How the pass over an open area ended: no message to read, the record set
// given up for want of memory (nothing written), no linkable message, or
// linked, updated being entry.updatedCount afterwards.
struct PassResult {
  enum End : uint8_t { EMPTY, OUT_OF_MEMORY, NOTHING_TO_LINK, LINKED };
  End end;
  int32_t updated;
};

// The pass over the area that holder has opened for entry: count, collect,
// match, write back. Advances the totals (the area among them) and
// entry.updatedCount; tells report as it goes.
PassResult LinkOpenArea(AreaEntry& entry, AreaHolder& holder, PassReport& report);

#endif  // TRESSEL_LINK_PASS_H_
