// SPDX-License-Identifier: Apache-2.0

#include "scan/parallel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <random>

#include "capture.hpp"
#include "scan/digest.hpp"
#include "temp_dir.hpp"
#include "unprivileged.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::ScopedTempDir;

std::string check(SafeFileMap& map, std::int64_t paraCount, const std::string& root) {
  CapturedFd out(1);
  parallelFileCheck(map, paraCount, root);
  return out.text();
}

TEST(ParallelFileCheck, OutputDoesNotDependOnTheNumberOfWorkers) {
  ScopedTempDir t;
  std::string want;
  for (int i = 0; i < 10; ++i) {
    std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    t.write(name, std::string(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i)));
  }
  SafeFileMap first;
  const std::string baseline = check(first, 1, t.path);
  ASSERT_NE(baseline.find(t / "d0/f0"), std::string::npos);
  EXPECT_EQ(baseline.substr(0, 33), "d41d8cd98f00b204e9800998ecf8427e ");
  EXPECT_TRUE(baseline.ends_with("\n\nNumber of files found: 10\nNumber of files checked: 10\n"));
  for (std::int64_t paraCount :
       {std::int64_t{2}, std::int64_t{4}, std::int64_t{8}, std::int64_t{10}, std::int64_t{11},
        std::int64_t{1000}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(paraCount);
    SafeFileMap map;
    EXPECT_EQ(check(map, paraCount, t.path), baseline);
    EXPECT_EQ(map.v.size(), 10u);
    EXPECT_EQ(map.v, first.v);
  }
}

TEST(ParallelFileCheck, EmptyOrMissingRootPrintsOnlyTheCounts) {
  ScopedTempDir t;
  for (const std::string& root : {t.path, t / "missing"}) {
    SCOPED_TRACE(root);
    SafeFileMap map;
    CapturedFd err(2);
    EXPECT_EQ(check(map, 3, root), "\nNumber of files found: 0\nNumber of files checked: 0\n");
    EXPECT_TRUE(map.v.empty());
  }
}

// Drops file's pages from the page cache; false when some stay (a file
// system that keeps every file in memory).
bool evict(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  ::fdatasync(fd);  // dirty pages stay
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  bool gone = true;
  if (size > 0) {
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident((static_cast<std::size_t>(size) + 4095) / 4096);
    ::mincore(map, static_cast<std::size_t>(size), resident.data());
    for (unsigned char page : resident) gone = gone && (page & 1) == 0;
    ::munmap(map, static_cast<std::size_t>(size));
  }
  ::close(fd);
  return gone;
}

// A tree that is not in the page cache wakes the read-ahead, which must not
// change a digest or the order of anything printed.
TEST(ParallelFileCheck, AColdTreeGivesTheSameOutput) {
  ScopedTempDir t;
  std::mt19937 rng(3);
  std::vector<std::string> files;
  for (int i = 0; i < 400; ++i) {
    std::string content(i % 50 == 0 ? std::size_t{3} << 20 : rng() % 9000, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    files.push_back(t.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), content));
  }
  SafeFileMap warm;
  const std::string want = check(warm, 2, t.path);
  for (std::int64_t paraCount : {std::int64_t{1}, std::int64_t{2}, std::int64_t{16}}) {
    SCOPED_TRACE(paraCount);
    for (const std::string& f : files) {
      if (!evict(f)) GTEST_SKIP() << "the files of " << t.path << " stay in memory";
    }
    SafeFileMap cold;
    EXPECT_EQ(check(cold, paraCount, t.path), want);
  }
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

using testing::runUnprivileged;

const char* kindName(ScanTroubleKind kind) {
  switch (kind) {
    case ScanTroubleKind::kRoot:
      return "root";
    case ScanTroubleKind::kDirectory:
      return "directory";
    case ScanTroubleKind::kFile:
      return "file";
  }
  return "?";
}

// One line per entry of map ("file DIGEST PATH"), per problem ("problem KIND
// STEP ERROR PATH") and per log line ("log MESSAGE"), for comparing what a
// scan did as a whole.
std::string describe(const SafeFileMap& map, const ScanTrouble* trouble,
                     const std::vector<std::string>& log) {
  std::string out;
  for (const auto& [path, digest] : map.v) out += "file " + digest + " " + path + "\n";
  if (trouble != nullptr) {
    for (const ScanProblem& p : scanProblems(*trouble)) {
      out += std::string("problem ") + kindName(p.kind) + " " + p.step + " " +
             (p.err == 0 ? std::string("-") : errnoText(p.err)) + " " + p.path + "\n";
    }
  }
  for (const std::string& line : log) out += "log " + line + "\n";
  return out;
}

// parallelFileCheck without printing, as korvanectl calls it; with
// withTrouble, into a collector of its own.
std::string scanDescribed(const std::string& root, std::int64_t paraCount, bool withTrouble) {
  SafeFileMap map;
  ScanTrouble trouble;
  CapturedFd err(2);
  parallelFileCheck(map, paraCount, root, false, withTrouble ? &trouble : nullptr);
  return describe(map, withTrouble ? &trouble : nullptr, err.logMessages());
}

std::string md5Of(const std::string& file) { return sumFile(file); }

// A tree with a file and a directory that only root may read, and a
// directory that may be read but not searched. Run as nobody (the tests run
// as root, who reads everything: see unprivileged.hpp).
struct UnreadableTree {
  ScopedTempDir t;
  std::vector<std::string> closedFiles;

  UnreadableTree() {
    ::chmod(t.path.c_str(), 0755);
    t.write("a", "a");
    t.write("closed", "secret");
    t.write("locked/f1", "1");
    t.write("locked/f2", "2");
    t.write("unsearchable/g", "g");
    t.write("z/ok", "ok");
    // Enough unreadable files for several workers to meet some at once.
    for (int i = 0; i < 40; ++i) {
      closedFiles.push_back(t.write("many/f" + std::to_string(100 + i),
                                    std::string(static_cast<std::size_t>(i) * 500, 'm')));
      ::chmod(closedFiles.back().c_str(), 0);
    }
    t.write("many/readable", "r");
    ::chmod((t / "closed").c_str(), 0);
    ::chmod((t / "locked").c_str(), 0);
    ::chmod((t / "unsearchable").c_str(), 0444);
  }
};

// Unreadable files and directories are recorded, once each, in path order
// whatever the number of workers: the files are left out of the map, the
// directories' files are not found, and korvane's log lines are not written.
TEST(ParallelFileCheck, RecordsWhatCannotBeReadInsteadOfLoggingIt) {
  UnreadableTree tree;
  const ScopedTempDir& t = tree.t;
  std::string want = "file " + md5Of(t / "a") + " " + (t / "a") + "\n" + "file " +
                     md5Of(t / "many/readable") + " " + (t / "many/readable") + "\n" + "file " +
                     md5Of(t / "z/ok") + " " + (t / "z/ok") + "\n" +
                     "problem file open permission denied " + (t / "closed") + "\n" +
                     "problem directory open permission denied " + (t / "locked") + "\n";
  for (const std::string& f : tree.closedFiles) {
    want += "problem file open permission denied " + f + "\n";
  }
  want += "problem directory lstat permission denied " + (t / "unsearchable") + "\n";
  for (std::int64_t paraCount : {std::int64_t{1}, std::int64_t{3}, std::int64_t{16}}) {
    SCOPED_TRACE(paraCount);
    EXPECT_EQ(runUnprivileged([&] { return scanDescribed(t.path, paraCount, true); }), want);
  }
}

// Without a collector, the same tree gives korvane's lines and digests, as
// it always has: an unreadable file gets the digest of empty content.
TEST(ParallelFileCheck, WithoutACollectorLogsAsKorvaneDoes) {
  UnreadableTree tree;
  const ScopedTempDir& t = tree.t;
  const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
  std::string files = "file " + md5Of(t / "a") + " " + (t / "a") + "\n" + "file " + empty + " " +
                      (t / "closed") + "\n";
  std::string digestLog =
      "log open " + (t / "closed") + ": permission denied\nlog invalid argument\n";
  for (const std::string& f : tree.closedFiles) {
    files += "file " + empty + " " + f + "\n";
  }
  files += "file " + md5Of(t / "many/readable") + " " + (t / "many/readable") + "\n" + "file " +
           md5Of(t / "z/ok") + " " + (t / "z/ok") + "\n";
  const std::string walkLog = "log open " + (t / "locked") + ": permission denied\n" +
                              "log lstat " + (t / "unsearchable/g") + ": permission denied\n";
  // One worker: the digests' lines come in walk order.
  std::string want = files + walkLog + digestLog;
  for (const std::string& f : tree.closedFiles) {
    want += "log open " + f + ": permission denied\nlog invalid argument\n";
  }
  EXPECT_EQ(runUnprivileged([&] { return scanDescribed(t.path, 1, false); }), want);
}

TEST(ParallelFileCheck, RecordsARootThatCannotBeOpened) {
  ScopedTempDir t;
  t.write("file", "x");
  struct Case {
    std::string root;
    std::string want;
  };
  const Case cases[] = {
      {t / "missing", "problem root open no such file or directory " + (t / "missing") + "\n"},
      {t / "file", "problem root open not a directory " + (t / "file") + "\n"},
      {t / "file/below", "problem root open not a directory " + (t / "file/below") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(scanDescribed(c.root, 4, true), c.want);
    SafeFileMap map;
    ScanTrouble trouble;
    CapturedFd err(2);
    parallelFileCheck(map, 4, c.root, false, &trouble);
    EXPECT_TRUE(scanRootFailed(trouble));
  }
  // A root that may be read but not searched: its own descriptor, opened
  // from it, is refused.
  ::chmod(t.path.c_str(), 0755);
  ::mkdir((t / "unsearchable").c_str(), 0755);
  t.write("unsearchable/f", "f");
  ::chmod((t / "unsearchable").c_str(), 0444);
  EXPECT_EQ(runUnprivileged([&] { return scanDescribed(t / "unsearchable", 2, true); }),
            "problem root open permission denied " + (t / "unsearchable") + "\n");
}

// The printed lines leave out what was recorded; the counts say so.
TEST(ParallelFileCheck, PrintsOnlyTheFilesItDigested) {
  UnreadableTree tree;
  const ScopedTempDir& t = tree.t;
  const std::string want = md5Of(t / "a") + " " + (t / "a") + "\n" + md5Of(t / "many/readable") +
                           " " + (t / "many/readable") + "\n" + md5Of(t / "z/ok") + " " +
                           (t / "z/ok") +
                           "\n\nNumber of files found: 44\nNumber of files checked: 3\n";
  EXPECT_EQ(runUnprivileged([&] {
              SafeFileMap map;
              ScanTrouble trouble;
              CapturedFd out(1);
              parallelFileCheck(map, 4, t.path, true, &trouble);
              return out.text();
            }),
            want);
}

}  // namespace
}  // namespace integrity
