// What the two tables of system calls beneath the file layer share: the
// declarations of the system's own table and of the table that a test
// build calls through, and the macro through which the file layer makes
// every call.
//
// The system's header (file_posix_calls.h, file_windows_calls.h) defines its
// table, names it FileCallTable and then includes this one; the build
// compiles one system's file layer, so there is one FileCallTable. Not to
// be included on its own.
#ifndef MSGBASE_BASE_FILE_CALLS_H_
#define MSGBASE_BASE_FILE_CALLS_H_

namespace msgbase {

// The system's own calls, defined by the system's file layer.
extern const FileCallTable SYSTEM_FILE_CALLS;

#ifdef MSGBASE_FILE_SEAM
// The table that the file layer calls through in a test build: the
// system's calls until a test changes an entry. Defined by the file layer
// too, not inline here: clang initializes the table as a constant where
// SYSTEM_FILE_CALLS is defined and at run time elsewhere, and the linker
// may keep the copy that the constant-initialized code never fills.
FileCallTable& FileCalls();
#endif

}  // namespace msgbase

// Every system call of the file layer goes through MSGBASE_CALL(entry). The
// shipped build calls the system directly, so the seam costs nothing there;
// a test build calls through the table that tests may change.
#ifdef MSGBASE_FILE_SEAM
#define MSGBASE_CALL(entry) ::msgbase::FileCalls().entry
#else
#define MSGBASE_CALL(entry) ::msgbase::SYSTEM_FILE_CALLS.entry
#endif

#endif  // MSGBASE_BASE_FILE_CALLS_H_
