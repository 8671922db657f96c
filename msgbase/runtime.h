// Process-wide runtime of the library: the allocator hooks, the count of
// open areas and the pauses of the lock retry loop.
#ifndef MSGBASE_RUNTIME_H_
#define MSGBASE_RUNTIME_H_

#include <cstddef>
#include <cstdint>

#include "msgbase/msgbase.h"

namespace msgbase {

// Allocates through the allocate hook. Returns null with ERR_NO_MEMORY set
// when the hook fails or when size does not fit the hook's 32-bit size.
void* Allocate(size_t size, bool zeroFill);

// Gives a block back through the release hook; null is ignored.
void Release(void* block);

// Atomic changes of the count of open area handles (MbDone refuses to stop
// while it is not 0).
void OpenAreaCountIncrement();
void OpenAreaCountDecrement();
int32_t OpenAreaCountValue();

// Gives up the rest of the time slice.
void YieldSlice();

// Whether MbInit has started the library.
bool LibraryStarted();

}  // namespace msgbase

#endif  // MSGBASE_RUNTIME_H_
