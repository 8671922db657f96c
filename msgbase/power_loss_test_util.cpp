#include "msgbase/power_loss_test_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msgbase/base/file_posix_calls.h"
#endif

namespace powerloss {

namespace {

// A record of the trace file: kind (u8), the file's name (u32 length, then
// the name), offset and size (u64 each), the bytes written (u32 length,
// then the bytes); integers in the machine's order, as the file never
// leaves it. A record of kind END_OF_TRACE closes a trace that the child
// wrote to its end.
constexpr uint8_t END_OF_TRACE = 0xFF;

bool Take(const std::string& in, size_t* at, void* p, size_t n) {
  if (in.size() - *at < n) return false;
  std::memcpy(p, in.data() + *at, n);
  *at += n;
  return true;
}

// Parses the trace file's bytes; false unless it ends with END_OF_TRACE.
bool Decode(const std::string& in, Trace* trace) {
  size_t at = 0;
  while (at < in.size()) {
    uint8_t kind = 0;
    uint32_t nameLength = 0, count = 0;
    TraceOp op;
    if (!Take(in, &at, &kind, 1) || !Take(in, &at, &nameLength, 4) || in.size() - at < nameLength)
      return false;
    op.file = in.substr(at, nameLength);
    at += nameLength;
    if (!Take(in, &at, &op.offset, 8) || !Take(in, &at, &op.size, 8) || !Take(in, &at, &count, 4) ||
        in.size() - at < count)
      return false;
    op.bytes.assign(in.begin() + static_cast<ptrdiff_t>(at),
                    in.begin() + static_cast<ptrdiff_t>(at + count));
    at += count;
    if (kind == END_OF_TRACE) return at == in.size();
    if (kind > static_cast<uint8_t>(TraceKind::UNLOCK)) return false;
    op.kind = static_cast<TraceKind>(kind);
    trace->push_back(std::move(op));
  }
  return false;
}

#ifndef _WIN32

void Append(std::string* out, const void* p, size_t n) {
  if (n != 0) out->append(static_cast<const char*>(p), n);
}

std::string Encode(uint8_t kind, const std::string& file, uint64_t offset, uint64_t size,
                   const void* bytes, uint32_t count) {
  std::string out;
  const uint32_t nameLength = static_cast<uint32_t>(file.size());
  Append(&out, &kind, 1);
  Append(&out, &nameLength, 4);
  out += file;
  Append(&out, &offset, 8);
  Append(&out, &size, 8);
  Append(&out, &count, 4);
  Append(&out, bytes, count);
  return out;
}

std::string LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The tracer, in the child: the table it replaced (the fault plan's, which
// RunInChild installs), the trace file, and the name of every descriptor
// opened while it runs.
struct Opened {
  std::string name;
  bool directory = false;
};
msgbase::PosixFileCalls g_next;
// Every call of the table that can change the folder is traced below: a
// call added to the table must be traced too when it does, or the states
// built from the trace miss its changes (or, for a sync, lose writes that
// it made durable).
static_assert(sizeof(msgbase::PosixFileCalls) == 15 * sizeof(void*),
              "a new call in the file layer's table: trace it if it changes files");
int g_traceFd = -1;
std::map<int, Opened> g_opened;

void Record(TraceKind kind, const std::string& file, uint64_t offset = 0, uint64_t size = 0,
            const void* bytes = nullptr, uint32_t count = 0) {
  const std::string record = Encode(static_cast<uint8_t>(kind), file, offset, size, bytes, count);
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(g_traceFd, record.data() + done, record.size() - done);
    if (n <= 0) std::_Exit(125);  // a trace with a gap would judge the wrong states
    done += static_cast<size_t>(n);
  }
}

const Opened* OpenedAs(int fd) {
  const auto it = g_opened.find(fd);
  return it == g_opened.end() ? nullptr : &it->second;
}

// The file whose byte 0 is the area lock: the data file, or a JAM area's
// header file.
bool IsDataFile(const std::string& name) {
  if (name.size() <= 4 || name[name.size() - 4] != '.') return false;
  std::string suffix = name.substr(name.size() - 3);
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return suffix == "SQD" || suffix == "JHR";
}

int TraceOpen(const char* path, int flags, mode_t mode) {
  struct stat st;
  const bool existed = ::stat(path, &st) == 0;
  const int fd = g_next.open(path, flags, mode);
  if (fd >= 0) {
    g_opened[fd] = {LastComponent(path), (flags & O_DIRECTORY) != 0};
    if (!existed && (flags & O_CREAT) != 0) Record(TraceKind::CREATE, LastComponent(path));
  }
  return fd;
}
int TraceClose(int fd) {
  g_opened.erase(fd);
  return g_next.close(fd);
}
ssize_t TracePwrite(int fd, const void* buffer, size_t count, off_t offset) {
  const ssize_t n = g_next.pwrite(fd, buffer, count, offset);
  const Opened* file = OpenedAs(fd);
  if (n > 0 && file != nullptr)
    Record(TraceKind::WRITE, file->name, static_cast<uint64_t>(offset), 0, buffer,
           static_cast<uint32_t>(n));
  return n;
}
int TraceFtruncate(int fd, off_t length) {
  const int result = g_next.ftruncate(fd, length);
  const Opened* file = OpenedAs(fd);
  if (result == 0 && file != nullptr)
    Record(TraceKind::SET_SIZE, file->name, 0, static_cast<uint64_t>(length));
  return result;
}
int TraceFsync(int fd) {
  const int result = g_next.fsync(fd);
  const Opened* file = OpenedAs(fd);
  if (result == 0 && file != nullptr)
    Record(file->directory ? TraceKind::SYNC_DIRECTORY : TraceKind::SYNC, file->name);
  return result;
}
int TraceFcntl(int fd, int command, struct flock* lock) {
  const int result = g_next.fcntl(fd, command, lock);
  const Opened* file = OpenedAs(fd);
  if (result == 0 && command == F_OFD_SETLK && lock != nullptr && lock->l_type == F_UNLCK &&
      lock->l_start == 0 && file != nullptr && IsDataFile(file->name))
    Record(TraceKind::UNLOCK, file->name);
  return result;
}
int TraceUnlink(const char* path) {
  const int result = g_next.unlink(path);
  if (result == 0) Record(TraceKind::REMOVE, LastComponent(path));
  return result;
}

// args: the trace file, the role to run, its arguments.
int TraceRole(const std::vector<std::string>& args) {
  if (args.size() < 2) return 126;
  g_traceFd = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_traceFd < 0) return 126;
  msgbase::PosixFileCalls& table = msgbase::FileCalls();
  g_next = table;
  table.open = TraceOpen;
  table.close = TraceClose;
  table.pwrite = TracePwrite;
  table.ftruncate = TraceFtruncate;
  table.fsync = TraceFsync;
  table.fcntl = TraceFcntl;
  table.unlink = TraceUnlink;
  const testutil::ChildBody body{args[1], std::vector<std::string>(args.begin() + 2, args.end())};
  const int rc = testutil::RunChildBody(body);
  table = g_next;
  const std::string end = Encode(END_OF_TRACE, "", 0, 0, nullptr, 0);
  const bool written =
      ::write(g_traceFd, end.data(), end.size()) == static_cast<ssize_t>(end.size());
  ::close(g_traceFd);
  return written ? rc : 125;
}
const testutil::ChildRole TRACE_ROLE("power-loss-trace", TraceRole);

#endif  // _WIN32

// Candidates for dropping in the first prefix operations: writes and size
// changes that no later sync of their file within the prefix covers. The
// last operation is never one: dropping it gives the shorter prefix.
std::vector<uint32_t> Unsynced(const Trace& trace, uint32_t prefix) {
  std::vector<uint32_t> out;
  std::map<std::string, bool> syncedLater;
  for (uint32_t i = prefix; i-- > 0;) {
    if (i + 1 == prefix) {
      if (trace[i].kind == TraceKind::SYNC) syncedLater[trace[i].file] = true;
      continue;
    }
    const TraceOp& op = trace[i];
    if (op.kind == TraceKind::SYNC) syncedLater[op.file] = true;
    if ((op.kind == TraceKind::WRITE || op.kind == TraceKind::SET_SIZE) && !syncedLater[op.file])
      out.push_back(i);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The sector boundaries inside the write: offsets b with offset < b < end.
std::vector<uint64_t> Boundaries(const TraceOp& op) {
  std::vector<uint64_t> out;
  if (op.kind != TraceKind::WRITE) return out;
  const uint64_t end = op.offset + op.bytes.size();
  for (uint64_t b = (op.offset / SECTOR_SIZE + 1) * SECTOR_SIZE; b < end; b += SECTOR_SIZE)
    out.push_back(b);
  return out;
}

// Whether a write between operations after and before (other than skip)
// touches the file's sector that starts at sector.
bool SectorWrittenLater(const Trace& trace, const std::string& file, uint64_t sector,
                        uint32_t after, uint32_t before, int64_t skip) {
  for (uint32_t j = after + 1; j < before; ++j) {
    const TraceOp& op = trace[j];
    if (j == skip || op.kind != TraceKind::WRITE || op.file != file) continue;
    if (op.offset < sector + SECTOR_SIZE && op.offset + op.bytes.size() > sector) return true;
  }
  return false;
}

// The sectors (their start offsets) of write i that a loss can take: those
// that no later write within the first prefix operations (but skip, lost
// too) shares. A sector that reached the disk holds every write to it made
// before: the page cache writes the sector's content back, not the calls
// that made it. A size change has no sectors; it can always be lost.
std::vector<uint64_t> LosableSectors(const Trace& trace, uint32_t i, uint32_t prefix,
                                     int64_t skip = -1) {
  std::vector<uint64_t> out;
  const TraceOp& op = trace[i];
  if (op.kind != TraceKind::WRITE) return {0};
  const uint64_t end = op.offset + op.bytes.size();
  for (uint64_t sector = op.offset / SECTOR_SIZE * SECTOR_SIZE; sector < end; sector += SECTOR_SIZE)
    if (!SectorWrittenLater(trace, op.file, sector, i, prefix, skip)) out.push_back(sector);
  return out;
}

void WriteInto(Bytes* file, uint64_t offset, const uint8_t* bytes, size_t count) {
  if (file->size() < offset + count) file->resize(static_cast<size_t>(offset + count));
  std::copy(bytes, bytes + count, file->begin() + static_cast<ptrdiff_t>(offset));
}

}  // namespace

const char* TraceKindName(TraceKind kind) {
  static const char* const NAMES[] = {"create",   "write",  "set-size", "sync",
                                      "sync-dir", "remove", "unlock"};
  return NAMES[static_cast<int>(kind)];
}

std::string TraceOp::Describe() const {
  std::string out = std::string(TraceKindName(kind)) + " " + file;
  if (kind == TraceKind::WRITE)
    out += " " + std::to_string(offset) + "+" + std::to_string(bytes.size());
  if (kind == TraceKind::SET_SIZE) out += " to " + std::to_string(size);
  return out;
}

bool TracingAvailable() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

TracedRun RunTraced(const testutil::ChildBody& body, const std::string& cwd) {
  TracedRun run;
  testutil::TempDir traceDir;
  const std::string tracePath = traceDir.File("trace");
  testutil::ChildBody traced{"power-loss-trace", {tracePath, body.role}};
  traced.args.insert(traced.args.end(), body.args.begin(), body.args.end());
  run.child = faulttest::RunInChild(traced, {}, cwd);
  if (testutil::PathExists(tracePath))
    run.traceRead = Decode(testutil::ReadText(tracePath), &run.trace);
  return run;
}

std::string CrashState::Describe(const Trace& trace) const {
  std::string out = "after " + std::to_string(prefix) + " ops";
  if (prefix > 0) out += " (last: " + trace[prefix - 1].Describe() + ")";
  for (uint32_t d : dropped)
    out += ", op " + std::to_string(d + 1) + " (" + trace[d].Describe() + ") dropped";
  if (torn)
    out += std::string(", torn at ") + std::to_string(tornAt) +
           (tornKeepsFront ? " (only the sectors before landed)"
                           : " (only the sectors from there on landed)");
  return out;
}

StateCounts CrashStates(const Trace& trace,
                        const std::function<void(const CrashState&, uint64_t)>& each) {
  StateCounts counts;
  const uint32_t n = static_cast<uint32_t>(trace.size());
  uint64_t ordinal = 0;
  const auto emit = [&](const CrashState& s) {
    if (each) each(s, ordinal);
    ++ordinal;
  };
  for (uint32_t p = 0; p <= n; ++p) {
    CrashState s;
    s.prefix = p;
    emit(s);
    ++counts.exact;
    if (p == 0) continue;
    for (uint64_t b : Boundaries(trace[p - 1])) {
      for (bool front : {true, false}) {
        CrashState t = s;
        t.torn = true;
        t.tornAt = b;
        t.tornKeepsFront = front;
        emit(t);
        ++counts.torn;
      }
    }
  }
  for (uint32_t p = 2; p <= n; ++p) {
    const std::vector<uint32_t> candidates = Unsynced(trace, p);
    for (uint32_t d : candidates) {
      if (LosableSectors(trace, d, p).empty()) continue;
      CrashState s;
      s.prefix = p;
      s.dropped = {d};
      emit(s);
      ++counts.dropOne;
    }
  }
  for (uint32_t p = 3; p <= n; ++p) {
    const std::vector<uint32_t> candidates = Unsynced(trace, p);
    for (size_t i = 0; i < candidates.size(); ++i) {
      for (size_t j = i + 1; j < candidates.size(); ++j) {
        if (LosableSectors(trace, candidates[i], p, candidates[j]).empty() ||
            LosableSectors(trace, candidates[j], p).empty())
          continue;
        CrashState s;
        s.prefix = p;
        s.dropped = {candidates[i], candidates[j]};
        emit(s);
        ++counts.dropTwo;
      }
    }
  }
  return counts;
}

Files Replay(const Files& start, const Trace& trace, const CrashState& s) {
  Files files = start;
  for (uint32_t i = 0; i < s.prefix && i < trace.size(); ++i) {
    const TraceOp& op = trace[i];
    if (std::find(s.dropped.begin(), s.dropped.end(), i) != s.dropped.end()) {
      if (op.kind != TraceKind::WRITE) continue;
      // What of a lost write a later write that landed shares a sector with
      // landed with it.
      int64_t later = -1;
      for (uint32_t d : s.dropped)
        if (d > i) later = d;
      const std::vector<uint64_t> lost = LosableSectors(trace, i, s.prefix, later);
      const uint64_t end = op.offset + op.bytes.size();
      for (uint64_t sector = op.offset / SECTOR_SIZE * SECTOR_SIZE; sector < end;
           sector += SECTOR_SIZE) {
        if (std::find(lost.begin(), lost.end(), sector) != lost.end()) continue;
        const uint64_t from = std::max(sector, op.offset);
        const uint64_t to = std::min(sector + SECTOR_SIZE, end);
        WriteInto(&files[op.file], from, op.bytes.data() + (from - op.offset),
                  static_cast<size_t>(to - from));
      }
      continue;
    }
    switch (op.kind) {
      case TraceKind::CREATE:
        files[op.file];
        break;
      case TraceKind::WRITE: {
        Bytes& file = files[op.file];
        const uint8_t* bytes = op.bytes.data();
        const uint64_t end = op.offset + op.bytes.size();
        if (s.torn && i + 1 == s.prefix) {
          if (s.tornKeepsFront) {
            WriteInto(&file, op.offset, bytes, static_cast<size_t>(s.tornAt - op.offset));
          } else {
            // The file reaches the end of the write; whatever lay under the
            // sectors that did not land is still there (zeros past the old
            // end).
            if (file.size() < end) file.resize(static_cast<size_t>(end));
            WriteInto(&file, s.tornAt, bytes + (s.tornAt - op.offset),
                      static_cast<size_t>(end - s.tornAt));
          }
        } else {
          WriteInto(&file, op.offset, bytes, op.bytes.size());
        }
        break;
      }
      case TraceKind::SET_SIZE:
        files[op.file].resize(static_cast<size_t>(op.size));
        break;
      case TraceKind::REMOVE:
        files.erase(op.file);
        break;
      case TraceKind::SYNC:
      case TraceKind::SYNC_DIRECTORY:
      case TraceKind::UNLOCK:
        break;
    }
  }
  return files;
}

int64_t LastRelease(const Trace& trace, uint32_t prefix) {
  for (size_t i = std::min<size_t>(prefix, trace.size()); i-- > 0;)
    if (trace[i].kind == TraceKind::UNLOCK) return static_cast<int64_t>(i);
  return -1;
}

}  // namespace powerloss
