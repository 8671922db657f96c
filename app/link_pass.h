// The per-area linking pass: open an area with the area lock and its index
// held in memory, collect a LinkRecord for every linkable message, match the
// replies and write back the headers that changed.
#ifndef TRESSEL_LINK_PASS_H_
#define TRESSEL_LINK_PASS_H_

#include <cstdint>
#include <vector>

#include "app/area_list.h"
#include "app/matching.h"
#include "msgbase/msgbase.h"

// The text of the calling thread's last library error.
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

// Reads the message of info into record (the unique id and number that the
// enumeration gives, its MSGID and REPLY identities and the links its header
// holds) and its header into header. Prints why and returns false when the
// message cannot be opened or read.
bool ReadLinkRecord(LinkRecord& record, MessageHeader& header, const MsgEnumInfo& info);

// Reads the header of record's message again, for its write-back. Prints
// why and returns false when the message cannot be opened or read.
bool ReadLinkHeader(const LinkRecord& record, AreaHolder& holder, MessageHeader* header);

// Writes header, with record's links put into it, back to record's message
// in holder's area. Prints why and returns false when the message cannot be
// opened or written.
bool WriteLinkRecord(const LinkRecord& record, MessageHeader& header, AreaHolder& holder);

// What CollectRecord fills: the records in enumeration order; the headers
// of those marked LR_HEADER_KEPT, in the same order (of every record when
// keepAll, under /A and /X); and whether a record could not be stored for
// want of memory (the set is then incomplete and must not be linked).
struct RecordSet {
  std::vector<LinkRecord> records;
  std::vector<MessageHeader> headers;
  bool keepAll = false;
  bool outOfMemory = false;
};

// The EnumMsgsCallback of the pass; records points to a RecordSet. Reads the
// message and keeps its record at the end of the set when it has a unique id
// and an MSGID identity. Returns 1 so that the walk goes on after a message that
// cannot be read; returns 0 only when the set cannot grow, as the area is
// then given up.
int32_t CollectRecord(MsgEnumInfo* info, void* records);

// The pass over one area, the one that AreaList::ProcessAreas runs in the
// program: true when the area was opened, false when opening it failed
// (which it prints). Advances the totals and entry.updatedCount.
bool LinkArea(AreaEntry& entry, int width);

#endif  // TRESSEL_LINK_PASS_H_
