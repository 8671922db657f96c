// The checker's only door to the operating system: an area file opened for
// reading, and whether a file exists. One implementation per system,
// chosen by the build (checker_file_posix.cpp, checker_file_windows.cpp);
// the checker itself works on bytes and is the same everywhere. Apart
// from the library on purpose (see checker.h).
#ifndef AREATOOL_CHECKER_FILE_H_
#define AREATOOL_CHECKER_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace areatool {

// A file opened for reading only, never created, not inherited by child
// processes. Its size is taken at the open and again when the shared hold
// is taken.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool open() const;
  // A shared hold on byte 0, the byte of the area lock, until the file is
  // closed: it keeps out the writers that take the area lock, and is
  // refused (false) while one of them has it, this process's other
  // descriptors of the file included. One attempt; where locked bytes keep
  // readers out (LOCKED_BYTES_KEEP_READERS_OUT) as many as the library
  // makes for its lock, five a second apart.
  bool LockShared();
  uint64_t size() const { return size_; }
  // Exactly n bytes at offset, or false.
  bool ReadAt(uint64_t offset, void* buffer, size_t n) const;

 private:
  intptr_t handle_;  // the system's descriptor or handle of the file
  uint64_t size_ = 0;
};

// Whether the system keeps other programs from reading bytes that one of
// them has locked (Windows): there the base header of an area that another
// program holds cannot be read.
extern const bool LOCKED_BYTES_KEEP_READERS_OUT;

// Whether something exists under path.
bool FileExists(const std::string& path);

}  // namespace areatool

#endif  // AREATOOL_CHECKER_FILE_H_
