// Reply matching over the link records of one area: every reply learns the
// unique id of the message it answers, every message lists its first nine
// replies, /A readdresses replies to "All" and /X takes stored links as
// zero. Pure computation in memory, on the records and options it is given;
// the linking pass reads the records before and writes the changed headers
// back after.
#ifndef TRESSEL_MATCHING_H_
#define TRESSEL_MATCHING_H_

#include <cstdint>
#include <vector>

#include "msgbase/msgbase.h"

// Flags of a LinkRecord.
enum : uint8_t {
  LR_CHANGED = 0x1,      // the header must be written back
  LR_HEADER_KEPT = 0x2,  // the pass keeps the header (see CollectRecord); matching ignores it
};

// One linkable message: it has a unique id and an MSGID identity. A new
// record is all zero. An area's records lie in one large array that matching
// walks several times and that every message adds to, so a record holds
// only what matching needs: the identities, the ids and the header's links,
// which matching replaces by the computed ones.
struct LinkRecord {
  uint32_t msgidId = 0;                // MSGID identity, never 0 in a record set
  uint32_t replyId = 0;                // REPLY identity, 0 without a REPLY kludge
  uint32_t msgNo = 0;                  // message number, to reopen for the write-back
  uint32_t uid = 0;                    // unique id, never 0 in a record set
  uint32_t replyTo = 0;                // the header's replyTo: as read, then as computed
  uint32_t replies[REPLY_SLOTS] = {};  // the header's reply slots: as read, then as computed
  uint8_t flags = 0;

  bool changed() const { return (flags & LR_CHANGED) != 0; }
  // Whether the links as read are all 0, as in a message that was never
  // linked.
  bool Unlinked() const;
};

// What the options of the run ask of matching.
struct MatchOptions {
  bool fixAll = false;      // /A: readdress replies to "All"
  bool resetLinks = false;  // /X: take stored links as zero
};

// Links the records of an area and folds the result into their links.
//
// For each record P in record order, every record R whose replyId equals P's
// msgidId takes P's uid as its replyTo, and P's reply slots become the uids
// of the first REPLY_SLOTS such R in record order, zeros after; a record
// that answers none, or that none answers, gets 0 there. When several
// records share one msgidId, the last in record order ends as the parent. A
// record with msgidId 0 is no parent and one with replyId 0 no reply. Under
// options.resetLinks the links as read count as 0. A record is marked
// LR_CHANGED when its links differ from those it was read with.
//
// Under options.fixAll, headers holds the header of every record, by
// position, and an R addressed to "All" (any letter case, whole name) takes
// P's fromName as its toName there and is marked LR_CHANGED; headers is not
// touched otherwise (and may be null).
//
// The identities are used up: msgidId and replyId are 0 afterwards. The
// records do not move; the time is linear in their number.
void LinkRecords(std::vector<LinkRecord>& records, std::vector<MessageHeader>* headers,
                 const MatchOptions& options);

#endif  // TRESSEL_MATCHING_H_
