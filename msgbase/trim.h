// Trimming an area to its message limit (maxMsgs, after the first skipMsgs).
#ifndef MSGBASE_TRIM_H_
#define MSGBASE_TRIM_H_

#include <cstdint>

struct AreaHandle;
struct MsgHandle;

namespace msgbase {

// How much room TrimArea makes: down to maxMsgs, or one below it for a
// message about to be added.
enum : int32_t { TRIM_TO_LIMIT = 0, TRIM_FOR_NEW = 1 };
// Deletes the oldest messages behind skipMsgs until maxMsgs holds (leaving
// room for one more when forNew is TRIM_FOR_NEW). The caller holds the
// base-header lock.
int32_t TrimArea(AreaHandle* area, int32_t forNew);

}  // namespace msgbase

#endif  // MSGBASE_TRIM_H_
