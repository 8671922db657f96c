/*
 * Implements the test suites' helpers for files, allocation counting, child processes and
 * environment variables. Child roles enter a map by name; a ChildHolder then either forks and
 * calls the role's function, or starts the test program again with a command line that names the
 * role. The os layer carries the child's setup result back to the constructor and its exit code
 * back to Release.
 */
#include "msgbase/base/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "msgbase/base/base.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/process_test_util.h"

namespace testutil {

TempDir::TempDir() : path_(os::MakeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports file system errors instead of throwing, which would end the
  // program from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool PathExists(const std::string& path) {
  std::error_code ignored;
  // A path that cannot be examined counts as absent.
  return std::filesystem::exists(path, ignored);
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  // With 10 bytes, offset 6 is the last that can be read; 7 gives the marker value.
  return at + 4 <= bytes.size() ? msgbase::DecodeFixed32(bytes.data() + at) : 0xDEADBEEF;
}

uint16_t Get16(const std::vector<uint8_t>& bytes, size_t at) {
  return at + 2 <= bytes.size() ? msgbase::DecodeFixed16(bytes.data() + at) : 0xBEEF;
}

void Put32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  // Growing fills the gap with zeros: 4 bytes and at = 8 give 12 bytes, with 4 to 7 zero. It must
  // come before data() is taken, since it may move the storage.
  if (bytes->size() < at + 4) bytes->resize(at + 4);
  msgbase::EncodeFixed32(bytes->data() + at, value);
}

void Put16(std::vector<uint8_t>* bytes, size_t at, uint16_t value) {
  if (bytes->size() < at + 2) bytes->resize(at + 2);
  msgbase::EncodeFixed16(bytes->data() + at, value);
}

// The call is counted before the failure test, so failAt = 1 refuses the first one. A refused call
// shows in calls and lastSize but not in live.
void* CountingAllocator::Allocate(uint32_t size, int32_t zeroFill) {
  ++calls;
  lastSize = size;
  if (failAt != 0 && calls == failAt) return nullptr;
  // A size of 0 asks for 1 byte, because malloc(0) may return null, which would look like a
  // failure.
  void* block = zeroFill ? std::calloc(1, size != 0 ? size : 1) : std::malloc(size != 0 ? size : 1);
  if (block != nullptr) ++live;
  return block;
}

void CountingAllocator::Release(void* block) {
  if (block != nullptr) --live;
  std::free(block);
}

// Blocks still held at this point would take live below 0 when released later, so reset before the
// code under test allocates.
void CountingAllocator::Reset(int fail) {
  calls = 0;
  live = 0;
  failAt = fail;
}

namespace {

// Built on first use, so that roles can register from other source files during program start,
// whatever order their objects are constructed in.
std::map<std::string, ChildRoleFunction>& Roles() {
  static std::map<std::string, ChildRoleFunction> roles;
  return roles;
}

}  // namespace

ChildRole::ChildRole(const char* name, ChildRoleFunction function) {
  // emplace leaves the first entry in place when the name is taken and reports false.
  if (!Roles().emplace(name, function).second) {
    std::fprintf(stderr, "two child roles named %s\n", name);
    std::abort();
  }
}

ChildRoleFunction FindChildRole(const std::string& name) {
  const auto it = Roles().find(name);
  return it == Roles().end() ? nullptr : it->second;
}

int RunChildBody(const ChildBody& body) {
  const ChildRoleFunction function = FindChildRole(body.role);
  if (function == nullptr) {
    std::fprintf(stderr, "no child role %s\n", body.role.c_str());
    return 127;
  }
  return function(body.args);
}

int CallMain(int (*entry)(int argc, char** argv), const char* name,
             const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  copies.insert(copies.begin(), name);
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  // The pointers lead into copies, so the name has to be inserted before they are taken. The
  // closing null is not counted: a name and two arguments give argc 3.
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(copies.size()), argv.data());
}

bool ChildrenStartAfresh() {
  // Decided once per process; setting the variable later changes nothing.
  static const bool afresh = !os::CAN_FORK || std::getenv("MSGBASE_TEST_REEXEC") != nullptr;
  return afresh;
}

std::vector<std::string> ChildCommandLine(const ChildBody& body,
                                          const std::vector<std::string>& options) {
  // Role R with options --a b and argument x gives: program --child-role R --a b -- x. The bare --
  // keeps arguments that look like options apart from the options.
  std::vector<std::string> argv = {SelfPath(), "--child-role", body.role};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), body.args.begin(), body.args.end());
  return argv;
}

std::string SelfPath() {
  static const std::string path = os::SelfPath();
  return path;
}

// Defined here so that the header needs no os type; ChildHolder's destructor must stay below it,
// where the type is complete.
struct ChildHolder::Process {
  os::Held* held;
};

ChildHolder::ChildHolder(const ChildBody& body, const std::string& cwd) {
  os::Held* held = ChildrenStartAfresh()
                       ? os::StartHeld(ChildCommandLine(body, {}), cwd)
                       : os::ForkHeld([&body] { return RunChildBody(body); }, cwd);
  process_ = std::make_unique<Process>(Process{held});
  os::AwaitTold(held, &ok_);
}

#ifndef _WIN32
ChildHolder::ChildHolder(const std::function<bool()>& setup) {
  // The child works on a copy of the memory: what setup changes in captured variables does not
  // reach the parent.
  os::Held* held = os::ForkHeld(
      [&setup] {
        os::TellParent(setup());
        os::AwaitRelease();
        return 0;
      },
      "");
  process_ = std::make_unique<Process>(Process{held});
  os::AwaitTold(held, &ok_);
}
#endif

ChildHolder::~ChildHolder() { Release(); }

void ChildHolder::LetGo() {
  // process_ stays set, so a later Release can still wait and fetch the exit code.
  if (process_ != nullptr) os::LetGo(process_->held);
}

int ChildHolder::Release() {
  if (process_ == nullptr) return -1;
  const int rc = os::Wait(process_->held);
  // Makes a second Release, the destructor's included, return -1 instead of waiting again.
  process_.reset();
  return rc;
}

void TellParent(bool ok) { os::TellParent(ok); }
void AwaitRelease() { os::AwaitRelease(); }

namespace {

// Compacts in place; kept never passes i, so no unread character is overwritten. A CR not followed
// directly by LF stays: CR CR LF becomes CR LF.
std::string WithoutCrs(std::string text) {
  if (!os::TEXT_LINES_END_IN_CRLF) return text;
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) text[kept++] = text[i];
  text.resize(kept);
  return text;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  os::ProcessEnd end = os::Run(argv, cwd);
  return {end.exited ? end.exitCode : -1, WithoutCrs(std::move(end.output)),
          WithoutCrs(std::move(end.errors))};
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before SetEnv, which may invalidate the pointer from getenv. had_ tells a variable that
  // was unset from one that was empty.
  if (had_) old_ = old;
  os::SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() { os::SetEnv(name_.c_str(), had_ ? old_.c_str() : nullptr); }

}  // namespace testutil
