#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checker/checker_file.h"

namespace areatool {

// Locks here are advisory: they keep out other locks only.
const bool LOCKED_BYTES_KEEP_READERS_OUT = false;

namespace {

constexpr intptr_t NO_FILE = -1;

int Fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat st;
  if (handle_ != NO_FILE && fstat(Fd(handle_), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != NO_FILE) ::close(Fd(handle_));
}

bool ReadOnlyFile::open() const { return handle_ != NO_FILE; }

// An open-file-description lock, so that it also conflicts with other
// descriptors of this process, as the library's area lock does.
bool ReadOnlyFile::LockShared() {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(Fd(handle_), F_OFD_SETLK, &fl) != 0) return false;
  struct stat st;
  if (fstat(Fd(handle_), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(Fd(handle_), static_cast<char*>(buffer) + done, n - done,
                        static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace areatool
