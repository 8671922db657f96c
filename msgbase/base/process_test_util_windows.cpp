// The test helpers' part of the system on Windows: CreateProcess, anonymous
// pipes and named shared memory. Windows cannot fork: every child is the
// test program started afresh in a role (see ChildBody in test_util.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "msgbase/base/process_test_util.h"

namespace testutil::os {

namespace {

// A handle is inherited by every process created while it is inheritable,
// so the child's ends are inheritable only while their own child is being
// created, under this lock: a child that kept another's pipe end would keep
// that pipe from ending (and a held child from being let go).
std::mutex g_creating;

// The command line that the C runtime of the child splits back into argv:
// an argument with a space, a tab or a quote, or an empty one, is quoted;
// inside quotes, backslashes are doubled where a quote follows them.
std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"')
        line.append(2 * backslashes + 1, '\\');
      else
        line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Pipe NewPipe() {
  Pipe p;
  if (!CreatePipe(&p.read, &p.write, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
  return p;
}

HANDLE OpenNul(DWORD access) {
  const HANDLE h = CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL");
  return h;
}

void Inheritable(const std::vector<HANDLE>& handles, bool on) {
  for (HANDLE h : handles)
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, on ? HANDLE_FLAG_INHERIT : 0);
}

// Creates the process of argv in cwd with the given standard handles;
// inherited are those and the handles of extra. The handles stay the
// caller's to close.
HANDLE Create(const std::vector<std::string>& argv, const std::string& cwd, HANDLE in, HANDLE out,
              HANDLE err, const std::vector<HANDLE>& extra) {
  std::string line = CommandLine(argv);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info = {};
  std::vector<HANDLE> inherited = {in, out, err};
  inherited.insert(inherited.end(), extra.begin(), extra.end());
  BOOL created;
  {
    const std::lock_guard<std::mutex> lock(g_creating);
    Inheritable(inherited, true);
    created = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
    Inheritable(inherited, false);
  }
  if (!created) return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

std::string ReadAll(HANDLE h) {
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
  return data;
}

// An exit status in the range of the system's exception codes
// (0xC0000005, an access violation, and its kin) is a crash, not an exit.
void Status(HANDLE process, ProcessEnd* end) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  end->exited = (code & 0xC0000000u) != 0xC0000000u;
  end->exitCode = end->exited ? static_cast<int>(code) : -1;
  end->signal = end->exited ? 0 : static_cast<int>(code);
}

// The held child's ends of its channel: it writes one byte on g_tell and
// reads g_go until the parent closes its end.
HANDLE g_tell = nullptr;
HANDLE g_go = nullptr;

// The mappings behind the shared blocks, which must stay open while the
// blocks are used.
std::mutex g_blocksLock;
std::map<void*, HANDLE>& Blocks() {
  static std::map<void*, HANDLE> blocks;
  return blocks;
}

}  // namespace

const bool CAN_FORK = false;
const bool TEXT_LINES_END_IN_CRLF = true;

std::string MakeTempDir() {
  static std::atomic<unsigned> serial{0};
  char base[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof base, base);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = std::string(base) + "msgbase-test-" +
                             std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(serial++) + "-" + std::to_string(GetTickCount());
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary directory");
}

// Both the C runtime's copy of the environment (getenv) and the system's
// (which CreateProcess passes on) change.
void SetEnv(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
  SetEnvironmentVariableA(name, value);
}

std::string SelfPath() {
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetModuleFileNameA failed");
  return std::string(path, length);
}

ProcessEnd Run(const std::vector<std::string>& argv, const std::string& cwd) {
  const Pipe out = NewPipe();
  const Pipe err = NewPipe();
  const HANDLE in = OpenNul(GENERIC_READ);
  std::fflush(nullptr);
  const HANDLE process = Create(argv, cwd, in, out.write, err.write, {});
  CloseHandle(in);
  CloseHandle(out.write);
  CloseHandle(err.write);
  ProcessEnd end;
  if (process == nullptr) {
    CloseHandle(out.read);
    CloseHandle(err.read);
    end.exited = true;
    end.exitCode = 127;
    end.errors = "cannot start " + argv[0] + ": error " + std::to_string(GetLastError());
    return end;
  }
  // Both pipes are drained together: a child that fills one while the
  // parent waits on the other would never end.
  std::thread errors([&end, &err] { end.errors = ReadAll(err.read); });
  end.output = ReadAll(out.read);
  errors.join();
  CloseHandle(out.read);
  CloseHandle(err.read);
  Status(process, &end);
  return end;
}

ProcessEnd Fork(const std::function<int()>&, const std::string&) {
  std::fputs("fork: no such call on Windows\n", stderr);
  std::abort();
}

struct Held {
  HANDLE process = nullptr;
  HANDLE told = nullptr;  // the parent's ends
  HANDLE go = nullptr;
};

Held* StartHeld(const std::vector<std::string>& argv, const std::string& cwd) {
  const Pipe tell = NewPipe();
  const Pipe go = NewPipe();
  std::vector<std::string> args = argv;
  args.insert(args.begin() + 3,
              {"--hold", std::to_string(reinterpret_cast<uintptr_t>(tell.write)) + "," +
                             std::to_string(reinterpret_cast<uintptr_t>(go.read))});
  const HANDLE nul = OpenNul(GENERIC_READ | GENERIC_WRITE);
  std::fflush(nullptr);
  const HANDLE process = Create(args, cwd, nul, nul, nul, {tell.write, go.read});
  CloseHandle(nul);
  CloseHandle(tell.write);
  CloseHandle(go.read);
  Held* held = new Held;
  held->process = process;
  held->told = tell.read;
  held->go = go.write;
  return held;
}

Held* ForkHeld(const std::function<int()>&, const std::string&) {
  std::fputs("fork: no such call on Windows\n", stderr);
  std::abort();
}

bool AwaitTold(Held* held, bool* ok) {
  char c = 0;
  DWORD got = 0;
  const bool told =
      held->process != nullptr && ReadFile(held->told, &c, 1, &got, nullptr) && got == 1;
  *ok = told && c == 1;
  return told;
}

void LetGo(Held* held) {
  if (held->go != nullptr) CloseHandle(held->go);
  held->go = nullptr;
}

int Wait(Held* held) {
  LetGo(held);
  CloseHandle(held->told);
  ProcessEnd end;
  if (held->process != nullptr) Status(held->process, &end);
  delete held;
  return end.exited ? end.exitCode : -1;
}

void AttachToParent(const std::string& channel) {
  const size_t comma = channel.find(',');
  g_tell = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(channel.substr(0, comma).c_str(), nullptr, 10)));
  g_go = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(channel.substr(comma + 1).c_str(), nullptr, 10)));
  // The children this one starts must not hold the channel open.
  Inheritable({g_tell, g_go}, false);
}

void TellParent(bool ok) {
  if (g_tell == nullptr) return;
  const char c = ok ? 1 : 0;
  DWORD written = 0;
  WriteFile(g_tell, &c, 1, &written, nullptr);
  CloseHandle(g_tell);
  g_tell = nullptr;
}

void AwaitRelease() {
  if (g_go == nullptr) return;
  char c;
  DWORD got = 0;
  while (ReadFile(g_go, &c, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(g_go);
  g_go = nullptr;
}

// Memory backed by the paging file, named so that a child can map it. A
// block only forked children would see does not exist here: every block is
// shareable.
void* NewSharedBlock(size_t size, bool, std::string* name) {
  static std::atomic<unsigned> serial{0};
  *name = "Local\\msgbase-test-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(serial++);
  const HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(size), name->c_str());
  if (mapping == nullptr) throw std::runtime_error("CreateFileMappingA failed");
  void* block = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (block == nullptr) throw std::runtime_error("MapViewOfFile failed");
  const std::lock_guard<std::mutex> lock(g_blocksLock);
  Blocks()[block] = mapping;
  return block;
}

// The mapping stays open for as long as the child lives.
void* OpenSharedBlock(const std::string& name, size_t size) {
  const HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (mapping == nullptr) return nullptr;
  return MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
}

void FreeSharedBlock(void* block, size_t, const std::string&) {
  UnmapViewOfFile(block);
  const std::lock_guard<std::mutex> lock(g_blocksLock);
  const auto it = Blocks().find(block);
  if (it == Blocks().end()) return;
  CloseHandle(it->second);
  Blocks().erase(it);
}

}  // namespace testutil::os
