// Library runtime: start and stop, the per-thread error code and the
// system's reason beside it, the allocator hooks, the count of open areas
// and the serial generator.
//
// Process-wide state is limited to what is below; everything else lives in
// area and message handles. The error "slot" is a thread_local value tagged
// with the generation of the MbInit that allocated it: a restart allocates
// a new slot, so codes stored under the old one read as ERR_NONE again.

#include "msgbase/base/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace msgbase {
namespace {

void* DefaultAllocate(uint32_t size, int32_t zeroFill) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr && zeroFill != 0) std::memset(block, 0, size);
  return block;
}

void* DefaultReallocate(void* block, uint32_t newSize) {
  return std::realloc(block, newSize != 0 ? newSize : 1);
}

void DefaultRelease(void* block) { std::free(block); }

AllocatorHooks hooks = {DefaultAllocate, DefaultReallocate, DefaultRelease};

std::atomic<int32_t> openAreaCount{0};

// The error slot. errorSlot is the generation of the slot allocated by the
// current MbInit; a thread's stored code counts only under that generation.
uint32_t errorSlot = 0;
uint32_t slotGenerations = 0;
struct ThreadError {
  uint32_t slot;
  ErrorCode code;
};
thread_local ThreadError threadError = {0, ERR_NONE};
// The system's reason for the thread's last failed file operation, under
// the same rule of slots: after a restart it reads 0 again.
struct ThreadReason {
  uint32_t slot;
  int32_t reason;
};
thread_local ThreadReason threadReason = {0, 0};

std::mutex serialLock;
uint32_t lastSerial = 0;

// Allocates a fresh error slot. Thread-local storage cannot run out here,
// so this always succeeds; MbInit keeps the failure path for platforms
// where it can.
bool AllocErrorSlot(uint32_t* slot) {
  *slot = ++slotGenerations;
  return true;
}

uint32_t SecondsClock() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint32_t MillisecondsField() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(ms % 1000);
}

const char* const ERROR_TEXTS[] = {
    "none",          "internal error",    "not supported",   "invalid param",  "invalid data",
    "invalid size",  "not enough memory", "not found",       "already exists", "still open",
    "can't create",  "can't open",        "can't seek",      "can't read",     "can't write",
    "can't delete",  "can't lock",        "can't unlock",    "no disk space",  "not locked",
    "not exclusive", "not caching",       "frame in_use",    "invalid frame",  "invalid index",
    "access denied", "missing files",     "invalid address", "invalid kludge", "invalid userid",
};
static_assert(sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) == ERR_INVALID_USERID + 1);

}  // namespace

void* Allocate(size_t size, bool zeroFill) {
  if (size > UINT32_MAX) return MbSetError(ERR_NO_MEMORY), nullptr;
  void* block = hooks.allocate(static_cast<uint32_t>(size), zeroFill ? 1 : 0);
  if (block == nullptr) MbSetError(ERR_NO_MEMORY);
  return block;
}

void Release(void* block) {
  if (block != nullptr) hooks.release(block);
}

void OpenAreaCountIncrement() { openAreaCount.fetch_add(1); }
void OpenAreaCountDecrement() { openAreaCount.fetch_sub(1); }
int32_t OpenAreaCountValue() { return openAreaCount.load(); }

void YieldSlice() { std::this_thread::yield(); }

void SetSystemError(int32_t reason) { threadReason = {errorSlot, reason}; }

std::atomic<bool> libraryStarted{false};

namespace {
std::atomic<uint32_t> creatorTag{0};
}  // namespace

uint32_t CreatorTag() { return creatorTag.load(std::memory_order_relaxed); }

}  // namespace msgbase

using namespace msgbase;

extern "C" {

int32_t MbInit(const AllocatorHooks* table) {
  if (LibraryStarted()) return MbSetError(ERR_ALREADY_EXISTS), 0;
  uint32_t slot = 0;
  if (!AllocErrorSlot(&slot)) return 0;  // no slot: no code can be stored
  errorSlot = slot;
  MbSetError(ERR_NONE);
  if (table != nullptr) hooks = *table;
  if (hooks.allocate == nullptr) hooks.allocate = DefaultAllocate;
  if (hooks.reallocate == nullptr) hooks.reallocate = DefaultReallocate;
  if (hooks.release == nullptr) hooks.release = DefaultRelease;
  openAreaCount.store(0);
  MbNewSerial();
  libraryStarted.store(true, std::memory_order_release);
  return 1;
}

int32_t MbDone(void) {
  if (!LibraryStarted()) return 1;
  if (openAreaCount.load() != 0) return MbSetError(ERR_STILL_OPEN), 0;
  libraryStarted.store(false, std::memory_order_release);
  errorSlot = 0;  // the slot is freed: codes stored under it are gone
  return 1;
}

ErrorCode MbSetError(ErrorCode code) {
  threadError.slot = errorSlot;
  threadError.code = code;
  return code;
}

ErrorCode MbGetError(void) { return threadError.slot == errorSlot ? threadError.code : ERR_NONE; }

int32_t MbSystemError(void) { return threadReason.slot == errorSlot ? threadReason.reason : 0; }

const char* MbErrorText(ErrorCode code) {
  uint32_t value = static_cast<uint32_t>(code);
  if (value <= ERR_INVALID_USERID) return ERROR_TEXTS[value];
  if (value == ERR_DATA_SIZE_LIMIT) return "data size limit";
  if (value == ERR_PACK_PENDING) return "pack journal pending";
  if (value == ERR_PACK_CONFLICT) return "area changed since its pack journal";
  if (value == ERR_UID_ORDER) return "unique ids out of order";
  if (value == ERR_OFF_CHAIN) return "messages off the chain";
  if (value == ERR_AREA_CHANGED) return "area changed since it was read";
  return "unknown error";
}

uint32_t MbNewSerial(void) {
  std::lock_guard<std::mutex> guard(serialLock);
  const uint32_t start = SecondsClock();
  uint32_t result;
  if (SecondsClock() >= start + 5) {
    result = lastSerial + 1;
  } else {
    uint32_t s;
    for (;;) {
      uint32_t ms = MillisecondsField();
      uint32_t t = SecondsClock();
      s = (t << 7) | ((ms / 10) & 0x7F);
      if (s > lastSerial) break;
      YieldSlice();
      if (SecondsClock() >= start + 5) break;
    }
    result = s > lastSerial ? s : lastSerial + 1;
  }
  lastSerial = result;
  return result;
}

void MbRelease(void* block) { Release(block); }

void MbSetCreatorTag(uint32_t tag) { creatorTag.store(tag, std::memory_order_relaxed); }

}  // extern "C"
