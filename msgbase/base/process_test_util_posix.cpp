// The test helpers' part of the system on Linux: fork, exec and pipes.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "msgbase/base/process_test_util.h"

namespace testutil::os {

namespace {

// Reads fds[0] and fds[1] together until both end: a child that fills one
// pipe while the parent waits on the other would never end.
void Drain(int outFd, int errFd, std::string* output, std::string* errors) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {output, errors};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

void Status(int status, ProcessEnd* end) {
  end->exited = WIFEXITED(status);
  end->exitCode = end->exited ? WEXITSTATUS(status) : -1;
  end->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The standard streams of a child: input from /dev/null, output to out and
// err (or /dev/null when negative), then into cwd.
void SetUpChild(int out, int err, const std::string& cwd) {
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(out >= 0 ? out : devnull, 1);
  dup2(err >= 0 ? err : devnull, 2);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
}

[[noreturn]] void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// The two ends of the held child's channel: it writes one byte on tell_ and
// reads go_ until the parent closes its end.
int g_tell = -1;
int g_go = -1;

}  // namespace

const bool CAN_FORK = true;
const bool TEXT_LINES_END_IN_CRLF = false;

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "msgbase-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void SetEnv(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

namespace {

// Makes two close-on-exec pipes and forks; throws when any of it fails.
pid_t ForkWithPipes(int first[2], int second[2]) {
  if (pipe2(first, O_CLOEXEC) != 0 || pipe2(second, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Forks a child whose standard output and error go into pipes, runs inChild
// there (which must not return), and collects what it printed and how it
// ended.
ProcessEnd RunChild(const std::string& cwd, const std::function<void()>& inChild) {
  int out[2];
  int err[2];
  const pid_t pid = ForkWithPipes(out, err);
  if (pid == 0) {
    SetUpChild(out[1], err[1], cwd);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    inChild();
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ProcessEnd end;
  Drain(out[0], err[0], &end.output, &end.errors);
  Status(WaitFor(pid), &end);
  return end;
}

}  // namespace

ProcessEnd Run(const std::vector<std::string>& argv, const std::string& cwd) {
  return RunChild(cwd, [&] { Exec(argv); });
}

ProcessEnd Fork(const std::function<int()>& body, const std::string& cwd) {
  return RunChild(cwd, [&] {
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc & 0xFF);
  });
}

struct Held {
  pid_t pid = -1;
  int told = -1;  // the parent's ends
  int go = -1;
};

namespace {

// Starts a held child: the channel's pipes are close-on-exec, so that no
// other child inherits the parent's ends (which would keep a held child
// waiting after the parent let it go); the child's own ends are made
// inheritable in the child only.
Held* StartHeld(const std::function<void(int tell, int go)>& inChild) {
  int tell[2];
  int go[2];
  const pid_t pid = ForkWithPipes(tell, go);
  if (pid == 0) {
    close(tell[0]);
    close(go[1]);
    inChild(tell[1], go[0]);
    _exit(127);
  }
  close(tell[1]);
  close(go[0]);
  Held* held = new Held;
  held->pid = pid;
  held->told = tell[0];
  held->go = go[1];
  return held;
}

}  // namespace

Held* StartHeld(const std::vector<std::string>& argv, const std::string& cwd) {
  return StartHeld([&argv, &cwd](int tell, int go) {
    fcntl(tell, F_SETFD, 0);
    fcntl(go, F_SETFD, 0);
    std::vector<std::string> args = argv;
    args.insert(args.begin() + 3, {"--hold", std::to_string(tell) + "," + std::to_string(go)});
    SetUpChild(-1, -1, cwd);
    Exec(args);
  });
}

Held* ForkHeld(const std::function<int()>& body, const std::string& cwd) {
  return StartHeld([&body, &cwd](int tell, int go) {
    g_tell = tell;
    g_go = go;
    SetUpChild(-1, -1, cwd);
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc & 0xFF);
  });
}

bool AwaitTold(Held* held, bool* ok) {
  char c = 0;
  ssize_t n;
  while ((n = read(held->told, &c, 1)) < 0 && errno == EINTR) {
  }
  *ok = n == 1 && c == 1;
  return n == 1;
}

void LetGo(Held* held) {
  if (held->go >= 0) close(held->go);
  held->go = -1;
}

int Wait(Held* held) {
  LetGo(held);
  close(held->told);
  const int status = WaitFor(held->pid);
  delete held;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void AttachToParent(const std::string& channel) {
  const size_t comma = channel.find(',');
  g_tell = std::atoi(channel.substr(0, comma).c_str());
  g_go = std::atoi(channel.substr(comma + 1).c_str());
  fcntl(g_tell, F_SETFD, FD_CLOEXEC);
  fcntl(g_go, F_SETFD, FD_CLOEXEC);
}

void TellParent(bool ok) {
  if (g_tell < 0) return;
  const char c = ok ? 1 : 0;
  const ssize_t ignored = write(g_tell, &c, 1);
  (void)ignored;
  close(g_tell);
  g_tell = -1;
}

void AwaitRelease() {
  if (g_go < 0) return;
  char c;
  while (read(g_go, &c, 1) < 0 && errno == EINTR) {
  }
  close(g_go);
  g_go = -1;
}

// Anonymous shared memory reaches forked children; a child started afresh
// maps a file of the temporary folder by its name.
void* NewSharedBlock(size_t size, bool shareable, std::string* name) {
  name->clear();
  if (!shareable) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    return p;
  }
  std::string path = (std::filesystem::temp_directory_path() / "msgbase-shared-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate failed");
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  *name = path;
  return p;
}

void* OpenSharedBlock(const std::string& name, size_t size) {
  const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

void FreeSharedBlock(void* block, size_t size, const std::string& name) {
  munmap(block, size);
  if (!name.empty()) unlink(name.c_str());
}

}  // namespace testutil::os
