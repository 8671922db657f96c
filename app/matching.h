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

// One linkable message: it has a unique id and an MSGID identity. A new
// record is all zero. An area's records lie in one large array that the
// matching walks several times and that every message adds to, so a record
// holds only what matching needs: the identities, the ids and the header's
// links, not the header itself (the linking pass reads that again for the
// few records that are written back). Only the first REPLY_SLOTS replies can
// ever be stored in a header, so no more are kept.
struct LinkRecord {
  uint32_t msgidId = 0;                  // MSGID identity, never 0 in a record set
  uint32_t replyId = 0;                  // REPLY identity, 0 without a REPLY kludge
  uint32_t msgNo = 0;                    // message number, to reopen for the write-back
  uint32_t uid = 0;                      // unique id, never 0 in a record set
  uint32_t parentUid = 0;                // computed: uid of the message answered
  uint32_t replyTo = 0;                  // the header's replyTo: as read, then as folded
  uint32_t replies[REPLY_SLOTS] = {};    // the header's reply slots: as read, then as folded
  uint32_t childUids[REPLY_SLOTS] = {};  // computed: uids of the first replies, record order
  uint8_t childCount = 0;                // computed: childUids in use
  bool changed = false;                  // the header must be written back
};

// The two names of a record's header, which only /A reads and changes:
// kept beside the records, one per record, only when /A is given.
struct LinkNames {
  char fromName[sizeof(MessageHeader::fromName)] = {};  // author, as read
  char toName[sizeof(MessageHeader::toName)] = {};      // addressee: as read, then as readdressed
};

// What the options of the run ask of matching.
struct MatchOptions {
  bool fixAll = false;      // /A: readdress replies to "All"
  bool resetLinks = false;  // /X: take stored links as zero
};

// For each record P in record order, every record R whose replyId equals P's
// msgidId gets P's uid as parentUid, and P lists the first REPLY_SLOTS such
// R in record order as its childUids; under options.fixAll an R addressed to
// "All" (any letter case, whole name) takes P's fromName as its toName (in
// names, which then holds one entry per record) and is marked changed. When several records share
// one msgidId, the last in record order ends as the parent. A record with msgidId 0 is no parent
// and one with replyId 0 no reply. The records do not move; the time is linear in their number.
void LinkReplies(std::vector<LinkRecord>& records, std::vector<LinkNames>& names,
                 const MatchOptions& options);

// Folds the computed links into the record's links: replyTo = parentUid and
// the nine reply slots = the childUids, zeros after. Under options.resetLinks
// the stored links are zeroed first. Sets changed when either differs from
// what the header held.
void UpdateLinks(LinkRecord& record, const MatchOptions& options);

#endif  // TRESSEL_MATCHING_H_
