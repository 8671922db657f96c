// The system's part of the test helpers: temporary folders, the
// environment, child processes and memory shared with them. One
// implementation per system, chosen by the build, as for the library's file
// layer: process_test_util_posix.cpp and process_test_util_windows.cpp.
// Only the test helpers include this; tests use test_util.h and
// fault_test_util.h.
#ifndef MSGBASE_BASE_PROCESS_TEST_UTIL_H_
#define MSGBASE_BASE_PROCESS_TEST_UTIL_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testutil::os {

// Whether the system forks (else every child is started afresh), and
// whether text-mode output ends its lines with CR LF.
extern const bool CAN_FORK;
extern const bool TEXT_LINES_END_IN_CRLF;

// A fresh, empty directory under the system's temporary folder.
std::string MakeTempDir();

// Sets (value null: removes) a variable of this process's environment, which
// the children it starts from then on inherit.
void SetEnv(const char* name, const char* value);

// The path of the running program.
std::string SelfPath();

// How a child ended, and what it wrote.
struct ProcessEnd {
  bool exited = false;  // by exit or _exit (on Windows: not by an exception)
  int exitCode = -1;
  int signal = 0;  // the signal (Windows: the exception code) that ended it
  std::string output;
  std::string errors;
};

// Runs argv[0] with argv (no shell) in directory cwd (when not empty), with
// standard input closed, and collects its standard output and error.
ProcessEnd Run(const std::vector<std::string>& argv, const std::string& cwd);

// Forks a child that changes to cwd (when not empty), runs body with
// standard input closed and its output into pipes, and _exits with body's
// result. Only where the system forks (it is never called elsewhere).
ProcessEnd Fork(const std::function<int()>& body, const std::string& cwd);

// A child that its parent holds: besides its standard streams it has a
// channel to the parent, on which it tells one byte and then waits for the
// parent to close its end.
struct Held;
// Starts argv with "--hold CHANNEL" inserted after argv[1] and argv[2] (the
// role's option and name; the child's main hands CHANNEL to
// AttachToParent), standard input closed and output discarded.
Held* StartHeld(const std::vector<std::string>& argv, const std::string& cwd);
// Forks a child that runs body (which tells and waits through TellParent
// and AwaitRelease), then _exits with its result. Where the system forks.
Held* ForkHeld(const std::function<int()>& body, const std::string& cwd);
// Waits until the child tells; false when it ended without telling.
bool AwaitTold(Held* held, bool* ok);
// Closes the parent's end of the channel: the child's AwaitRelease returns.
void LetGo(Held* held);
// Lets the child go, waits for its end, frees held; the exit code, or -1.
int Wait(Held* held);

// The child's side of the channel.
void AttachToParent(const std::string& channel);
void TellParent(bool ok);
void AwaitRelease();

// Memory of size bytes, zeroed, shared with children: a forked child keeps
// it; a child started afresh maps it by *name (empty when only forked
// children can reach it, with shareable false).
void* NewSharedBlock(size_t size, bool shareable, std::string* name);
void* OpenSharedBlock(const std::string& name, size_t size);
void FreeSharedBlock(void* block, size_t size, const std::string& name);

}  // namespace testutil::os

#endif  // MSGBASE_BASE_PROCESS_TEST_UTIL_H_
