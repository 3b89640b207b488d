// SPDX-License-Identifier: Apache-2.0

// The owner of every file descriptor korvane opens.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace integrity {

// Holds one descriptor, or none (-1), and closes it when destroyed or reset.
// Closing leaves errno as it was, so the error of a failed call survives the
// clean-up after it. Move-only: a moved-from owner holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it then.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace integrity
