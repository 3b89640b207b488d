// Captures what the program writes to a standard stream (fd 1 or 2) while
// the object lives. The log writes to the file descriptor directly, so this
// works at that level rather than through iostreams.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"

namespace integrity::testing {

class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    flushOut();
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() { restore(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written so far; stops capturing.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

  // The log lines written so far, each without its timestamp.
  std::vector<std::string> logMessages() {
    std::vector<std::string> lines;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    flushOut();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace integrity::testing
