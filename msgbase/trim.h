// Trimming an area to its message limit (maxMsgs, after the first skipMsgs).
#ifndef MSGBASE_TRIM_H_
#define MSGBASE_TRIM_H_

#include <cstdint>

struct AreaHandle;
struct MsgHandle;

namespace msgbase {

// Deletes the oldest messages behind skipMsgs until maxMsgs holds (leaving
// room for one more when forNew is 1). The caller holds the base-header lock.
int32_t TrimArea(AreaHandle* area, int32_t forNew);

}  // namespace msgbase

#endif  // MSGBASE_TRIM_H_
