#include <windows.h>

#include "checker/checker_file.h"

namespace areatool {

// Byte-range locks are mandatory: a read of a byte that another handle
// has locked exclusively fails (ERROR_LOCK_VIOLATION).
const bool LOCKED_BYTES_KEEP_READERS_OUT = true;

namespace {

// The library's rule for a lock that another program holds: five
// attempts, a pause of a second after each refused one.
constexpr int LOCK_TRIES = 5;
constexpr DWORD LOCK_RETRY_MS = 1000;

HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

const intptr_t NO_FILE = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);

bool SizeOf(intptr_t handle, uint64_t* size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(Handle(handle), &length)) return false;
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

// Every sharing mode is granted, so that the check neither keeps another
// program from opening the area nor is kept out by one; the handle is not
// inherited (no security attributes).
ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileA(
          path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
  if (handle_ != NO_FILE) SizeOf(handle_, &size_);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != NO_FILE) CloseHandle(Handle(handle_));
}

bool ReadOnlyFile::open() const { return handle_ != NO_FILE; }

// A shared lock of the handle: it conflicts with the area lock taken
// through any other handle, of this process or another. While another
// program holds the area lock, its base header cannot be read here, so the
// hold is waited for as the library waits for its lock.
bool ReadOnlyFile::LockShared() {
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    OVERLAPPED at = At(0);
    if (LockFileEx(Handle(handle_), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      SizeOf(handle_, &size_);
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
    Sleep(LOCK_RETRY_MS);
  }
  return false;
}

bool ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t n) const {
  size_t done = 0;
  while (done < n) {
    OVERLAPPED at = At(offset + done);
    const DWORD want = static_cast<DWORD>(n - done < 0x40000000 ? n - done : 0x40000000);
    DWORD got = 0;
    if (!ReadFile(Handle(handle_), static_cast<char*>(buffer) + done, want, &got, &at) ||
        got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace areatool
