// Descriptor: the one owner of a file descriptor.
//
// Raw `int` descriptors stay inside the I/O and platform layers; everything above them holds a
// Descriptor, which closes what it owns when it goes away. It is move-only, and an empty
// Descriptor holds -1, the value the rest of the system uses for "no descriptor".
#pragma once

#include <unistd.h>

#include <utility>

namespace pevra {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  explicit operator bool() const { return isOpen(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the current descriptor (if any) and takes `fd`. close() is not retried on EINTR:
  // on Linux and macOS the descriptor is released even when close() reports EINTR.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace pevra
