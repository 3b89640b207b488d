// SPDX-License-Identifier: Apache-2.0

// Runs a piece of a test in a child process that file permissions apply to.
// The tests run as root, who reads a file or lists a directory whatever its
// mode: the child of root gives up root for nobody (uid and gid 65534, no
// supplementary groups) first; the child of any other user stays that user.
// The child's result comes back as text, for the test to compare.
#pragma once

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace integrity::testing {

inline constexpr uid_t kNobody = 65534;

// The text body returns in the child, or "child failed: ..." when the child
// could not give up root or did not end normally. The files body needs must
// be reachable by nobody (a ScopedTempDir is made 0700: chmod it to 0755).
inline std::string runUnprivileged(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "child failed: pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      out = "child failed: cannot become nobody";
    } else {
      // Changing the user makes the process undumpable, which takes
      // /proc/self/fd away from it; the scan reads it.
      ::prctl(PR_SET_DUMPABLE, 1);
      out = body();
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(pipeFds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: status " + std::to_string(status) + "\n" + text;
  }
  return text;
}

}  // namespace integrity::testing
