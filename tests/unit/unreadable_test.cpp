// SPDX-License-Identifier: Apache-2.0

#include "ctl/unreadable.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "capture.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;

// Checks the wording for problems met during a scan, both as log lines and as the shorter causes
// kept with unreadable entries. Single problems are first put through scanTroubleLine and
// unreadableCause, then a collector with two problems goes through logScanTrouble and
// unreadableEntries, which must agree on the order.
TEST(ScanTroubleLine, SaysWhatCouldNotBeReadWithItsPath) {
  struct Case {
    ScanProblem problem;
    std::string line;
    std::string cause;
  };
  const Case cases[] = {
      {{ScanTroubleKind::kRoot, "/srv", "open", ENOENT},
       "cannot open the root /srv: no such file or directory",
       "open: no such file or directory"},
      {{ScanTroubleKind::kRoot, "/etc/passwd", "open", ENOTDIR},
       "cannot open the root /etc/passwd: not a directory",
       "open: not a directory"},
      {{ScanTroubleKind::kRoot, "/srv", "lstat", EACCES},
       "cannot list the root /srv: permission denied",
       "list: permission denied"},
      {{ScanTroubleKind::kDirectory, "/srv/d", "open", EACCES},
       "cannot list directory /srv/d: permission denied",
       "list: permission denied"},
      {{ScanTroubleKind::kDirectory, "/srv/d", "readdir", EIO},
       "cannot list directory /srv/d: input/output error",
       "list: input/output error"},
      {{ScanTroubleKind::kFile, "/srv/f", "open", EACCES},
       "cannot read file /srv/f: permission denied",
       "open: permission denied"},
      {{ScanTroubleKind::kFile, "/srv/f", "read", EIO},
       "cannot read file /srv/f: input/output error",
       "read: input/output error"},
      {{ScanTroubleKind::kFile, "/srv/fifo", "read", 0},
       "cannot read file /srv/fifo: not a regular file",
       "read: not a regular file"},
      {{ScanTroubleKind::kFile, "/srv/link", "readlink", EIO},
       "cannot read the attributes of /srv/link: input/output error",
       "readlink: input/output error"},
      {{ScanTroubleKind::kFile, "/srv/f", "listxattr", EACCES},
       "cannot read the attributes of /srv/f: permission denied",
       "listxattr: permission denied"},
  };
  // The kind and the step together choose the words. A failed open of a directory is reported as
  // "list", but of a root or file as "open". For a file, steps other than open and read speak of
  // its attributes. Error 0 stands for no system error and gives "not a regular file".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(scanTroubleLine(c.problem), c.line);
    EXPECT_EQ(unreadableCause(c.problem), c.cause);
  }
}

// A name cannot forge a line of the log: the path is quoted.
TEST(ScanTroubleLine, QuotesThePath) {
  EXPECT_EQ(scanTroubleLine({ScanTroubleKind::kFile, "/srv/a\nb", "open", EACCES}),
            "cannot read file $'/srv/a\\nb': permission denied");
}

TEST(LogScanTrouble, LogsOneLinePerProblemInPathOrder) {
  ScanTrouble trouble;
  // Added in reverse path order, so the expected output shows the sorting.
  addScanProblem(trouble, ScanTroubleKind::kFile, "/srv/z", "read", EIO);
  addScanProblem(trouble, ScanTroubleKind::kDirectory, "/srv/a\tb", "open", EACCES);
  // Captures standard error, descriptor 2, from here on, so it must exist before the logging call.
  CapturedFd err(2);
  logScanTrouble(trouble);
  EXPECT_EQ(err.logMessages(),
            (std::vector<std::string>{"cannot list directory $'/srv/a\\tb': permission denied",
                                      "cannot read file /srv/z: input/output error"}));
  // The entries keep the raw path, with its real tab; the quoting seen above belongs to the log
  // line.
  EXPECT_EQ(unreadableEntries(trouble),
            (std::vector<Unreadable>{{"/srv/a\tb", "list: permission denied"},
                                     {"/srv/z", "read: input/output error"}}));
}

}  // namespace
}  // namespace integrity
