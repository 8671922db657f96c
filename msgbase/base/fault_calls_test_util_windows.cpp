// The fault injector's entries for the Windows call table
// (file_windows_calls.h). A failed entry sets the planned code with
// SetLastError and returns the call's failure value, as the call would.
// Also the entries that make byte-range locks mandatory under Wine.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "msgbase/base/fault_calls_test_util.h"
#include "msgbase/base/file_windows_calls.h"

namespace faulttest {

const int IO_ERROR = ERROR_IO_DEVICE;
const int DISK_FULL = ERROR_DISK_FULL;
const int INTERRUPTED = 0;
const int LOCK_BUSY = ERROR_LOCK_VIOLATION;
const int ACCESS_DENIED = ERROR_ACCESS_DENIED;

namespace {

// A WINAPI function: no lambda converts to one on 32-bit Windows.
BOOL WINAPI TornWrite(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED at) {
  msgbase::SYSTEM_FILE_CALLS.WriteFile(h, buffer, count / 2, written, at);
  SetLastError(ERROR_IO_DEVICE);
  return FALSE;
}

}  // namespace

void TearEveryWrite() { msgbase::FileCalls().WriteFile = TornWrite; }

namespace {
void (*g_onPause)() = nullptr;
void WINAPI CallOnPause(DWORD) { g_onPause(); }
}  // namespace

void OnLockPause(void (*onPause)()) {
  g_onPause = onPause;
  msgbase::FileCalls().Sleep = CallOnPause;
}

void ResetFileCalls() { msgbase::FileCalls() = msgbase::SYSTEM_FILE_CALLS; }

namespace {

// Mandatory locks. Wine keeps a locked range from other locks only, so a
// transfer is first asked of the system as a lock: a shared one for a read
// (refused by another handle's exclusive lock), an exclusive one for a
// write (refused by any other handle's lock), taken at once and dropped
// again. That sees the locks of every handle of every process. The bytes
// that the handle has locked itself are left out of the question, as the
// system leaves them out: the entries below keep this process's locks by
// handle for that, in a table of their own that allocates nothing (tests
// that count or refuse allocations see none of it).
struct HeldRange {
  HANDLE handle;
  uint64_t start, end;
};

constexpr size_t HELD_MAX = 256;
std::mutex g_heldMutex;
std::array<HeldRange, HELD_MAX> g_held;
size_t g_heldCount = 0;

uint64_t OffsetOf(const OVERLAPPED* at) {
  return (static_cast<uint64_t>(at->OffsetHigh) << 32) | at->Offset;
}

// Whether another handle's lock refuses the bytes [start, end) to h.
bool LockedByAnother(HANDLE h, uint64_t start, uint64_t end, bool write) {
  std::array<HeldRange, HELD_MAX> own;
  size_t owned = 0;
  {
    const std::lock_guard<std::mutex> guard(g_heldMutex);
    for (size_t i = 0; i < g_heldCount; ++i) {
      const HeldRange& r = g_held[i];
      if (r.handle == h && r.start < end && r.end > start) own[owned++] = r;
    }
  }
  std::sort(own.begin(), own.begin() + owned,
            [](const HeldRange& a, const HeldRange& b) { return a.start < b.start; });
  const DWORD mode = LOCKFILE_FAIL_IMMEDIATELY | (write ? DWORD{LOCKFILE_EXCLUSIVE_LOCK} : 0);
  // Asks for each stretch between the handle's own ranges in turn.
  const auto refused = [&](uint64_t from, uint64_t to) {
    if (from >= to) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const uint64_t length = to - from;
    const DWORD low = static_cast<DWORD>(length);
    const DWORD high = static_cast<DWORD>(length >> 32);
    if (msgbase::SYSTEM_FILE_CALLS.LockFileEx(h, mode, 0, low, high, &at)) {
      msgbase::SYSTEM_FILE_CALLS.UnlockFileEx(h, 0, low, high, &at);
      return false;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION;
  };
  uint64_t from = start;
  for (size_t i = 0; i < owned; ++i) {
    if (refused(from, std::min(own[i].start, end))) return true;
    from = std::max(from, own[i].end);
  }
  return refused(from, end);
}

BOOL RefusedByLock() {
  SetLastError(ERROR_LOCK_VIOLATION);
  return FALSE;
}

BOOL WINAPI MandatoryReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got,
                              LPOVERLAPPED at) {
  if (count != 0 && at != nullptr &&
      LockedByAnother(handle, OffsetOf(at), OffsetOf(at) + count, false)) {
    if (got != nullptr) *got = 0;
    return RefusedByLock();
  }
  return msgbase::SYSTEM_FILE_CALLS.ReadFile(handle, buffer, count, got, at);
}
BOOL WINAPI MandatoryWriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written,
                               LPOVERLAPPED at) {
  if (count != 0 && at != nullptr &&
      LockedByAnother(handle, OffsetOf(at), OffsetOf(at) + count, true)) {
    if (written != nullptr) *written = 0;
    return RefusedByLock();
  }
  return msgbase::SYSTEM_FILE_CALLS.WriteFile(handle, buffer, count, written, at);
}
BOOL WINAPI MandatoryLockFile(HANDLE handle, DWORD flags, DWORD reserved, DWORD lengthLow,
                              DWORD lengthHigh, LPOVERLAPPED at) {
  if (!msgbase::SYSTEM_FILE_CALLS.LockFileEx(handle, flags, reserved, lengthLow, lengthHigh, at)) {
    return FALSE;
  }
  const uint64_t start = OffsetOf(at);
  const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  const std::lock_guard<std::mutex> guard(g_heldMutex);
  if (g_heldCount == HELD_MAX) std::abort();  // a test that holds this many leaks its locks
  g_held[g_heldCount++] = {handle, start, start + length};
  return TRUE;
}
BOOL WINAPI MandatoryUnlockFile(HANDLE handle, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                                LPOVERLAPPED at) {
  if (!msgbase::SYSTEM_FILE_CALLS.UnlockFileEx(handle, reserved, lengthLow, lengthHigh, at)) {
    return FALSE;
  }
  const uint64_t start = OffsetOf(at);
  const uint64_t end = start + ((static_cast<uint64_t>(lengthHigh) << 32) | lengthLow);
  const std::lock_guard<std::mutex> guard(g_heldMutex);
  for (size_t i = 0; i < g_heldCount; ++i) {
    const HeldRange& r = g_held[i];
    if (r.handle == handle && r.start == start && r.end == end) {
      g_held[i] = g_held[--g_heldCount];
      break;
    }
  }
  return TRUE;
}
// Closing a handle drops its locks, and its value may come back with the
// next open.
BOOL WINAPI MandatoryCloseHandle(HANDLE handle) {
  {
    const std::lock_guard<std::mutex> guard(g_heldMutex);
    for (size_t i = 0; i < g_heldCount;) {
      if (g_held[i].handle == handle)
        g_held[i] = g_held[--g_heldCount];
      else
        ++i;
    }
  }
  return msgbase::SYSTEM_FILE_CALLS.CloseHandle(handle);
}

}  // namespace

void EnforceMandatoryLocks() {
  {
    // Locks taken before are not known: the handles that hold them count
    // as another's.
    const std::lock_guard<std::mutex> guard(g_heldMutex);
    g_heldCount = 0;
  }
  msgbase::WindowsFileCalls& calls = msgbase::FileCalls();
  calls.ReadFile = MandatoryReadFile;
  calls.WriteFile = MandatoryWriteFile;
  calls.LockFileEx = MandatoryLockFile;
  calls.UnlockFileEx = MandatoryUnlockFile;
  calls.CloseHandle = MandatoryCloseHandle;
}

namespace calls {

namespace {

// The calls of the table, numbered for the trace.
enum Call : uint8_t {
  CREATE_FILE,
  CLOSE_HANDLE,
  READ_FILE,
  WRITE_FILE,
  GET_FILE_INFORMATION,
  GET_FILE_SIZE,
  SET_FILE_INFORMATION,
  FLUSH_FILE_BUFFERS,
  LOCK_FILE,
  UNLOCK_FILE,
  GET_FILE_ATTRIBUTES,
  GET_FILE_ATTRIBUTES_EX,
  DELETE_FILE,
  CREATE_DIRECTORY,
  CALL_COUNT,
};

msgbase::WindowsFileCalls g_saved;

OpClass Of(Call call) { return {KindOfCall(call), call, call == UNLOCK_FILE}; }

BOOL Fail() {
  SetLastError(static_cast<DWORD>(PlannedError()));
  return FALSE;
}

HANDLE WINAPI FaultCreateFile(LPCSTR path, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flagsAndAttributes, HANDLE templateFile) {
  if (Decide(Of(CREATE_FILE)) == Action::FAIL) {
    Fail();
    return INVALID_HANDLE_VALUE;
  }
  return g_saved.CreateFileA(path, access, share, security, disposition, flagsAndAttributes,
                             templateFile);
}
// A close that fails still lets the handle go, as the system's does: a
// handle kept open here would keep its file from being removed, which no
// failed close of the system leaves behind.
BOOL WINAPI FaultCloseHandle(HANDLE handle) {
  if (Decide(Of(CLOSE_HANDLE)) == Action::FAIL) {
    g_saved.CloseHandle(handle);
    return Fail();
  }
  return g_saved.CloseHandle(handle);
}
BOOL WINAPI FaultReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got,
                          LPOVERLAPPED overlapped) {
  switch (Decide(Of(READ_FILE))) {
    case Action::FAIL:
      return Fail();
    case Action::SHORT:
      return g_saved.ReadFile(handle, buffer, count / 2, got, overlapped);
    default:
      return g_saved.ReadFile(handle, buffer, count, got, overlapped);
  }
}
BOOL WINAPI FaultWriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written,
                           LPOVERLAPPED overlapped) {
  switch (Decide(Of(WRITE_FILE))) {
    case Action::FAIL:
      return Fail();
    case Action::SHORT:
      return g_saved.WriteFile(handle, buffer, count / 2, written, overlapped);
    case Action::TORN:
      g_saved.WriteFile(handle, buffer, count / 2, written, overlapped);
      EndAsKilled();
    default:
      return g_saved.WriteFile(handle, buffer, count, written, overlapped);
  }
}
BOOL WINAPI FaultGetFileInformation(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
  if (Decide(Of(GET_FILE_INFORMATION)) == Action::FAIL) return Fail();
  return g_saved.GetFileInformationByHandle(handle, info);
}
BOOL WINAPI FaultGetFileSize(HANDLE handle, PLARGE_INTEGER size) {
  if (Decide(Of(GET_FILE_SIZE)) == Action::FAIL) return Fail();
  return g_saved.GetFileSizeEx(handle, size);
}
BOOL WINAPI FaultSetFileInformation(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                    DWORD infoSize) {
  if (Decide(Of(SET_FILE_INFORMATION)) == Action::FAIL) return Fail();
  return g_saved.SetFileInformationByHandle(handle, infoClass, info, infoSize);
}
BOOL WINAPI FaultFlushFileBuffers(HANDLE handle) {
  if (Decide(Of(FLUSH_FILE_BUFFERS)) == Action::FAIL) return Fail();
  return g_saved.FlushFileBuffers(handle);
}
BOOL WINAPI FaultLockFile(HANDLE handle, DWORD flags, DWORD reserved, DWORD lengthLow,
                          DWORD lengthHigh, LPOVERLAPPED overlapped) {
  if (Decide(Of(LOCK_FILE)) == Action::FAIL) return Fail();
  return g_saved.LockFileEx(handle, flags, reserved, lengthLow, lengthHigh, overlapped);
}
BOOL WINAPI FaultUnlockFile(HANDLE handle, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                            LPOVERLAPPED overlapped) {
  if (Decide(Of(UNLOCK_FILE)) == Action::FAIL) return Fail();
  return g_saved.UnlockFileEx(handle, reserved, lengthLow, lengthHigh, overlapped);
}
DWORD WINAPI FaultGetFileAttributes(LPCSTR path) {
  if (Decide(Of(GET_FILE_ATTRIBUTES)) == Action::FAIL) {
    Fail();
    return INVALID_FILE_ATTRIBUTES;
  }
  return g_saved.GetFileAttributesA(path);
}
BOOL WINAPI FaultGetFileAttributesEx(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (Decide(Of(GET_FILE_ATTRIBUTES_EX)) == Action::FAIL) return Fail();
  return g_saved.GetFileAttributesExA(path, level, info);
}
BOOL WINAPI FaultDeleteFile(LPCSTR path) {
  if (Decide(Of(DELETE_FILE)) == Action::FAIL) return Fail();
  return g_saved.DeleteFileA(path);
}
BOOL WINAPI FaultCreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  if (Decide(Of(CREATE_DIRECTORY)) == Action::FAIL) return Fail();
  return g_saved.CreateDirectoryA(path, security);
}
// The area lock is retried a second apart; a plan that fails lock attempts
// would make every faulted run wait out those seconds. The pause is not a
// file operation: it is neither counted nor faulted, and takes no time.
void WINAPI NoSleep(DWORD) {}

}  // namespace

void Install() {
  msgbase::WindowsFileCalls& table = msgbase::FileCalls();
  g_saved = table;
  table = {FaultCreateFile,         FaultCloseHandle,        FaultReadFile,
           FaultWriteFile,          FaultGetFileInformation, FaultGetFileSize,
           FaultSetFileInformation, FaultFlushFileBuffers,   FaultLockFile,
           FaultUnlockFile,         FaultGetFileAttributes,  FaultGetFileAttributesEx,
           FaultDeleteFile,         FaultCreateDirectory,    NoSleep};
}

void Restore() { msgbase::FileCalls() = g_saved; }

OpKind KindOfCall(uint8_t call) {
  switch (call) {
    case CREATE_FILE:
      return OpKind::OPEN;
    case CLOSE_HANDLE:
      return OpKind::CLOSE;
    case READ_FILE:
      return OpKind::READ;
    case WRITE_FILE:
      return OpKind::WRITE;
    case SET_FILE_INFORMATION:
      return OpKind::SET_SIZE;
    case FLUSH_FILE_BUFFERS:
      return OpKind::SYNC;
    case GET_FILE_INFORMATION:
    case GET_FILE_SIZE:
    case GET_FILE_ATTRIBUTES:
    case GET_FILE_ATTRIBUTES_EX:
      return OpKind::STAT;
    case LOCK_FILE:
    case UNLOCK_FILE:
      return OpKind::LOCK;
    default:
      return OpKind::OTHER;
  }
}

const char* CallName(uint8_t call) {
  static const char* const NAMES[CALL_COUNT] = {"CreateFileA",
                                                "CloseHandle",
                                                "ReadFile",
                                                "WriteFile",
                                                "GetFileInformationByHandle",
                                                "GetFileSizeEx",
                                                "SetFileInformationByHandle",
                                                "FlushFileBuffers",
                                                "LockFileEx",
                                                "UnlockFileEx",
                                                "GetFileAttributesA",
                                                "GetFileAttributesExA",
                                                "DeleteFileA",
                                                "CreateDirectoryA"};
  return call < CALL_COUNT ? NAMES[call] : "?";
}

}  // namespace calls

}  // namespace faulttest
