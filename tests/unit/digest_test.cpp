// SPDX-License-Identifier: Apache-2.0

#include "scan/digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "capture.hpp"
#include "scan/longpath.hpp"
#include "scan/walk.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::ScopedTempDir;

constexpr const char* kEmpty = "d41d8cd98f00b204e9800998ecf8427e";

std::string opensslMd5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return hexDigest(md);
}

// Lowers the soft open-file limit, while it lives, so that only `room` more
// descriptors can be opened (those open are taken to be the lowest numbers).
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = ::dup(0);
    ::close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next + room);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;

 private:
  rlimit saved_{};
};

// Claims 0, 1, ... count - 1, then nothing, as a lone worker would.
std::function<std::optional<std::size_t>()> claimInOrder(std::size_t count) {
  return [next = std::size_t{0}, count]() mutable -> std::optional<std::size_t> {
    if (next == count) return std::nullopt;
    return next++;
  };
}

TEST(SumFile, MatchesTheRfc1321TestSuite) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", kEmpty},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  ScopedTempDir t;
  for (const auto& [content, digest] : vectors) {
    SCOPED_TRACE(content);
    EXPECT_EQ(sumFile(t.write("f", content)), digest);
  }
}

TEST(SumFile, StreamsFilesAroundTheReadBufferSize) {
  ScopedTempDir t;
  std::mt19937 rng(7);
  for (std::size_t size :
       {std::size_t{65535}, std::size_t{65536}, std::size_t{262143}, std::size_t{262144},
        std::size_t{262145}, std::size_t{524288}, std::size_t{3 * 262144 + 17}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    EXPECT_EQ(sumFile(t.write("f", content)), opensslMd5(content));
  }
}

TEST(SumFile, GivesTheEmptyDigestAndLogsWhatCouldNotBeRead) {
  ScopedTempDir t;
  t.write("target", "content");
  std::filesystem::create_symlink(t / "target", t / "link");
  std::filesystem::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {t / "missing",
       {"open " + (t / "missing") + ": no such file or directory", "invalid argument"}},
      // A path that became a link since the walk is not followed out of the tree.
      {t / "link",
       {"open " + (t / "link") + ": too many levels of symbolic links", "invalid argument"}},
      {t / "dir", {"read " + (t / "dir") + ": is a directory"}},
      // A FIFO is neither waited on nor read.
      {t / "fifo", {"read " + (t / "fifo") + ": not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedFd err(2);
    EXPECT_EQ(sumFile(c.path), kEmpty);
    EXPECT_EQ(err.logMessages(), c.log);
  }
}

TEST(SumFile, LeavesTheAccessTimeAlone) {
  ScopedTempDir t;
  std::string file = t.write("f", "content");
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  sumFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

class SumFilesInLanes : public ::testing::TestWithParam<const char*> {};

// Every engine gives each file the digest and the log lines that sumFile
// gives it, whatever mix of lengths and failures shares the lanes.
TEST_P(SumFilesInLanes, AgreesWithSumFileOnEveryFile) {
  const Md5Engine* engine = findMd5Engine(GetParam());
  if (engine == nullptr) GTEST_SKIP() << "this processor lacks the " << GetParam() << " engine";
  ScopedTempDir t;
  std::mt19937 rng(11);
  std::vector<std::string> files;
  const std::size_t sizes[] = {0,     1,     55,    56,         63,      64,    65,
                               65535, 65536, 65537, 200 * 1024, 3 << 20, 1000,  4096,
                               4097,  0,     777,   131072,     12345,   70000, 64 * 1024 * 5};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string content(sizes[i], '\0');
    for (char& c : content) c = static_cast<char>(rng());
    files.push_back(t.write("f" + std::to_string(i), content));
  }
  t.write("target", "t");
  std::filesystem::create_symlink(t / "target", t / "link");
  std::filesystem::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  for (const char* odd : {"missing", "link", "dir", "fifo"}) {
    files.insert(files.begin() + static_cast<std::ptrdiff_t>(files.size() / 2), t / odd);
  }
  // Many short files after the long ones keep refilling the lanes.
  for (int i = 0; i < 100; ++i) {
    files.push_back(
        t.write("short" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x')));
  }

  std::vector<std::string> want;
  std::vector<std::string> wantLog;
  {
    CapturedFd err(2);
    for (const std::string& f : files) want.push_back(sumFile(f));
    wantLog = err.logMessages();
  }
  std::vector<std::string> got(files.size());
  std::vector<int> calls(files.size());
  CapturedFd err(2);
  DiskIo io;
  io.root = openScanRoot(t.path, t.path.size() + 1);
  sumFilesInLanes(
      *engine, files, claimInOrder(files.size()),
      [&](std::size_t i, std::string&& digest) {
        got[i] = std::move(digest);
        ++calls[i];
      },
      io);
  std::vector<std::string> gotLog = err.logMessages();
  EXPECT_EQ(got, want);
  EXPECT_EQ(calls, std::vector<int>(files.size(), 1));
  std::sort(wantLog.begin(), wantLog.end());
  std::sort(gotLog.begin(), gotLog.end());
  EXPECT_EQ(gotLog, wantLog);
}

// With room for the directory and two files, sixteen lanes wait for their
// own files to close: no open fails and every digest is right.
TEST_P(SumFilesInLanes, ShareAFewDescriptorsWithoutAFailedOpen) {
  const Md5Engine* engine = findMd5Engine(GetParam());
  if (engine == nullptr) GTEST_SKIP() << "this processor lacks the " << GetParam() << " engine";
  ScopedTempDir t;
  std::mt19937 rng(5);
  std::vector<std::string> files;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 40; ++i) {
    std::string content(i % 2 == 0 ? 200 * 1024 : i * 100, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    files.push_back(t.write("f" + std::to_string(i), content));
    want.push_back(opensslMd5(content));
  }
  std::vector<std::string> got(files.size());
  CapturedFd err(2);
  DiskIo io;
  io.root = openScanRoot(t.path, t.path.size() + 1);
  {
    DescriptorRoom room(3);
    sumFilesInLanes(
        *engine, files, claimInOrder(files.size()),
        [&](std::size_t i, std::string&& digest) { got[i] = std::move(digest); }, io);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(err.logMessages(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Engines, SumFilesInLanes, ::testing::Values("avx512", "avx2", "scalar"),
                         [](const auto& engine) { return std::string(engine.param); });

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

TEST(SumFile, ReadsFilesBelowPathsLongerThanPathMax) {
  ScopedTempDir t;
  const std::string name(250, 'd');
  int fd = ::open(t.path.c_str(), O_PATH | O_DIRECTORY);
  std::string path = t.path;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  int dirfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY);
  int file = ::openat(dirfd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, "abc", 3), 3);
  ::close(file);
  ::close(dirfd);
  ::close(fd);
  path += "/f";
  ASSERT_GT(path.size(), std::size_t{PATH_MAX});
  CapturedFd err(2);
  EXPECT_EQ(sumFile(path), "900150983cd24fb0d6963f7d28e17f72");
  {
    // The scalar engine wherever the processor (or the build) has no vector one.
    const Md5Engine* engine = bestMd5Engine();
    if (engine == nullptr) engine = findMd5Engine("scalar");
    std::vector<std::string> files{path, path + "-missing"};
    std::vector<std::string> got(2);
    DiskIo io;
    io.root = openScanRoot(t.path, t.path.size() + 1);
    sumFilesInLanes(
        *engine, files, claimInOrder(files.size()),
        [&](std::size_t i, std::string&& digest) { got[i] = std::move(digest); }, io);
    EXPECT_EQ(got[0], "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(got[1], kEmpty);
  }
  EXPECT_EQ(err.logMessages(),
            (std::vector<std::string>{"open " + path + "-missing: no such file or directory",
                                      "invalid argument"}));
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

// What a file becomes between the walk that listed it and its digest: each
// change still gives a digest and, where the content cannot be read, a log
// line; nothing hangs and no file is dropped.
TEST(SumFile, FilesThatChangeAfterTheWalk) {
  ScopedTempDir t;
  for (const char* name : {"deleted", "truncated", "grown", "to-fifo", "to-link", "to-dir"}) {
    t.write(name, "original content");
  }
  t.write("outside", "secret");
  std::vector<std::string> files;
  {
    CapturedFd err(2);
    walkFiles(t.path, files);
  }
  ASSERT_EQ(files.size(), 7u);
  std::filesystem::remove(t / "deleted");
  std::filesystem::resize_file(t / "truncated", 3);
  t.write("grown", std::string(300000, 'g'));
  std::filesystem::remove(t / "to-fifo");
  ASSERT_EQ(::mkfifo((t / "to-fifo").c_str(), 0600), 0);
  std::filesystem::remove(t / "to-link");
  std::filesystem::create_symlink(t / "outside", t / "to-link");
  std::filesystem::remove(t / "to-dir");
  std::filesystem::create_directory(t / "to-dir");

  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> want = {
      {t / "deleted",
       {kEmpty, {"open " + (t / "deleted") + ": no such file or directory", "invalid argument"}}},
      {t / "truncated", {opensslMd5("ori"), {}}},
      {t / "grown", {opensslMd5(std::string(300000, 'g')), {}}},
      {t / "to-fifo", {kEmpty, {"read " + (t / "to-fifo") + ": not a regular file"}}},
      {t / "to-link",
       {kEmpty,
        {"open " + (t / "to-link") + ": too many levels of symbolic links", "invalid argument"}}},
      {t / "to-dir", {kEmpty, {"read " + (t / "to-dir") + ": is a directory"}}},
      {t / "outside", {opensslMd5("secret"), {}}},
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    CapturedFd err(2);
    EXPECT_EQ(sumFile(file), want.at(file).first);
    EXPECT_EQ(err.logMessages(), want.at(file).second);
  }
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

// A lone digest with room for one descriptor gives up its directory for the
// file; with none, it waits about a second for a descriptor that no one can
// free, then logs the open failure and fails the run rather than pass the
// empty digest off as the file's. (Each runs on a thread of its own, which
// holds no directory yet, below a root opened before.)
TEST(SumFile, WaitsForADescriptorAndFailsTheRunWhenNoneComes) {
  ScopedTempDir t;
  const std::string file = t.write("d/f", "abc");
  // The limit is lowered inside the thread: starting one may take a
  // descriptor (the sanitizers' runtime does).
  auto sumWithRoom = [&](int room) {
    std::string got;
    std::thread([&] {
      DiskIo io;
      io.root = openScanRoot(t.path, t.path.size() + 1);
      DescriptorRoom lowered(room);
      got = sumFile(file, io);
      endDigests();
    }).join();
    return got;
  };
  CapturedFd err(2);
  EXPECT_EQ(sumWithRoom(1), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(sumWithRoom(0), kEmpty);
  EXPECT_EQ(err.logMessages(), (std::vector<std::string>{"open " + file + ": too many open files",
                                                         "invalid argument"}));
  // The run has failed for good: this test leaves the status at 1.
  EXPECT_EQ(exitStatus(), 1);
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

// Descriptors of this process that name path.
int descriptorsOf(const std::string& path) {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

// A directory swapped for a link after the walk saw it, even a link back into
// the tree, is not followed by the digest, in lanes or not, with openat2 or
// without: its files are logged as files that cannot be opened and get the
// digest of empty content.
TEST(SumFile, ADirectorySwappedForALinkAfterTheWalkIsNotFollowed) {
  ScopedTempDir t;
  t.write("outside/f", "outside");
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "by components");
    allowOpenat2(openat2);
    std::filesystem::remove_all(t / "tree");
    t.write("tree/a/f", "a");
    t.write("tree/b/f", "inside");
    t.write("tree/c/f", "c");
    DiskIo io;
    std::vector<std::string> files;
    walkFiles(t / "tree", files, io.root);
    ASSERT_EQ(files.size(), 3u);
    std::filesystem::rename(t / "tree/b", t / "b-moved");
    std::filesystem::create_directory_symlink("../outside", t / "tree/b");
    std::filesystem::remove_all(t / "tree/c");
    std::filesystem::create_directory_symlink("a", t / "tree/c");
    const std::vector<std::string> want{opensslMd5("a"), kEmpty, kEmpty};
    const std::vector<std::string> wantLog{
        "invalid argument", "invalid argument",
        "open " + files[1] + ": too many levels of symbolic links",
        "open " + files[2] + ": too many levels of symbolic links"};
    {
      CapturedFd err(2);
      std::vector<std::string> got;
      for (const std::string& f : files) got.push_back(sumFile(f, io));
      endDigests();
      EXPECT_EQ(got, want);
      std::vector<std::string> log = err.logMessages();
      std::sort(log.begin(), log.end());
      EXPECT_EQ(log, wantLog);
    }
    if (const Md5Engine* engine = bestMd5Engine()) {
      CapturedFd err(2);
      std::vector<std::string> got(files.size());
      sumFilesInLanes(
          *engine, files, claimInOrder(files.size()),
          [&](std::size_t i, std::string&& digest) { got[i] = std::move(digest); }, io);
      EXPECT_EQ(got, want);
      std::vector<std::string> log = err.logMessages();
      std::sort(log.begin(), log.end());
      EXPECT_EQ(log, wantLog);
    }
    std::filesystem::remove_all(t / "b-moved");
  }
  allowOpenat2(true);
}

// The digest of one file leaves no descriptor behind, also not that of the
// file's directory, which a scan keeps from one file to the next; so does a
// thread that ends its digests.
TEST(SumFile, KeepsNothingOpenAfterwards) {
  ScopedTempDir t;
  const std::string file = t.write("d/f", "abc");
  EXPECT_EQ(sumFile(file), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(descriptorsOf(t / "d"), 0);
  DiskIo io;
  io.root = openScanRoot(t.path, t.path.size() + 1);
  EXPECT_EQ(sumFile(file, io), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(descriptorsOf(t / "d"), 1);
  endDigests();
  EXPECT_EQ(descriptorsOf(t / "d"), 0);
}

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

// "STEP ERROR PATH" for each problem of trouble (all of them files).
std::vector<std::string> fileProblems(const ScanTrouble& trouble) {
  std::vector<std::string> lines;
  for (const ScanProblem& p : scanProblems(trouble)) {
    EXPECT_EQ(p.kind, ScanTroubleKind::kFile) << p.path;
    lines.push_back(p.step + " " + (p.err == 0 ? std::string("-") : errnoText(p.err)) + " " +
                    p.path);
  }
  return lines;
}

// Files that even root cannot read: gone, a link, a directory or a FIFO
// where the walk saw a file, and /proc/self/mem, whose read fails.
struct OddFiles {
  ScopedTempDir t;
  std::vector<std::string> files;
  std::vector<std::string> want;  // the digest text of each, empty for the odd ones
  std::vector<std::string> problems;

  OddFiles() {
    t.write("target", "t");
    std::filesystem::create_symlink(t / "target", t / "link");
    std::filesystem::create_directory(t / "dir");
    EXPECT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    const char* odds[] = {"missing", "link", "dir", "fifo"};
    for (int i = 0; i < 30; ++i) {
      const std::string content(static_cast<std::size_t>(i) * 7000, static_cast<char>('a' + i));
      files.push_back(t.write("f" + std::to_string(i), content));
      want.push_back(opensslMd5(content));
      if (i % 7 == 3 && i / 7 < 4) {
        files.push_back(t / odds[i / 7]);
        want.push_back("");
      }
    }
    // In path order.
    problems = {"read is a directory " + (t / "dir"), "read - " + (t / "fifo"),
                "open too many levels of symbolic links " + (t / "link"),
                "open no such file or directory " + (t / "missing")};
  }
};

TEST(SumFile, RecordsWhatCannotBeReadAndGivesNoDigest) {
  OddFiles odd;
  CapturedFd err(2);
  ScanTrouble trouble;
  DiskIo io;
  io.root = openScanRoot(odd.t.path, odd.t.path.size() + 1);
  io.trouble = &trouble;
  std::vector<std::string> got;
  for (const std::string& f : odd.files) got.push_back(sumFile(f, io));
  endDigests();
  EXPECT_EQ(got, odd.want);
  EXPECT_EQ(fileProblems(trouble), odd.problems);
  EXPECT_EQ(err.logMessages(), std::vector<std::string>{});
}

// A read that fails after the open: /proc/self/mem at address 0.
TEST(SumFile, RecordsAFailedRead) {
  CapturedFd err(2);
  ScanTrouble trouble;
  DiskIo io;
  io.root = openScanRoot("/proc/self", std::string("/proc/self/").size());
  io.trouble = &trouble;
  EXPECT_EQ(sumFile("/proc/self/mem", io), "");
  endDigests();
  EXPECT_EQ(fileProblems(trouble),
            std::vector<std::string>{"read input/output error /proc/self/mem"});
  EXPECT_EQ(err.logMessages(), std::vector<std::string>{});
  // Without a collector: korvane's line, and the digest of what was read.
  CapturedFd err2(2);
  io.trouble = nullptr;
  EXPECT_EQ(sumFile("/proc/self/mem", io), kEmpty);
  endDigests();
  EXPECT_EQ(err2.logMessages(),
            std::vector<std::string>{"read /proc/self/mem: input/output error"});
}

// With a collector, an open that finds no descriptor and waits in vain is
// recorded, not logged; the run does not fail for it.
TEST(SumFile, RecordsAnOpenThatFindsNoDescriptor) {
  ScopedTempDir t;
  const std::string file = t.write("d/f", "abc");
  CapturedFd err(2);
  ScanTrouble trouble;
  std::string got = "unset";
  std::thread([&] {
    DiskIo io;
    io.root = openScanRoot(t.path, t.path.size() + 1);
    io.trouble = &trouble;
    DescriptorRoom lowered(0);
    got = sumFile(file, io);
    endDigests();
  }).join();
  EXPECT_EQ(got, "");
  EXPECT_EQ(fileProblems(trouble), std::vector<std::string>{"open too many open files " + file});
  EXPECT_EQ(err.logMessages(), std::vector<std::string>{});
}

class SumFilesInLanesRecording : public ::testing::TestWithParam<const char*> {};

TEST_P(SumFilesInLanesRecording, RecordsWhatSumFileRecords) {
  const Md5Engine* engine = findMd5Engine(GetParam());
  if (engine == nullptr) GTEST_SKIP() << "this processor lacks the " << GetParam() << " engine";
  OddFiles odd;
  CapturedFd err(2);
  ScanTrouble trouble;
  DiskIo io;
  io.root = openScanRoot(odd.t.path, odd.t.path.size() + 1);
  io.trouble = &trouble;
  std::vector<std::string> got(odd.files.size(), "unset");
  std::vector<int> calls(odd.files.size());
  sumFilesInLanes(
      *engine, odd.files, claimInOrder(odd.files.size()),
      [&](std::size_t i, std::string&& digest) {
        got[i] = std::move(digest);
        ++calls[i];
      },
      io);
  EXPECT_EQ(got, odd.want);
  EXPECT_EQ(calls, std::vector<int>(odd.files.size(), 1));
  EXPECT_EQ(fileProblems(trouble), odd.problems);
  EXPECT_EQ(err.logMessages(), std::vector<std::string>{});

  // A read that fails in a lane, beside files that are read in full.
  ScanTrouble procTrouble;
  DiskIo procIo;
  procIo.root = openScanRoot("/proc/self", std::string("/proc/self/").size());
  procIo.trouble = &procTrouble;
  const std::vector<std::string> procFiles{"/proc/self/mem", "/proc/self/comm"};
  std::vector<std::string> procGot(2, "unset");
  CapturedFd procErr(2);
  sumFilesInLanes(
      *engine, procFiles, claimInOrder(2),
      [&](std::size_t i, std::string&& digest) { procGot[i] = std::move(digest); }, procIo);
  EXPECT_EQ(procGot[0], "");
  EXPECT_EQ(procGot[1].size(), 32u);
  EXPECT_EQ(fileProblems(procTrouble),
            std::vector<std::string>{"read input/output error /proc/self/mem"});
  EXPECT_EQ(procErr.logMessages(), std::vector<std::string>{});
}

// A lone lane worker whose open finds no descriptor and no one to free one.
TEST_P(SumFilesInLanesRecording, RecordsAnOpenThatFindsNoDescriptor) {
  const Md5Engine* engine = findMd5Engine(GetParam());
  if (engine == nullptr) GTEST_SKIP() << "this processor lacks the " << GetParam() << " engine";
  ScopedTempDir t;
  const std::string file = t.write("d/f", "abc");
  CapturedFd err(2);
  ScanTrouble trouble;
  std::string got = "unset";
  std::thread([&] {
    DiskIo io;
    io.root = openScanRoot(t.path, t.path.size() + 1);
    io.trouble = &trouble;
    io.workers = 1;
    const std::vector<std::string> files{file};
    DescriptorRoom lowered(0);
    sumFilesInLanes(
        *engine, files, claimInOrder(1),
        [&](std::size_t, std::string&& digest) { got = std::move(digest); }, io);
  }).join();
  EXPECT_EQ(got, "");
  EXPECT_EQ(fileProblems(trouble), std::vector<std::string>{"open too many open files " + file});
  EXPECT_EQ(err.logMessages(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Engines, SumFilesInLanesRecording,
                         ::testing::Values("avx512", "avx2", "scalar"),
                         [](const auto& engine) { return std::string(engine.param); });

}  // namespace
}  // namespace integrity

namespace integrity {
namespace {

std::string opensslSha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256Of(const EntryAttributes& attributes) {
  return std::string(reinterpret_cast<const char*>(attributes.sha256.data()), 32);
}

// Files of lengths around the block and buffer sizes, with entries that
// fail (gone, a link, a directory, a FIFO) among them, and many short files
// that keep refilling the lanes; contents[i] is what files[i] holds, or
// nullopt for one that fails.
struct MixedFiles {
  ScopedTempDir t;
  std::vector<std::string> files;
  std::vector<std::optional<std::string>> contents;

  MixedFiles() {
    std::mt19937 rng(13);
    const std::size_t sizes[] = {0,      1,      55,     56,      63,    64,    65,     119,
                                 120,    4095,   4096,   65535,   65536, 65537, 131071, 131073,
                                 262143, 262144, 262145, 3 << 20, 777,   0,     70000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      std::string content(sizes[i], '\0');
      for (char& c : content) c = static_cast<char>(rng());
      add(t.write("f" + std::to_string(i), content), content);
    }
    t.write("target", "t");
    std::filesystem::create_symlink(t / "target", t / "link");
    std::filesystem::create_directory(t / "dir");
    EXPECT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    for (const char* odd : {"missing", "link", "dir", "fifo"}) add(t / odd, std::nullopt);
    for (int i = 0; i < 100; ++i) {
      const std::string content(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
      add(t.write("short" + std::to_string(i), content), content);
    }
  }

  void add(const std::string& file, std::optional<std::string> content) {
    files.push_back(file);
    contents.push_back(std::move(content));
  }
};

// The MD5 engine and the SHA-256 engine beside it ("openssl": one OpenSSL
// stream per lane).
using EnginePair = std::pair<const char*, const char*>;
class SumFilesInLanesWithSha256 : public ::testing::TestWithParam<EnginePair> {};

// One read feeds both hashes: every file read in full gets the MD5 text of
// sumFile and the SHA-256 of OpenSSL, with the attributes of its
// descriptor; a file that cannot be read gets neither, only its problem.
TEST_P(SumFilesInLanesWithSha256, GivesBothDigestsOfEveryFileFromOneRead) {
  const Md5Engine* engine = findMd5Engine(GetParam().first);
  if (engine == nullptr) GTEST_SKIP() << "this processor lacks the MD5 " << GetParam().first;
  const Sha256Engine* shaEngine = nullptr;
  if (std::string_view(GetParam().second) != "openssl") {
    shaEngine = findSha256Engine(GetParam().second);
    if (shaEngine == nullptr)
      GTEST_SKIP() << "this processor lacks the SHA-256 " << GetParam().second;
  }
  MixedFiles mixed;
  std::vector<EntryAttributes> attributes(mixed.files.size());
  const DigestExtras extras{[&](std::size_t i) -> EntryAttributes& { return attributes[i]; },
                            shaEngine};
  ScanTrouble trouble;
  DiskIo io;
  io.root = openScanRoot(mixed.t.path, mixed.t.path.size() + 1);
  io.trouble = &trouble;
  io.extras = &extras;
  std::vector<std::string> got(mixed.files.size(), "unset");
  sumFilesInLanes(
      *engine, mixed.files, claimInOrder(mixed.files.size()),
      [&](std::size_t i, std::string&& digest) { got[i] = std::move(digest); }, io);
  for (std::size_t i = 0; i < mixed.files.size(); ++i) {
    SCOPED_TRACE(mixed.files[i]);
    if (!mixed.contents[i]) {
      EXPECT_EQ(got[i], "");
      EXPECT_FALSE(attributes[i].hasSha256);
      continue;
    }
    EXPECT_EQ(got[i], opensslMd5(*mixed.contents[i]));
    ASSERT_TRUE(attributes[i].hasSha256);
    EXPECT_EQ(sha256Of(attributes[i]), opensslSha256(*mixed.contents[i]));
    EXPECT_EQ(attributes[i].type, EntryType::kFile);
    EXPECT_EQ(attributes[i].size, mixed.contents[i]->size());
  }
  EXPECT_EQ(fileProblems(trouble),
            (std::vector<std::string>{
                "read is a directory " + (mixed.t / "dir"), "read - " + (mixed.t / "fifo"),
                "open too many levels of symbolic links " + (mixed.t / "link"),
                "open no such file or directory " + (mixed.t / "missing")}));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, SumFilesInLanesWithSha256,
    ::testing::Values(EnginePair{"avx512", "avx512"}, EnginePair{"avx512", "openssl"},
                      EnginePair{"avx512", "scalar"}, EnginePair{"avx2", "avx2"},
                      EnginePair{"avx2", "openssl"}, EnginePair{"avx2", "avx512"},
                      EnginePair{"scalar", "scalar"}, EnginePair{"scalar", "openssl"}),
    [](const auto& pair) { return std::string(pair.param.first) + "_" + pair.param.second; });

// The single stream, where there is no MD5 engine: OpenSSL takes both
// hashes from the same buffers.
TEST(SumFile, WithAttributesAlsoGivesTheSha256FromTheSameRead) {
  MixedFiles mixed;
  ScanTrouble trouble;
  DiskIo io;
  io.root = openScanRoot(mixed.t.path, mixed.t.path.size() + 1);
  io.trouble = &trouble;
  for (std::size_t i = 0; i < mixed.files.size(); ++i) {
    SCOPED_TRACE(mixed.files[i]);
    EntryAttributes attributes;
    const std::string digest = sumFile(mixed.files[i], io, &attributes);
    if (!mixed.contents[i]) {
      EXPECT_EQ(digest, "");
      EXPECT_FALSE(attributes.hasSha256);
      continue;
    }
    EXPECT_EQ(digest, opensslMd5(*mixed.contents[i]));
    ASSERT_TRUE(attributes.hasSha256);
    EXPECT_EQ(sha256Of(attributes), opensslSha256(*mixed.contents[i]));
    EXPECT_EQ(attributes.size, mixed.contents[i]->size());
  }
  endDigests();
  EXPECT_EQ(fileProblems(trouble).size(), 4u);
}

}  // namespace
}  // namespace integrity
