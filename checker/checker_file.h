// The checker's only door to the operating system: an area file opened for
// reading, and whether a file exists; and what both checkers read a file
// through, on the disk or in memory. One implementation per system,
// chosen by the build (checker_file_posix.cpp, checker_file_windows.cpp);
// the checker itself works on bytes and is the same everywhere. Apart
// from the library on purpose (see checker.h).
#ifndef TRESSEL_CHECKER_CHECKER_FILE_H_
#define TRESSEL_CHECKER_CHECKER_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// What a checker reads an area file through: a real file, or bytes held in
// memory (the fuzz targets and the tests judge areas that never reach a
// disk).
class AreaFile {
 public:
  virtual ~AreaFile() = default;
  virtual bool open() const = 0;
  // A shared hold on byte 0, the byte of the area lock, until the file is
  // closed; false when another holder has the byte.
  virtual bool LockShared() = 0;
  virtual uint64_t size() const = 0;
  // Exactly n bytes at offset, or false.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n) const = 0;
};

class DiskFile : public AreaFile {
 public:
  explicit DiskFile(const std::string& path) : file_(path) {}
  bool open() const override { return file_.open(); }
  bool LockShared() override { return file_.LockShared(); }
  uint64_t size() const override { return file_.size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t n) const override {
    return file_.ReadAt(offset, buffer, n);
  }

 private:
  ReadOnlyFile file_;
};

// Bytes that the caller keeps alive while the check runs; nobody else can
// change them, so the hold on the area lock always succeeds.
class MemoryFile : public AreaFile {
 public:
  explicit MemoryFile(std::string_view bytes) : bytes_(bytes) {}
  bool open() const override { return true; }
  bool LockShared() override { return true; }
  uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t n) const override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n != 0) std::memcpy(buffer, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

// Whether the system keeps other programs from reading bytes that one of
// them has locked (Windows): there the base header of an area that another
// program holds cannot be read.
extern const bool LOCKED_BYTES_KEEP_READERS_OUT;

// Whether something exists under path.
bool FileExists(const std::string& path);

}  // namespace areatool

#endif  // TRESSEL_CHECKER_CHECKER_FILE_H_
