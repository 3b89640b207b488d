// SPDX-License-Identifier: Apache-2.0

#include "scan/walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "capture.hpp"
#include "temp_dir.hpp"
#include "unprivileged.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::ScopedTempDir;

std::vector<std::string> walk(const std::string& root, std::vector<std::string>* log = nullptr) {
  CapturedFd err(2);
  std::vector<std::string> files;
  walkFiles(root, files);
  auto messages = err.logMessages();
  if (log != nullptr) *log = messages;
  return files;
}

TEST(WalkFiles, ListsDepthFirstInByteOrder) {
  ScopedTempDir t;
  t.write("b", "");
  t.write("a/z", "");
  t.write("a/y/x", "");
  t.write("c", "");
  t.write("Z", "");
  t.write(".hidden", "");
  t.write("a.txt", "");
  t.write("\xc3\xa9", "");
  std::vector<std::string> log;
  EXPECT_EQ(walk(t.path, &log),
            (std::vector<std::string>{t / ".hidden", t / "Z", t / "a/y/x", t / "a/z", t / "a.txt",
                                      t / "b", t / "c", t / "\xc3\xa9"}));
  EXPECT_TRUE(log.empty());
}

TEST(WalkFiles, KeepsTheRootAsGiven) {
  ScopedTempDir t;
  t.write("d/f", "");
  EXPECT_EQ(walk(t.path + "/d/"), std::vector<std::string>{t.path + "/d//f"});
  std::filesystem::current_path(t.path);
  EXPECT_EQ(walk("d"), std::vector<std::string>{"d/f"});
  EXPECT_EQ(walk("./d"), std::vector<std::string>{"./d/f"});
}

TEST(WalkFiles, LeavesOutLinksAndSpecialFiles) {
  ScopedTempDir t;
  t.write("real/file", "x");
  std::filesystem::create_symlink(t / "real/file", t / "link-to-file");
  std::filesystem::create_directory_symlink(t / "real", t / "link-to-dir");
  std::filesystem::create_symlink(t / "nowhere", t / "dangling");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = t / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(walk(t.path), std::vector<std::string>{t / "real/file"});
  ::close(sock);
}

TEST(WalkFiles, WalksARootThatIsALinkToADirectory) {
  ScopedTempDir t;
  t.write("real/f", "");
  std::filesystem::create_directory_symlink(t / "real", t / "link");
  EXPECT_EQ(walk(t / "link"), std::vector<std::string>{t / "link/f"});
}

TEST(WalkFiles, LogsARootThatCannotBeListed) {
  ScopedTempDir t;
  t.write("file", "");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {t / "missing", "open " + (t / "missing") + ": no such file or directory"},
      {t / "file", "readdirent: not a directory"},
      {t / "fifo", "readdirent: not a directory"},
      {t / "file/below", "open " + (t / "file/below") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<std::string> log;
    EXPECT_TRUE(walk(c.root, &log).empty());
    EXPECT_EQ(log, std::vector<std::string>{c.message});
  }
}

TEST(WalkFiles, EmptyDirectoryGivesNothing) {
  ScopedTempDir t;
  std::vector<std::string> log;
  EXPECT_TRUE(walk(t.path, &log).empty());
  EXPECT_TRUE(log.empty());
}

TEST(WalkFiles, SurvivesATreeDeeperThanTheCallStackCouldRecurse) {
  ScopedTempDir t;
  // Each level is a one-letter directory; relative opens keep paths short
  // enough for the kernel while the walk still sees every level.
  std::filesystem::current_path(t.path);
  std::string rel = "d";
  constexpr int kDepth = 1500;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdir(rel.c_str(), 0755), 0) << i;
    if (i + 1 < kDepth) rel += "/d";
  }
  t.write(rel + "/f", "");
  std::vector<std::string> log;
  EXPECT_EQ(walk("d", &log), std::vector<std::string>{rel + "/f"});
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

// Builds dir/<name>/<name>/... `levels` deep with mkdirat, since paths past
// PATH_MAX cannot be created by name; puts a file "deep" at the bottom and a
// file "mid" halfway. Returns the relative path of the bottom directory.
std::string makeDeepTree(const std::string& dir, const std::string& name, int levels) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
  std::string rel;
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
    rel += (rel.empty() ? "" : "/") + name;
    if (i == levels / 2 || i == levels - 1) {
      int dirfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY);
      int file = ::openat(dirfd, i == levels - 1 ? "deep" : "mid", O_WRONLY | O_CREAT, 0644);
      EXPECT_EQ(::write(file, "x", 1), 1);
      ::close(file);
      ::close(dirfd);
    }
  }
  ::close(fd);
  return rel;
}

TEST(WalkFiles, SeesFilesBelowPathsLongerThanPathMax) {
  ScopedTempDir t;
  const std::string name(200, 'n');
  std::string bottom = makeDeepTree(t.path, name, 30);  // about 6,000 bytes of path
  ASSERT_GT(bottom.size(), std::size_t{PATH_MAX});
  std::string mid = bottom.substr(0, (name.size() + 1) * 16 - 1);
  std::vector<std::string> log;
  EXPECT_EQ(walk(t.path, &log),
            (std::vector<std::string>{t / (mid + "/mid"), t / (bottom + "/deep")}));
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

// Below the root, the mount of a kernel file system is left out with one log
// line; it is known by its type, here devpts on /dev/pts, which every Linux
// system with terminals mounts.
TEST(WalkFiles, LeavesOutTheMountOfAKernelFileSystem) {
  struct statfs fs {};
  struct stat dev {};
  struct stat pts {};
  if (::statfs("/dev/pts", &fs) != 0 || fs.f_type != 0x1cd1 || ::stat("/dev", &dev) != 0 ||
      ::stat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev) {
    GTEST_SKIP() << "no devpts mounted on /dev/pts";
  }
  std::vector<std::string> log;
  for (const std::string& file : walk("/dev", &log)) EXPECT_FALSE(file.starts_with("/dev/pts/"));
  EXPECT_EQ(std::count(log.begin(), log.end(), "skip /dev/pts: kernel file system devpts"), 1)
      << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

using testing::runUnprivileged;

// "KIND STEP ERROR PATH" for each problem, in the collector's order.
std::vector<std::string> problemLines(const ScanTrouble& trouble) {
  std::vector<std::string> lines;
  for (const ScanProblem& p : scanProblems(trouble)) {
    const char* kind = p.kind == ScanTroubleKind::kRoot        ? "root"
                       : p.kind == ScanTroubleKind::kDirectory ? "directory"
                                                               : "file";
    lines.push_back(std::string(kind) + " " + p.step + " " + errnoText(p.err) + " " + p.path);
  }
  return lines;
}

// walkFiles with a collector: returns the files found, then "--", then the
// problems, then "--", then the log lines, one per line.
std::string walkRecorded(const std::string& root) {
  CapturedFd err(2);
  std::vector<std::string> files;
  ScanRoot scanRoot;
  ScanTrouble trouble;
  walkFiles(root, files, scanRoot, &trouble);
  std::string out;
  for (const std::string& f : files) out += f + "\n";
  out += "--\n";
  for (const std::string& p : problemLines(trouble)) out += p + "\n";
  out += "--\n";
  for (const std::string& line : err.logMessages()) out += line + "\n";
  return out;
}

TEST(WalkFiles, RecordsARootThatCannotBeListedInsteadOfLoggingIt) {
  ScopedTempDir t;
  t.write("file", "");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string root;
    std::string problem;
  };
  const Case cases[] = {
      {t / "missing", "root open no such file or directory " + (t / "missing")},
      {t / "file", "root open not a directory " + (t / "file")},
      {t / "fifo", "root open not a directory " + (t / "fifo")},
      {t / "file/below", "root open not a directory " + (t / "file/below")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(walkRecorded(c.root), "--\n" + c.problem + "\n--\n");
  }
}

// A directory that cannot be opened, and one that may be read but not
// searched, are each recorded once under their own path, and none of their
// files is found. (Run as nobody: root lists every directory.)
TEST(WalkFiles, RecordsDirectoriesThatCannotBeListed) {
  ScopedTempDir t;
  ::chmod(t.path.c_str(), 0755);
  t.write("a", "");
  t.write("locked/f", "");
  t.write("locked/sub/f", "");
  t.write("unsearchable/f", "");
  t.write("unsearchable/g", "");
  t.write("z", "");
  ::chmod((t / "locked").c_str(), 0);
  ::chmod((t / "unsearchable").c_str(), 0444);
  EXPECT_EQ(runUnprivileged([&] { return walkRecorded(t.path); }),
            (t / "a") + "\n" + (t / "z") + "\n--\n" + "directory open permission denied " +
                (t / "locked") + "\n" + "directory lstat permission denied " +
                (t / "unsearchable") + "\n--\n");
  // Without a collector: korvane's lines.
  EXPECT_EQ(runUnprivileged([&] {
              std::vector<std::string> log;
              std::string out;
              for (const std::string& f : walk(t.path, &log)) out += f + "\n";
              for (const std::string& line : log) out += line + "\n";
              return out;
            }),
            (t / "a") + "\n" + (t / "z") + "\n" + "open " + (t / "locked") +
                ": permission denied\n" + "lstat " + (t / "unsearchable/f") +
                ": permission denied\n");
}

// The mount of a kernel file system is still logged, and is no trouble.
TEST(WalkFiles, StillLogsAKernelFileSystemWithACollector) {
  struct statfs fs {};
  struct stat dev {};
  struct stat pts {};
  if (::statfs("/dev/pts", &fs) != 0 || fs.f_type != 0x1cd1 || ::stat("/dev", &dev) != 0 ||
      ::stat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev) {
    GTEST_SKIP() << "no devpts mounted on /dev/pts";
  }
  CapturedFd err(2);
  std::vector<std::string> files;
  ScanRoot root;
  ScanTrouble trouble;
  walkFiles("/dev", files, root, &trouble);
  std::vector<std::string> log = err.logMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "skip /dev/pts: kernel file system devpts"), 1)
      << ::testing::PrintToString(log);
  for (const ScanProblem& p : scanProblems(trouble)) EXPECT_NE(p.path, "/dev/pts");
}

}  // namespace
}  // namespace integrity
