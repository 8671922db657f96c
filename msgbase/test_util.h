// Helpers shared by the test suites: temporary folders, whole-file reads and
// writes, and running a program as a child process.
#ifndef MSGBASE_TEST_UTIL_H_
#define MSGBASE_TEST_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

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

// A child process that runs setup and then keeps what it set up (open
// descriptors, locks) until Release() or destruction. ok() tells whether
// setup returned true.
class ChildHolder {
 public:
  explicit ChildHolder(const std::function<bool()>& setup);
  ~ChildHolder() { Release(); }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool ok() const { return ok_; }
  void Release();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ok_ = false;
};

// Runs program with args (no shell), optionally in directory cwd, with
// standard input closed, and collects its output.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = "");

// Sets an environment variable (value null: unsets it) for as long as the
// object lives, then puts back what was there: for the library's
// MSGBASE_WINDOWS, which it reads whenever a descriptor's windows are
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

}  // namespace testutil

#endif  // MSGBASE_TEST_UTIL_H_
