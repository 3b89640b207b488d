// SPDX-License-Identifier: Apache-2.0

// Captures what the program writes to a standard stream (fd 1 or 2) while
// the object lives. The log writes to the file descriptor directly, so this
// works at that level rather than through iostreams.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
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

  // The log lines written so far, each without its "YYYY/MM/DD HH:MM:SS "
  // timestamp. A line without one, or an unfinished last line, fails the
  // test; such a line is kept whole.
  std::vector<std::string> logMessages() {
    static const RE2 kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ((?s).*))");
    std::string all = text();
    if (!all.empty() && all.back() != '\n') ADD_FAILURE() << "unfinished log line in: " << all;
    std::vector<std::string> messages;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      std::string message;
      if (RE2::FullMatch(line, kLogLine, &message)) {
        messages.push_back(message);
      } else {
        ADD_FAILURE() << "not a log line: \"" << line << '"';
        messages.push_back(line);
      }
    }
    return messages;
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
