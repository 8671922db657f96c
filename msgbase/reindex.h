// Rebuilding an area's index from its message chain (MbReindexArea), and
// the rule by which the rebuilt index gets its unique ids.
#ifndef MSGBASE_REINDEX_H_
#define MSGBASE_REINDEX_H_

#include <cstdint>

namespace msgbase {

// The unique ids of an area's messages, taken one message at a time in
// chain order. A header that carries an id (ATTR_UID with a msgUid other
// than 0) keeps it; one that carries none gets the next new id: nextUid
// and upwards, but always above every id met before it, so that a new id
// repeats neither an id given out before (all of them are below nextUid)
// nor one that the chain holds in front of it. Every id must exceed the one
// before it (the index is searched by halving); 0xFFFFFFFF, the uid of a
// spare slot, is no message's id. After the last message, nextUid() is the
// base header's nextUid: above every id, never below the one it started
// from.
//
// The rule is stable under the stamping that follows it: a header that got
// a new id and now carries it is passed over exactly as when it got it, so
// a rebuild that stopped after stamping some headers in chain order gives
// the rest, next time, the ids it would have given them.
class UidRule {
 public:
  enum Outcome : uint8_t {
    KEPT,          // the carried id, which grows
    GIVEN,         // a new id
    OUT_OF_ORDER,  // the carried id does not exceed the one before it, or is 0xFFFFFFFF
    OUT_OF_IDS     // a new id is needed, and none is left below 0xFFFFFFFF
  };

  explicit UidRule(uint32_t nextUid) : next_(nextUid == 0 ? 1 : nextUid) {}

  // The id of the next message, whose header carries carried (0 for none):
  // *uid receives it (the carried id itself when it is out of order).
  Outcome Next(uint32_t carried, uint32_t* uid);

  // The id of the message before the next one (0 before the first), and
  // whether it was a new one.
  uint32_t previous() const { return previous_; }
  bool previousGiven() const { return previousGiven_; }
  // The base header's nextUid for the messages taken so far.
  uint32_t nextUid() const { return next_; }

 private:
  uint32_t next_;
  uint32_t previous_ = 0;
  bool previousGiven_ = false;
};

}  // namespace msgbase

#endif  // MSGBASE_REINDEX_H_
