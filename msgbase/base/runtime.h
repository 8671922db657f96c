// Process-wide runtime of the library: the allocator hooks, the count of
// open areas, the pauses of the lock retry loop, the system's reason for
// the thread's last failed file operation, and keeping the thread's error
// code across a cleanup step.
#ifndef MSGBASE_BASE_RUNTIME_H_
#define MSGBASE_BASE_RUNTIME_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "msgbase/base/base.h"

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

// The creator tag for new area handles (MbSetCreatorTag; 0 by default).
uint32_t CreatorTag();

// Stores reason as the system's reason for the calling thread's last failed
// file operation (MbSystemError): the errno value on Linux, the
// GetLastError value on Windows. The file layer calls it where a system
// call fails, beside the code it sets; KeepError puts back what it kept.
void SetSystemError(int32_t reason);

// Set by MbInit, cleared by MbDone.
extern std::atomic<bool> libraryStarted;

// Whether MbInit has started the library. Every public call that needs the
// runtime tests it first and fails with ERR_NOT_SUPPORTED when it is not
// (see the conventions of msgbase.h); the acquire pairs with MbInit's
// store, after the hooks are in place.
inline bool LibraryStarted() { return libraryStarted.load(std::memory_order_acquire); }

// Keeps the thread's error code across a cleanup step: the code stored when
// it is made is stored again when it goes out of scope, whatever the step
// set meanwhile, so that the failure that made the caller give up is the
// one reported; so is the system's reason behind it (MbSystemError), which
// a file operation of the step that fails would replace. Every way out of the scope restores the
// code, a `return MbSetError(X), 0;` within it included: a path that fails with a code of its own
// leaves the scope first.
class KeepError {
 public:
  [[nodiscard]] KeepError() : code_(MbGetError()), reason_(MbSystemError()) {}
  ~KeepError() {
    MbSetError(code_);
    SetSystemError(reason_);
  }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  ErrorCode code_;
  int32_t reason_;
};

}  // namespace msgbase

#endif  // MSGBASE_BASE_RUNTIME_H_
