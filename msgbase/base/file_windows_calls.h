// The system calls beneath the Windows file layer, gathered in one table.
//
// file_windows.cpp makes every system call for files through the entries
// below. The shipped library calls the system directly (the table is not
// consulted, so it costs nothing); a build compiled with MSGBASE_FILE_SEAM
// calls through FileCalls(), which starts as SYSTEM_FILE_CALLS and which a
// test may change: to fail the N-th call with a chosen error, to move fewer
// bytes, or to stop the process at a chosen write. Each entry behaves as
// the Win32 call of its name: it returns what the call returns and reports
// failure through SetLastError (the layer reads GetLastError right after a
// failed call, so a replacement sets it before returning).
//
// Calls that the layer makes, and with what:
//   CreateFileA   access GENERIC_READ, GENERIC_WRITE or both; share
//                 FILE_SHARE_READ | FILE_SHARE_WRITE (FO_SHARED) or none
//                 (FO_EXCLUSIVE), with FILE_SHARE_DELETE either way; no
//                 security attributes (so the handle is not inherited);
//                 disposition OPEN_EXISTING, OPEN_ALWAYS, CREATE_NEW or
//                 TRUNCATE_EXISTING; FILE_ATTRIBUTE_NORMAL; no template.
//                 Also GENERIC_READ, all three shares,
//                 FILE_FLAG_BACKUP_SEMANTICS and OPEN_EXISTING, to open a
//                 directory for syncing it.
//   CloseHandle
//   ReadFile, WriteFile  always positional: an OVERLAPPED whose Offset and
//                 OffsetHigh give the offset (the handle is synchronous, so
//                 the call completes before it returns); never a null
//                 count pointer
//   GetFileInformationByHandle  the identity of an open file (volume
//                 serial number, file index)
//   GetFileSizeEx the length of an open file
//   SetFileInformationByHandle  FileEndOfFileInfo with a FILE_END_OF_FILE_INFO,
//                 the size of a file (cutting it, or extending it with zeros)
//   FlushFileBuffers  FileSync, and FileSyncDirectory on a directory handle
//   LockFileEx    LOCKFILE_FAIL_IMMEDIATELY, with LOCKFILE_EXCLUSIVE_LOCK on a
//                 handle that may write; reserved 0; the length in the low
//                 and high words; an OVERLAPPED whose Offset gives the start
//   UnlockFileEx  reserved 0, the same length and OVERLAPPED
//   GetFileAttributesA    existence, directory and offline tests; also to
//                 tell a directory from a file after a CreateFileA or
//                 DeleteFileA refused with ERROR_ACCESS_DENIED
//   GetFileAttributesExA  GetFileExInfoStandard: the same, with the size
//   DeleteFileA
//   CreateDirectoryA  no security attributes
//   Sleep         the pause between two attempts at a refused lock, and
//                 between two attempts at a read or write that another
//                 handle's lock refused (ERROR_LOCK_VIOLATION)
//
// A descriptor of the layer is the HANDLE's value (see file_windows.cpp);
// entries take and give HANDLEs, as the system does.
//
// This header is for Windows only; it is included by file_windows.cpp and
// by tests, never by the shared parts of the library.
#ifndef MSGBASE_BASE_FILE_WINDOWS_CALLS_H_
#define MSGBASE_BASE_FILE_WINDOWS_CALLS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace msgbase {

struct WindowsFileCalls {
  HANDLE(WINAPI* CreateFileA)
  (LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD flagsAndAttributes, HANDLE templateFile);
  BOOL(WINAPI* CloseHandle)(HANDLE handle);
  BOOL(WINAPI* ReadFile)
  (HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED overlapped);
  BOOL(WINAPI* WriteFile)
  (HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
  BOOL(WINAPI* GetFileInformationByHandle)(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI* GetFileSizeEx)(HANDLE handle, PLARGE_INTEGER size);
  BOOL(WINAPI* SetFileInformationByHandle)
  (HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD infoSize);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE handle);
  BOOL(WINAPI* LockFileEx)
  (HANDLE handle, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI* UnlockFileEx)
  (HANDLE handle, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);
  DWORD(WINAPI* GetFileAttributesA)(LPCSTR path);
  BOOL(WINAPI* GetFileAttributesExA)(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
  BOOL(WINAPI* DeleteFileA)(LPCSTR path);
  BOOL(WINAPI* CreateDirectoryA)(LPCSTR path, LPSECURITY_ATTRIBUTES security);
  void(WINAPI* Sleep)(DWORD ms);
};

// The table of this system, for SYSTEM_FILE_CALLS, FileCalls() and
// MSGBASE_CALL (file_calls.h).
using FileCallTable = WindowsFileCalls;

}  // namespace msgbase

#include "msgbase/base/file_calls.h"

#endif  // MSGBASE_BASE_FILE_WINDOWS_CALLS_H_
