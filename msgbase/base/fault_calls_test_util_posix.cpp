// The fault injector's entries for the Linux call table (file_posix_calls.h).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "msgbase/base/fault_calls_test_util.h"
#include "msgbase/base/file_posix_calls.h"

namespace faulttest {

// Both systems' parts define these names, so a plan can be written once; here they are errno
// values, which Fail stores.
const int IO_ERROR = EIO;
const int DISK_FULL = ENOSPC;
const int INTERRUPTED = EINTR;
const int LOCK_BUSY = EAGAIN;
const int ACCESS_DENIED = EACCES;

// Replaces the pwrite entry alone and asks no plan: a write of 100 bytes puts at most 50 in the
// file and still reports failure.
void TearEveryWrite() {
  msgbase::FileCalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) {
    msgbase::SYSTEM_FILE_CALLS.pwrite(fd, buffer, count / 2, offset);
    // Set after the real write, which may change errno itself.
    errno = EIO;
    return ssize_t{-1};
  };
}

namespace {
// Kept outside the lambda, which can capture nothing if it is to convert to the table's plain
// function pointer.
void (*g_onPause)() = nullptr;
}  // namespace

// onPause must not be null, since the entry calls it unchecked; it runs in place of the sleep, and
// the 0 reports a pause slept in full.
void OnLockPause(void (*onPause)()) {
  g_onPause = onPause;
  msgbase::FileCalls().nanosleep = [](const struct timespec*, struct timespec*) {
    g_onPause();
    return 0;
  };
}

// Goes back to the system's own calls whatever was installed, while Restore returns to the table
// that Install found.
void ResetFileCalls() { msgbase::FileCalls() = msgbase::SYSTEM_FILE_CALLS; }

namespace calls {

namespace {

// The calls of the table, numbered for the trace.
enum Call : uint8_t {
  // These values index NAMES in CallName, so both keep the same order, with CALL_COUNT last.
  OPEN,
  CLOSE,
  PREAD,
  PWRITE,
  FTRUNCATE,
  FSTAT,
  FSYNC,
  STAT,
  LSTAT,
  FLOCK,
  FCNTL_LOCK,  // F_OFD_SETLK
  FCNTL,       // any other command
  UNLINK,
  MKDIR,
  LIST_DIRECTORY,
  CALL_COUNT,
};

// The faulting entries forward to this table, so an entry replaced before Install still works
// beneath them. A second Install without a Restore would save the faulting entries themselves, and
// each would then call itself without end.
msgbase::PosixFileCalls g_saved;

// release marks a call that gives a lock up, which the kind LOCK does not tell.
OpClass Of(Call call, bool release = false) { return {KindOfCall(call), call, release}; }

// The result of a call that the plan fails.
int Fail() {
  errno = PlannedError();
  return -1;
}

int FaultOpen(const char* path, int flags, mode_t mode) {
  if (Decide(Of(OPEN)) == Action::FAIL) return Fail();
  return g_saved.open(path, flags, mode);
}
int FaultClose(int fd) {
  if (Decide(Of(CLOSE)) == Action::FAIL) return Fail();
  return g_saved.close(fd);
}
ssize_t FaultPread(int fd, void* buffer, size_t count, off_t offset) {
  switch (Decide(Of(PREAD))) {
    case Action::FAIL:
      return Fail();
    // Half of 100 bytes asks for 50; a count of 1 asks for 0, which reads like the end of the
    // file.
    case Action::SHORT:
      return g_saved.pread(fd, buffer, count / 2, offset);
    default:
      return g_saved.pread(fd, buffer, count, offset);
  }
}
ssize_t FaultPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  switch (Decide(Of(PWRITE))) {
    case Action::FAIL:
      return Fail();
    case Action::SHORT:
      return g_saved.pwrite(fd, buffer, count / 2, offset);
    // The first half reaches the file and the process ends there, so the caller never sees a
    // result and control cannot run on into default.
    case Action::TORN: {
      const ssize_t ignored = g_saved.pwrite(fd, buffer, count / 2, offset);
      (void)ignored;
      EndAsKilled();
    }
    default:
      return g_saved.pwrite(fd, buffer, count, offset);
  }
}
int FaultFtruncate(int fd, off_t length) {
  if (Decide(Of(FTRUNCATE)) == Action::FAIL) return Fail();
  return g_saved.ftruncate(fd, length);
}
int FaultFstat(int fd, struct stat* st) {
  if (Decide(Of(FSTAT)) == Action::FAIL) return Fail();
  return g_saved.fstat(fd, st);
}
int FaultFsync(int fd) {
  if (Decide(Of(FSYNC)) == Action::FAIL) return Fail();
  return g_saved.fsync(fd);
}
int FaultStat(const char* path, struct stat* st) {
  if (Decide(Of(STAT)) == Action::FAIL) return Fail();
  return g_saved.stat(path, st);
}
int FaultLstat(const char* path, struct stat* st) {
  if (Decide(Of(LSTAT)) == Action::FAIL) return Fail();
  return g_saved.lstat(path, st);
}
int FaultFlock(int fd, int operation) {
  // Tested as a bit, because LOCK_NB may be combined with the operation.
  if (Decide(Of(FLOCK, (operation & LOCK_UN) != 0)) == Action::FAIL) return Fail();
  return g_saved.flock(fd, operation);
}
int FaultFcntl(int fd, int command, struct flock* lock) {
  // Only F_OFD_SETLK counts as a lock, and as a release when its type is F_UNLCK; other commands
  // get the kind OTHER.
  const OpClass c = command == F_OFD_SETLK
                        ? Of(FCNTL_LOCK, lock != nullptr && lock->l_type == F_UNLCK)
                        : Of(FCNTL);
  if (Decide(c) == Action::FAIL) return Fail();
  return g_saved.fcntl(fd, command, lock);
}
int FaultUnlink(const char* path) {
  if (Decide(Of(UNLINK)) == Action::FAIL) return Fail();
  return g_saved.unlink(path);
}
int FaultMkdir(const char* path, mode_t mode) {
  if (Decide(Of(MKDIR)) == Action::FAIL) return Fail();
  return g_saved.mkdir(path, mode);
}
int FaultListDirectory(const char* dir, void (*each)(const char* name, void* context),
                       void* context) {
  // A listing is one operation however many names it gives, and a failed one never calls each.
  if (Decide(Of(LIST_DIRECTORY)) == Action::FAIL) return Fail();
  return g_saved.listDirectory(dir, each, context);
}
// The area lock is retried a second apart; a plan that fails lock attempts
// would make every faulted run wait out those seconds. The pause is not a
// file operation: it is neither counted nor faulted, and takes no time.
int NoSleep(const struct timespec*, struct timespec*) { return 0; }

}  // namespace

void Install() {
  msgbase::PosixFileCalls& table = msgbase::FileCalls();
  g_saved = table;
  // Filled by position, so the order must be that of the members of PosixFileCalls.
  table = {FaultOpen,  FaultClose,  FaultPread, FaultPwrite,        FaultFtruncate,
           FaultFstat, FaultFsync,  FaultStat,  FaultLstat,         FaultFlock,
           FaultFcntl, FaultUnlink, FaultMkdir, FaultListDirectory, NoSleep};
}

void Restore() { msgbase::FileCalls() = g_saved; }

OpKind KindOfCall(uint8_t call) {
  switch (call) {
    case OPEN:
      return OpKind::OPEN;
    case CLOSE:
      return OpKind::CLOSE;
    case PREAD:
      return OpKind::READ;
    case PWRITE:
      return OpKind::WRITE;
    case FTRUNCATE:
      return OpKind::SET_SIZE;
    case FSYNC:
      return OpKind::SYNC;
    case FSTAT:
    case STAT:
    case LSTAT:
      return OpKind::STAT;
    case FLOCK:
    case FCNTL_LOCK:
      return OpKind::LOCK;
    default:
      return OpKind::OTHER;
  }
}

const char* CallName(uint8_t call) {
  static const char* const NAMES[CALL_COUNT] = {
      "open",  "close", "pread",      "pwrite", "ftruncate", "fstat", "fsync",        "stat",
      "lstat", "flock", "fcntl lock", "fcntl",  "unlink",    "mkdir", "listDirectory"};
  // The 15 names take the values 0 to 14; 15 and above give "?".
  return call < CALL_COUNT ? NAMES[call] : "?";
}

}  // namespace calls

}  // namespace faulttest
