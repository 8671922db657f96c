/*
 * Gives tests scratch folders, whole-file access, an allocator that can be made to fail, and child
 * processes. The folder, the held child and the environment setting are undone by destructors, so
 * a test that returns early still cleans up. The allocator keeps its counts in static members
 * shared by the whole process, so a test resets them before it counts. Both kinds of child come
 * from fork and are reaped with waitpid: one is held on a pipe until released, the other replaced
 * by a program and waited for at once.
 */
#include "msgbase/test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "msgbase/msgbase.h"

namespace testutil {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "msgbase-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

// A file that cannot be opened gives an empty result, just as an empty file does.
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
  return std::filesystem::exists(path, ignored);
}

void* CountingAllocator::Allocate(uint32_t size, int32_t zeroFill) {
  ++calls;
  lastSize = size;
  // The refused call is counted too, and only that one fails: with failAt 3, calls 1 and 2
  // succeed, 3 returns null and 4 succeeds again.
  if (failAt != 0 && calls == failAt) return nullptr;
  // Size 0 becomes 1, so that null can only mean failure.
  void* block = zeroFill ? std::calloc(1, size != 0 ? size : 1) : std::malloc(size != 0 ? size : 1);
  if (block != nullptr) ++live;
  return block;
}

void CountingAllocator::Release(void* block) {
  if (block != nullptr) --live;
  std::free(block);
}

void CountingAllocator::Reset(int fail) {
  calls = 0;
  live = 0;
  failAt = fail;
}

ChildHolder::ChildHolder(const std::function<bool()>& setup) {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // With its own copy of the write end open, the child would never see end of file on go and
    // would wait forever.
    close(go[1]);
    char ok = setup() ? 1 : 0;
    ssize_t ignored = write(ready[1], &ok, 1);
    char c;
    ignored = read(go[0], &c, 1);
    (void)ignored;
    // _exit skips the destructors and exit handlers copied from the parent.
    _exit(0);
  }
  // Once this copy is closed, a child that dies in setup ends the read below with 0 bytes, and ok_
  // stays false.
  close(ready[1]);
  close(go[0]);
  char ok = 0;
  ok_ = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  go_ = go[1];
}

void ChildHolder::Release() {
  if (pid_ <= 0) return;
  // Closing the last write end ends the child's read; no byte is sent.
  close(go_);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {
std::string DrainFd(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}
}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd) {
  // Output goes to temporary files so that a chatty child never blocks on a
  // full pipe while we wait for it.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The child shares these file offsets, which its output has moved forward.
  lseek(fileno(out), 0, SEEK_SET);
  lseek(fileno(err), 0, SEEK_SET);
  result.output = DrainFd(fileno(out));
  result.errors = DrainFd(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells an unset variable from one set to an empty string.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace testutil
