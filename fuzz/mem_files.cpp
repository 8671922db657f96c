#include "fuzz/mem_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "msgbase/base/file_posix_calls.h"

namespace memfiles {
namespace {

// Whether the table has a nanosleep entry (the pause between two attempts
// at a refused lock); the tree fills it where it is there.
template <typename Calls>
constexpr bool HAS_SLEEP = requires(Calls calls) {
  calls.nanosleep;
};

// Installing must replace every entry of the table: a call added to it
// later and left on the system's version would touch real files.
static_assert(sizeof(msgbase::PosixFileCalls) ==
                  (14 + (HAS_SLEEP<msgbase::PosixFileCalls> ? 1 : 0)) * sizeof(void (*)()),
              "PosixFileCalls gained or lost an entry: teach the in-memory tree about it");

// A byte-range lock of one descriptor: [start, end), end INT64_MAX for a
// lock that runs to the end of any file.
struct RangeLock {
  int64_t start, end;
  bool write;
};

struct Node {
  bool directory = false;
  std::string bytes;
  uint64_t inode = 0;
};

struct Descriptor {
  std::shared_ptr<Node> node;
  int access = O_RDONLY;  // O_ACCMODE bits
  int share = 0;          // 0, LOCK_SH or LOCK_EX
  std::vector<RangeLock> ranges;
};

// Descriptors are numbered from here, far above what the process opens for
// real, so that a descriptor of the tree that leaks into a real call fails
// with EBADF instead of reaching a real file.
constexpr int FIRST_DESCRIPTOR = 1 << 20;

struct Tree {
  std::map<std::string, std::shared_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Descriptor>> descriptors;  // index fd - FIRST_DESCRIPTOR
  uint64_t nextInode = 1;
  // FailChangesFrom: the changes made so far, and the first that fails (0
  // for none).
  size_t changes = 0;
  size_t failFrom = 0;
};

Tree& State() {
  static Tree* tree = new Tree;  // never destroyed: calls may come at exit
  return *tree;
}

// Counts a call that changes a file; true when it is to fail (errno EIO).
bool ChangeFails() {
  Tree& tree = State();
  ++tree.changes;
  if (tree.failFrom == 0 || tree.changes < tree.failFrom) return false;
  errno = EIO;
  return true;
}

// "a//b/./c/" is "a/b/c"; ".." drops the component before it (the tree has
// no links). An empty relative result is ".", an empty absolute one "/".
std::string Normalise(const std::string& path) {
  // Most paths are normal already: the library asks for the same few again
  // and again, and this runs for each of its calls.
  if (!path.empty() && path.back() != '/' && path.find("//") == std::string::npos &&
      path.find("/.") == std::string::npos && path[0] != '.') {
    return path;
  }
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// The directory that holds a normalised path.
std::string Parent(const std::string& path) {
  if (path == "/" || path == ".") return path;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::shared_ptr<Node> NewNode(bool directory) {
  auto node = std::make_shared<Node>();
  node->directory = directory;
  node->inode = State().nextInode++;
  return node;
}

void AddRoots() {
  State().nodes["."] = NewNode(true);
  State().nodes["/"] = NewNode(true);
}

// The node at a normalised path, or null with errno ENOENT (or ENOTDIR
// when a file stands where a directory is needed).
Node* Lookup(const std::string& path) {
  auto it = State().nodes.find(path);
  if (it != State().nodes.end()) return it->second.get();
  auto parent = State().nodes.find(Parent(path));
  errno = (parent != State().nodes.end() && !parent->second->directory) ? ENOTDIR : ENOENT;
  return nullptr;
}

Descriptor* FindDescriptor(int fd) {
  const int64_t slot = int64_t{fd} - FIRST_DESCRIPTOR;
  auto& list = State().descriptors;
  if (slot < 0 || slot >= static_cast<int64_t>(list.size()) || !list[slot]) {
    errno = EBADF;
    return nullptr;
  }
  return list[slot].get();
}

bool Readable(const Descriptor& d) { return d.access == O_RDONLY || d.access == O_RDWR; }
bool Writable(const Descriptor& d) { return d.access == O_WRONLY || d.access == O_RDWR; }

void FillStat(const Node& node, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = node.directory ? (S_IFDIR | 0700) : (S_IFREG | 0600);
  st->st_size = node.directory ? 4096 : static_cast<off_t>(node.bytes.size());
  st->st_nlink = 1;
  st->st_ino = node.inode;
  st->st_blksize = 4096;
}

bool Resize(Node& node, uint64_t size) {
  if (size > MAX_FILE_SIZE) return errno = EFBIG, false;
  node.bytes.resize(size, '\0');
  return true;
}

// --- the calls ---------------------------------------------------------------

int Open(const char* rawPath, int flags, mode_t) {
  if (rawPath == nullptr) return errno = EFAULT, -1;
  if (*rawPath == '\0') return errno = ENOENT, -1;
  const std::string path = Normalise(rawPath);
  const int access = flags & O_ACCMODE;
  if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR) return errno = EINVAL, -1;
  Tree& tree = State();
  std::shared_ptr<Node> node;
  auto it = tree.nodes.find(path);
  if (it != tree.nodes.end()) {
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return errno = EEXIST, -1;
    node = it->second;
    if (node->directory && access != O_RDONLY) return errno = EISDIR, -1;
    if (!node->directory && (flags & O_TRUNC) != 0 && access != O_RDONLY) node->bytes.clear();
  } else {
    if ((flags & O_CREAT) == 0) return Lookup(path), -1;
    Node* parent = Lookup(Parent(path));
    if (parent == nullptr) return -1;
    if (!parent->directory) return errno = ENOTDIR, -1;
    node = NewNode(false);
    tree.nodes[path] = node;
  }
  auto descriptor = std::make_unique<Descriptor>();
  descriptor->node = std::move(node);
  descriptor->access = access;
  for (size_t i = 0; i < tree.descriptors.size(); ++i) {
    if (!tree.descriptors[i]) {
      tree.descriptors[i] = std::move(descriptor);
      return FIRST_DESCRIPTOR + static_cast<int>(i);
    }
  }
  tree.descriptors.push_back(std::move(descriptor));
  return FIRST_DESCRIPTOR + static_cast<int>(tree.descriptors.size() - 1);
}

int Close(int fd) {
  if (FindDescriptor(fd) == nullptr) return -1;
  // Dropping the descriptor drops its share and its byte-range locks.
  State().descriptors[fd - FIRST_DESCRIPTOR].reset();
  return 0;
}

ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
  Descriptor* d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  if (d->node->directory) return errno = EISDIR, -1;
  if (!Readable(*d)) return errno = EBADF, -1;
  if (offset < 0) return errno = EINVAL, -1;
  const std::string& bytes = d->node->bytes;
  if (static_cast<uint64_t>(offset) >= bytes.size()) return 0;
  const size_t n = std::min<uint64_t>(count, bytes.size() - static_cast<uint64_t>(offset));
  if (n != 0) std::memcpy(buffer, bytes.data() + offset, n);
  return static_cast<ssize_t>(n);
}

ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Descriptor* d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  if (!Writable(*d)) return errno = EBADF, -1;
  if (offset < 0) return errno = EINVAL, -1;
  // Writing nothing never grows a file, whatever the offset.
  if (count == 0) return 0;
  if (ChangeFails()) return -1;
  Node& node = *d->node;
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > node.bytes.size() && !Resize(node, end)) return -1;
  std::memcpy(node.bytes.data() + offset, buffer, count);
  return static_cast<ssize_t>(count);
}

int Ftruncate(int fd, off_t length) {
  Descriptor* d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  if (!Writable(*d) || d->node->directory || length < 0) return errno = EINVAL, -1;
  if (ChangeFails()) return -1;
  return Resize(*d->node, static_cast<uint64_t>(length)) ? 0 : -1;
}

// Everything is in memory: there is nothing to make durable.
int Fsync(int fd) {
  if (FindDescriptor(fd) == nullptr) return -1;
  return ChangeFails() ? -1 : 0;
}

int Fstat(int fd, struct stat* st) {
  Descriptor* d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  FillStat(*d->node, st);
  return 0;
}

int Stat(const char* rawPath, struct stat* st) {
  if (rawPath == nullptr) return errno = EFAULT, -1;
  if (*rawPath == '\0') return errno = ENOENT, -1;
  Node* node = Lookup(Normalise(rawPath));
  if (node == nullptr) return -1;
  FillStat(*node, st);
  return 0;
}

// The other descriptors of the node of self.
template <typename Each>
void ForOthers(const Descriptor* self, Each each) {
  for (const auto& other : State().descriptors) {
    if (other && other.get() != self && other->node == self->node) each(*other);
  }
}

int Flock(int fd, int operation) {
  Descriptor* d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  const int kind = operation & ~LOCK_NB;
  if (kind == LOCK_UN) {
    d->share = 0;
    return 0;
  }
  if (kind != LOCK_SH && kind != LOCK_EX) return errno = EINVAL, -1;
  bool conflict = false;
  ForOthers(d, [&](const Descriptor& other) {
    if (other.share == LOCK_EX || (other.share == LOCK_SH && kind == LOCK_EX)) conflict = true;
  });
  // Waiting could never end in a single-threaded tree: a conflict is
  // reported whether LOCK_NB was given or not.
  if (conflict) return errno = EWOULDBLOCK, -1;
  d->share = kind;
  return 0;
}

// Removes [start, end) from the descriptor's own locks, splitting a lock
// that covers more.
void Unlock(Descriptor& d, int64_t start, int64_t end) {
  std::vector<RangeLock> kept;
  for (const RangeLock& r : d.ranges) {
    if (r.end <= start || r.start >= end) {
      kept.push_back(r);
      continue;
    }
    if (r.start < start) kept.push_back({r.start, start, r.write});
    if (r.end > end) kept.push_back({end, r.end, r.write});
  }
  d.ranges = std::move(kept);
}

int SetRangeLock(Descriptor* d, struct flock* lock) {
  if (lock == nullptr) return errno = EFAULT, -1;
  // Open-file-description locks insist on l_pid 0.
  if (lock->l_pid != 0 || lock->l_whence != SEEK_SET || lock->l_start < 0) {
    return errno = EINVAL, -1;
  }
  const int64_t start = lock->l_start;
  if (lock->l_len < 0) return errno = EINVAL, -1;
  if (lock->l_len > INT64_MAX - start) return errno = EOVERFLOW, -1;
  const int64_t end = lock->l_len == 0 ? INT64_MAX : start + lock->l_len;
  switch (lock->l_type) {
    case F_UNLCK:
      Unlock(*d, start, end);
      return 0;
    case F_RDLCK:
    case F_WRLCK:
      break;
    default:
      return errno = EINVAL, -1;
  }
  const bool write = lock->l_type == F_WRLCK;
  if (write ? !Writable(*d) : !Readable(*d)) return errno = EBADF, -1;
  bool conflict = false;
  ForOthers(d, [&](const Descriptor& other) {
    for (const RangeLock& r : other.ranges) {
      if (r.start < end && start < r.end && (write || r.write)) conflict = true;
    }
  });
  if (conflict) return errno = EAGAIN, -1;
  Unlock(*d, start, end);
  d->ranges.push_back({start, end, write});
  return 0;
}

int Fcntl(int fd, int command, struct flock* lock) {
  Descriptor* d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  switch (command) {
    case F_GETFL:
      return d->access;
    case F_OFD_SETLK:
      return SetRangeLock(d, lock);
    default:
      return errno = EINVAL, -1;
  }
}

int Unlink(const char* rawPath) {
  if (rawPath == nullptr) return errno = EFAULT, -1;
  if (*rawPath == '\0') return errno = ENOENT, -1;
  const std::string path = Normalise(rawPath);
  Node* node = Lookup(path);
  if (node == nullptr) return -1;
  if (node->directory) return errno = EISDIR, -1;
  if (ChangeFails()) return -1;
  // Open descriptors keep the node alive.
  State().nodes.erase(path);
  return 0;
}

int Mkdir(const char* rawPath, mode_t) {
  if (rawPath == nullptr) return errno = EFAULT, -1;
  if (*rawPath == '\0') return errno = ENOENT, -1;
  const std::string path = Normalise(rawPath);
  if (State().nodes.count(path) != 0) return errno = EEXIST, -1;
  Node* parent = Lookup(Parent(path));
  if (parent == nullptr) return -1;
  if (!parent->directory) return errno = ENOTDIR, -1;
  State().nodes[path] = NewNode(true);
  return 0;
}

int ListDirectory(const char* rawDir, void (*each)(const char* name, void* context),
                  void* context) {
  if (rawDir == nullptr) return errno = EFAULT, -1;
  const std::string dir = Normalise(rawDir);
  Node* node = Lookup(dir);
  if (node == nullptr) return -1;
  if (!node->directory) return errno = ENOTDIR, -1;
  // Names are collected first: the callback may not change the tree, but
  // it must not see a map that a later call could have changed either.
  std::vector<std::string> names;
  for (const auto& [path, entry] : State().nodes) {
    if (path == "." || path == "/" || Parent(path) != dir) continue;
    const size_t slash = path.rfind('/');
    names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  each(".", context);
  each("..", context);
  for (const std::string& name : names) each(name.c_str(), context);
  return 0;
}

// Nothing could release a lock while the only thread sleeps: the pause
// between two attempts returns at once, so that a refused lock costs a run
// no time.
[[maybe_unused]] int NoSleep(const struct timespec* duration, struct timespec* left) {
  if (duration == nullptr) return errno = EFAULT, -1;
  if (left != nullptr) *left = timespec{};
  return 0;
}

template <typename Calls>
void InstallInto(Calls& calls) {
  calls.open = Open;
  calls.close = Close;
  calls.pread = Pread;
  calls.pwrite = Pwrite;
  calls.ftruncate = Ftruncate;
  calls.fstat = Fstat;
  calls.fsync = Fsync;
  calls.stat = Stat;
  calls.lstat = Stat;
  calls.flock = Flock;
  calls.fcntl = Fcntl;
  calls.unlink = Unlink;
  calls.mkdir = Mkdir;
  calls.listDirectory = ListDirectory;
  if constexpr (HAS_SLEEP<Calls>) calls.nanosleep = NoSleep;
}

}  // namespace

void Install() {
  InstallInto(msgbase::FileCalls());
  Reset();
}

void Reset() {
  Tree& tree = State();
  tree.nodes.clear();
  tree.descriptors.clear();
  tree.nextInode = 1;
  tree.changes = 0;
  tree.failFrom = 0;
  AddRoots();
}

void FailChangesFrom(size_t n) {
  State().changes = 0;
  State().failFrom = n;
}

void MakeDirectories(const std::string& rawPath) {
  const std::string path = Normalise(rawPath);
  if (State().nodes.count(path) != 0) return;
  MakeDirectories(Parent(path));
  State().nodes[path] = NewNode(true);
}

void PutFile(const std::string& rawPath, const std::string& bytes) {
  const std::string path = Normalise(rawPath);
  MakeDirectories(Parent(path));
  auto node = NewNode(false);
  node->bytes = bytes;
  State().nodes[path] = std::move(node);
}

const std::string* FindFile(const std::string& path) {
  auto it = State().nodes.find(Normalise(path));
  if (it == State().nodes.end() || it->second->directory) return nullptr;
  return &it->second->bytes;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& d : State().descriptors) n += d ? 1 : 0;
  return n;
}

std::vector<std::string> Paths() {
  std::vector<std::string> paths;
  for (const auto& [path, node] : State().nodes) {
    if (path != "." && path != "/") paths.push_back(path);
  }
  return paths;
}

}  // namespace memfiles
