// Helpers shared by the test suites: temporary folders, whole-file reads and
// writes, and running a program or a part of the test program as a child
// process.
#ifndef MSGBASE_BASE_TEST_UTIL_H_
#define MSGBASE_BASE_TEST_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "msgbase/base/base.h"

namespace testutil {

// A fresh directory under the system's temporary folder, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
bool PathExists(const std::string& path);

// The tests' one reader and writer of the stored integers, by the library's
// own codecs (msgbase/base/coding.h), at the offsets that the headers of a
// format name. The judge of what the library wrote is the checker, with its
// own parser; these only find and damage fields. Where the bytes end before the value's last, Get32
// gives 0xDEADBEEF and Get16 0xBEEF; Put32 and Put16 grow bytes as far as
// they need.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at);
uint16_t Get16(const std::vector<uint8_t>& bytes, size_t at);
void Put32(std::vector<uint8_t>* bytes, size_t at, uint32_t value);
void Put16(std::vector<uint8_t>* bytes, size_t at, uint16_t value);

struct ProcessResult {
  int exitCode;        // -1 when the program did not exit normally
  std::string output;  // everything it wrote to standard output
  std::string errors;  // everything it wrote to standard error
};

// Allocator hooks for the library that count its allocations and its live
// blocks and refuse the allocation numbered failAt (from 1; 0 = never), for
// tests that fail the Nth allocation and check that nothing leaks.
struct CountingAllocator {
  static inline int calls = 0;
  static inline int live = 0;
  static inline int failAt = 0;
  static inline uint32_t lastSize = 0;  // size asked for by the last call

  static void* Allocate(uint32_t size, int32_t zeroFill);
  static void Release(void* block);
  // Clears the counts and sets failAt.
  static void Reset(int fail = 0);
  static constexpr AllocatorHooks HOOKS = {Allocate, nullptr, Release};
};

// What a child process runs: a role of the test program, registered by name
// (ChildRole), with its arguments. A child is forked where the system can
// fork (Linux), and there runs the role's function at once; elsewhere
// (Windows), or on Linux when the environment sets MSGBASE_TEST_REEXEC, the
// test program is started again with "--child-role NAME ... -- ARGS", which
// its main (main_test_util.cpp) runs before GoogleTest starts. Either way the function sees the
// same arguments, so a body must carry all it needs in them: a fresh process shares nothing else.
struct ChildBody {
  std::string role;
  std::vector<std::string> args;
};

using ChildRoleFunction = int (*)(const std::vector<std::string>& args);

// Registers a role while the program starts: at namespace scope,
// `const testutil::ChildRole ROLE("name", Function);`. Names are unique
// within a test program.
class ChildRole {
 public:
  ChildRole(const char* name, ChildRoleFunction function);
};

// The function of role name; null when no role has that name.
ChildRoleFunction FindChildRole(const std::string& name);

// Runs body in this process: its role's result (127 for an unknown role).
int RunChildBody(const ChildBody& body);

// Calls a program's entry point with argv = name, args...: the body of
// the roles that run a program of the project inside the test program.
int CallMain(int (*entry)(int argc, char** argv), const char* name,
             const std::vector<std::string>& args);

// Whether children are started afresh rather than forked.
bool ChildrenStartAfresh();

// The command line that starts the test program in body's role, with
// options (pairs of "--name", "value" that the child's main reads) before
// the arguments.
std::vector<std::string> ChildCommandLine(const ChildBody& body,
                                          const std::vector<std::string>& options);

// The path of the running test program.
std::string SelfPath();

// A child process that runs body and tells the parent, once what it sets up
// (open descriptors, locks) is in place, whether that worked: the body calls
// TellParent(ok), then AwaitRelease(), which returns once the parent lets it
// go (Release() or destruction), and then keeps what it set up until it
// ends. The constructor returns once the child has told, or has ended
// without telling (ok() is then false).
class ChildHolder {
 public:
  explicit ChildHolder(const ChildBody& body, const std::string& cwd = "");
#ifndef _WIN32
  // Runs setup in a forked child, which tells setup's result and waits for
  // release by itself (a lambda cannot cross into a fresh process: Linux
  // only).
  explicit ChildHolder(const std::function<bool()>& setup);
#endif
  ~ChildHolder();
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool ok() const { return ok_; }
  // Lets the child go on without waiting for it: for starting several
  // children at once and then waiting for each.
  void LetGo();
  // Lets the child go on and waits for its end; its exit code, or -1 when it
  // did not exit normally (or was released before).
  int Release();

 private:
  struct Process;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

// For the body of a held child: tells the parent whether its setup worked
// (once; later calls do nothing), and waits until the parent lets it go.
// Both do nothing in a child that nobody holds.
void TellParent(bool ok);
void AwaitRelease();

// Runs program with args (no shell), optionally in directory cwd, with
// standard input closed, and collects its output. On Windows the CR that
// text-mode output writes before each LF is dropped, so that tests compare
// lines alike on every system.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = "");

// Sets an environment variable (value null: unsets it) for as long as the
// object lives, then puts back what was there: for the library's
// MSGBASE_READ_CACHE, which it reads whenever a descriptor's read cache is
// turned on, and which the children a test starts inherit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

#ifndef _WIN32
// Sets the process's umask for as long as the object lives (the children a
// test starts inherit it), then puts back the one before.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file at path, or -1 when it cannot be looked at.
inline int FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
#endif

}  // namespace testutil

#endif  // MSGBASE_BASE_TEST_UTIL_H_
