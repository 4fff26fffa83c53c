// An open file descriptor that closes itself, and a write that goes on after
// short writes and says how far it got.
#pragma once

#include <cstddef>
#include <utility>

namespace palvorin::audio {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; 0 or the errno of a failed close.
  int close();
  void reset() { (void)close(); }

 private:
  int fd_ = -1;
};

// Writes all `size` bytes; 0 on success, else the errno. `written` tells how
// many bytes reached the file either way.
int write_all(int fd, const void* data, std::size_t size, std::size_t& written);

}  // namespace palvorin::audio
