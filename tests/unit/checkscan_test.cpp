// SPDX-License-Identifier: Apache-2.0

#include "scan/checkscan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture.hpp"
#include "scan/digest.hpp"
#include "temp_dir.hpp"
#include "unique_fd.hpp"
#include "unprivileged.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::runUnprivileged;
using testing::ScopedTempDir;

// Runs scanEntries over real temporary trees and compares its entries and problems with what
// lstat, OpenSSL and sumFile give. Most tests go through scan, which gathers both results in a
// Scan, and many then flatten it with describe into one text to compare. EveryType supplies a tree
// with known entries and the listing expected of it. Several tests repeat the scan with 1, 2 and 8
// workers, since the result must not depend on their number. Tests about permissions scan inside
// runUnprivileged, because mode bits do not hold back root.
struct Scan {
  std::vector<ScannedEntry> entries;
  std::vector<ScanProblem> problems;
};

// Passes a collector for trouble, so problems come back as data instead of going to the log.
// paraCount is the number of workers, and an empty excluded function leaves nothing out.
Scan scan(const std::string& root, std::int64_t paraCount, const ExcludeFunction& excluded = {}) {
  Scan result;
  ScanTrouble trouble;
  scanEntries(paraCount, root, excluded, &trouble, &result.entries);
  result.problems = scanProblems(trouble);
  return result;
}

// "TYPE PATH" per entry, then "--" and one line per problem.
std::string describe(const Scan& s) {
  // One text holds order, types and problems together, so a single comparison covers the whole
  // scan. It is also a form that can be handed back from runUnprivileged.
  std::string text;
  for (const ScannedEntry& e : s.entries) {
    text += std::string(entryTypeName(e.attributes.type)) + " " + e.path + "\n";
  }
  text += "--\n";
  for (const ScanProblem& p : s.problems) {
    text += p.path + " " + p.step + " " + std::strerror(p.err) + "\n";
  }
  return text;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so 0xaf gives "af". The bytes are unsigned, which keeps the shifted index
    // between 0 and 15.
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

std::string opensslHex(const std::string& data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  // len is the size EVP_Digest reports for the chosen hash: 16 bytes and 32 digits for MD5, 32
  // bytes and 64 digits for SHA-256.
  return hex(digest, len);
}

// Returns void because the ASSERT macros leave the function with a plain return.
void bindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the socket file stays
}

// A tree with an entry of every type (devices only as root), names that
// sort by byte, and a directory between files.
struct EveryType {
  ScopedTempDir t;
  // Initialised before the constructor body runs, which uses it to decide on the device nodes.
  // listing and the tests read the same value, so tree and expectation agree.
  bool devices = ::geteuid() == 0;

  EveryType() {
    ::chmod(t.path.c_str(), 0755);
    // "B" is 0x42 and "a" is 0x61, so byte order puts it first where a locale's order might not.
    t.write("B", "upper case sorts first");
    t.write("a", "a");
    t.write("b/c", "c");
    t.write("b/d/e", "e");
    t.write("b/f", "");
    EXPECT_EQ(::mkdir((t / "empty").c_str(), 0755), 0);
    EXPECT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(::symlink("a", (t / "link").c_str()), 0);
    // A link to a directory that has content. Were it followed, the entries of b would appear a
    // second time.
    EXPECT_EQ(::symlink("b", (t / "link-to-dir").c_str()), 0);
    bindSocket(t / "socket");
    if (devices) {
      EXPECT_EQ(::mknod((t / "block").c_str(), S_IFBLK | 0600, ::makedev(7, 0)), 0);
      EXPECT_EQ(::mknod((t / "char").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    }
  }

  // Builds the text that describe must give for this tree. The content of a directory follows it
  // at once, so b/c to b/f come before "block". A new entry in the constructor needs its line here
  // at the sorted place.
  std::string listing() const {
    std::string text = "directory " + t.path + "\n" + "file " + (t / "B") + "\n" + "file " +
                       (t / "a") + "\n" + "directory " + (t / "b") + "\n" + "file " + (t / "b/c") +
                       "\n" + "directory " + (t / "b/d") + "\n" + "file " + (t / "b/d/e") + "\n" +
                       "file " + (t / "b/f") + "\n";
    if (devices)
      text += "block-device " + (t / "block") + "\n" + "char-device " + (t / "char") + "\n";
    text += "directory " + (t / "empty") + "\n" + "fifo " + (t / "fifo") + "\n" + "symlink " +
            (t / "link") + "\n" + "symlink " + (t / "link-to-dir") + "\n" + "socket " +
            (t / "socket") + "\n";
    // Nothing after the separator: a scan of this tree must meet no problem.
    return text + "--\n";
  }
};

TEST(ScanEntries, ListsEveryEntryRootFirstThenInWalkOrder) {
  EveryType tree;
  if (!tree.devices) std::cout << "[ NOTE ] not root: no device nodes (mknod needs root)\n";
  for (std::int64_t paraCount : {std::int64_t{1}, std::int64_t{2}, std::int64_t{8}}) {
    SCOPED_TRACE(paraCount);
    EXPECT_EQ(describe(scan(tree.t.path, paraCount)), tree.listing());
  }
}

TEST(ScanEntries, EntriesDoNotDependOnTheNumberOfWorkers) {
  EveryType tree;
  // The fixed seed gives the same sizes and contents in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) {
    // Up to 69999 bytes, so sizes can fall on either side of 64 KiB. Uneven sizes also make
    // workers finish in an order other than that of the walk.
    std::string content(random() % 70000, '\0');
    for (char& c : content) c = static_cast<char>(random());
    tree.t.write("many/d" + std::to_string(i % 4) + "/f" + std::to_string(i), content);
  }
  const Scan one = scan(tree.t.path, 1);
  // The tree has 13 entries with its root, or 15 with devices. To these come "many", its 4
  // directories and the 60 files, so 78 or 80.
  ASSERT_EQ(one.entries.size(), (tree.devices ? 15u : 13u) + 1 + 4 + 60);
  for (std::int64_t paraCount : {std::int64_t{2}, std::int64_t{8}}) {
    SCOPED_TRACE(paraCount);
    const Scan other = scan(tree.t.path, paraCount);
    // Must stop on a difference, because the loop below uses one index for both lists.
    ASSERT_EQ(other.entries.size(), one.entries.size());
    for (std::size_t i = 0; i < one.entries.size(); ++i) {
      SCOPED_TRACE(one.entries[i].path);
      EXPECT_EQ(other.entries[i].path, one.entries[i].path);
      EXPECT_EQ(other.entries[i].md5, one.entries[i].md5);
      EXPECT_TRUE(other.entries[i].attributes == one.entries[i].attributes);
    }
    EXPECT_TRUE(other.problems.empty());
  }
}

// Sizes around the 64-byte block, the lanes' 64 KiB buffers and the
// single stream's 256 KiB buffer, and an empty file.
TEST(ScanEntries, GivesEachFileTheMd5AndSha256ThatOpensslGives) {
  ScopedTempDir t;
  // MD5 and SHA-256 pad with at least 9 bytes: 55 + 9 fills one 64-byte block exactly, while 56
  // needs a second. 119 and 120 do the same for two blocks. Keep the list ascending, since the
  // checks below match entries to contents by position.
  const std::size_t kSizes[] = {0,
                                1,
                                55,
                                56,
                                63,
                                64,
                                65,
                                119,
                                120,
                                127,
                                128,
                                4095,
                                4096,
                                4097,
                                65535,
                                65536,
                                65537,
                                131071,
                                131072,
                                131073,
                                262143,
                                262144,
                                262145,
                                524288 + 63,
                                786432,
                                1 << 20,
                                (1 << 20) + 1,
                                3 * (1 << 20) + 17};
  std::mt19937 random(11);
  std::vector<std::string> contents;
  for (std::size_t size : kSizes) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    char name[32];
    // Zero-padded to eight digits, so names sort in the order of the sizes: f00000064 comes before
    // f00004095. Unpadded, f4095 would come before f64.
    std::snprintf(name, sizeof name, "f%08zu", size);
    t.write(name, content);
    contents.push_back(content);
  }
  for (std::int64_t paraCount : {std::int64_t{1}, std::int64_t{2}, std::int64_t{8}}) {
    SCOPED_TRACE(paraCount);
    const Scan s = scan(t.path, paraCount);
    ASSERT_EQ(s.entries.size(), contents.size() + 1);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      // Entry 0 is the root directory, so the file with contents[i] is entry i + 1.
      const ScannedEntry& e = s.entries[i + 1];
      SCOPED_TRACE(e.path);
      EXPECT_EQ(e.md5, opensslHex(contents[i], EVP_md5()));
      EXPECT_TRUE(e.attributes.hasSha256);
      EXPECT_EQ(hex(e.attributes.sha256.data(), 32), opensslHex(contents[i], EVP_sha256()));
      EXPECT_EQ(e.attributes.size, contents[i].size());
    }
  }
}

TEST(ScanEntries, GivesTheMd5TextThatKorvanesScanGives) {
  EveryType tree;
  // More than the 262144 bytes of the single stream's buffer, so this file cannot be hashed from
  // one filling.
  tree.t.write("b/big", std::string(300000, 'q'));
  const Scan s = scan(tree.t.path, 2);
  for (const ScannedEntry& e : s.entries) {
    SCOPED_TRACE(e.path);
    if (e.attributes.type == EntryType::kFile) {
      EXPECT_EQ(e.md5, sumFile(e.path));
    } else {
      // Holds for symlinks too: "link" points to a regular file but gets no digest of it.
      EXPECT_TRUE(e.md5.empty());
      EXPECT_FALSE(e.attributes.hasSha256);
    }
  }
}

TEST(ScanEntries, TakesEachEntrysAttributesFromTheEntryItself) {
  EveryType tree;
  const ScopedTempDir& t = tree.t;
  // Unusual modes on one file and one directory, so that bits beyond the plain nine permissions
  // are covered in the comparison with lstat.
  ASSERT_EQ(::chmod((t / "a").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((t / "b").c_str(), 01777), 0);
  const Scan s = scan(t.path, 2);
  for (const ScannedEntry& e : s.entries) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    // Looks at the entry itself and not at what a link points to. It stops on failure, as the
    // fields below would then mean nothing.
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0);
    EXPECT_EQ(e.attributes.type, entryTypeOfMode(st.st_mode));
    EXPECT_EQ(e.attributes.mode, st.st_mode & 07777);
    EXPECT_EQ(e.attributes.inode, st.st_ino);
    EXPECT_EQ(e.attributes.nlink, st.st_nlink);
    EXPECT_EQ(e.attributes.uid, st.st_uid);
    EXPECT_EQ(e.attributes.size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(e.attributes.mtimeSec, st.st_mtim.tv_sec);
    EXPECT_EQ(e.attributes.mtimeNsec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    // st_rdev carries a device number only for device nodes, so the comparison is limited to them.
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      EXPECT_EQ(e.attributes.deviceMajor, ::major(st.st_rdev));
      EXPECT_EQ(e.attributes.deviceMinor, ::minor(st.st_rdev));
    }
  }
  // The order starts root, B, a, b whether or not device nodes exist, because "block" and "char"
  // sort after "b". The fixed indexes 2 and 3 therefore hold for any user.
  EXPECT_EQ(s.entries[2].path, t / "a");
  EXPECT_EQ(s.entries[2].attributes.mode, 04755u);
  EXPECT_EQ(s.entries[3].path, t / "b");
  EXPECT_EQ(s.entries[3].attributes.mode, 01777u);
  for (const ScannedEntry& e : s.entries) {
    if (e.path == t / "link") {
      // The target is the text stored in the link, relative as written, not a resolved path.
      EXPECT_EQ(e.attributes.target, "a");
    } else if (e.path == t / "link-to-dir") {
      EXPECT_EQ(e.attributes.target, "b");
    }
  }
}

TEST(ScanEntries, KeepsTheSecurityAttributesOfFilesDirectoriesAndLinks) {
  ScopedTempDir t;
  t.write("d/f", "x");
  ASSERT_EQ(::symlink("f", (t / "d/l").c_str()), 0);
  // Also finds out whether security attributes can be written here at all. If not, the test is
  // skipped before the writes that are asserted.
  if (::setxattr((t / "d/f").c_str(), "security.f", "1", 1, 0) != 0) {
    GTEST_SKIP() << "setxattr security.f: " << std::strerror(errno) << " (needs root)";
  }
  ASSERT_EQ(::setxattr((t / "d").c_str(), "security.d", "2", 1, 0), 0);
  ASSERT_EQ(::lsetxattr((t / "d/l").c_str(), "security.l", "3", 1, 0), 0);
  // A user attribute on the root, which must still come back with an empty list.
  ASSERT_EQ(::setxattr(t.path.c_str(), "user.left-out", "4", 1, 0), 0);
  const Scan s = scan(t.path, 2);
  // In walk order: the root, d, d/f and d/l. The checks below rely on these positions.
  ASSERT_EQ(s.entries.size(), 4u);
  EXPECT_TRUE(s.entries[0].attributes.xattrs.empty());
  EXPECT_EQ(s.entries[1].attributes.xattrs, (std::vector<Xattr>{{"security.d", "2"}}));
  EXPECT_EQ(s.entries[2].attributes.xattrs, (std::vector<Xattr>{{"security.f", "1"}}));
  EXPECT_EQ(s.entries[3].attributes.xattrs, (std::vector<Xattr>{{"security.l", "3"}}));
}

TEST(ScanEntries, ReportsAnImmutableFile) {
  ScopedTempDir t;
  const std::string file = t.write("f", "frozen");
  // Opened before the file becomes immutable. The same descriptor later serves to take the flag
  // away.
  UniqueFd fd(::open(file.c_str(), O_RDONLY));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    GTEST_SKIP() << "FS_IOC_GETFLAGS: " << std::strerror(errno) << " (no chattr flags here)";
  }
  const int saved = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
    GTEST_SKIP() << "FS_IOC_SETFLAGS: " << std::strerror(errno) << " (needs CAP_LINUX_IMMUTABLE)";
  }
  // Scans once and restores the flags before checking anything, because a failing ASSERT_EQ leaves
  // the test and would leave the file immutable.
  const Scan s = scan(t.path, 1);
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &saved);  // or the file could not be removed
  ASSERT_EQ(s.entries.size(), 2u);
  // Compared for equality, so other bits in the raw flag word, such as the extents bit of ext4,
  // must not be reported.
  EXPECT_EQ(s.entries[1].attributes.flags, kFlagImmutable);
  EXPECT_TRUE(s.entries[1].attributes.hasSha256);
}

TEST(ScanEntries, LeavesOutExcludedEntriesAndTheSubtreesOfExcludedDirectories) {
  EveryType tree;
  const ScopedTempDir& t = tree.t;
  std::vector<std::string> asked;
  // Records each question before answering it. The list has no lock, so this counts on the scan
  // not calling the function from two threads at once.
  const ExcludeFunction excluded = [&](std::string_view path, EntryType type) {
    asked.push_back(std::string(entryTypeName(type)) + " " + std::string(path));
    // Covers three kinds of exclusion: a directory by path, a file by path and a whole type, which
    // takes out both links.
    return path == t / "b" || path == t / "a" || type == EntryType::kSymlink;
  };
  const Scan s = scan(t.path, 2, excluded);
  std::string want = "directory " + t.path + "\n" + "file " + (t / "B") + "\n";
  if (tree.devices)
    want += "block-device " + (t / "block") + "\n" + "char-device " + (t / "char") + "\n";
  want += "directory " + (t / "empty") + "\n" + "fifo " + (t / "fifo") + "\n" + "socket " +
          (t / "socket") + "\n--\n";
  EXPECT_EQ(describe(s), want);
  // Asked of every entry below the root once, with its type, and of nothing
  // below an excluded directory.
  std::sort(asked.begin(), asked.end());
  // The root is not in the list: it is scanned without asking. Nothing below b is asked about, as
  // b itself was refused.
  std::vector<std::string> wantAsked = {
      "directory " + (t / "b"),  "directory " + (t / "empty"),
      "fifo " + (t / "fifo"),    "file " + (t / "B"),
      "file " + (t / "a"),       "socket " + (t / "socket"),
      "symlink " + (t / "link"), "symlink " + (t / "link-to-dir")};
  if (tree.devices) {
    wantAsked.push_back("block-device " + (t / "block"));
    wantAsked.push_back("char-device " + (t / "char"));
    // The device lines were added at the end but sort before "directory", so the list needs
    // sorting again.
    std::sort(wantAsked.begin(), wantAsked.end());
  }
  EXPECT_EQ(asked, wantAsked);
}

// An excluded directory or file is not opened: one that could not be is no
// trouble.
TEST(ScanEntries, NeverOpensWhatItExcludes) {
  ScopedTempDir t;
  ::chmod(t.path.c_str(), 0755);
  t.write("a", "a");
  t.write("locked/f", "f");
  t.write("closed", "secret");
  ::chmod((t / "locked").c_str(), 0);
  ::chmod((t / "closed").c_str(), 0);
  // Names exactly the two entries whose mode is 0, so trying to open either would add a problem
  // line.
  const ExcludeFunction excluded = [&](std::string_view path, EntryType) {
    return path == t / "locked" || path == t / "closed";
  };
  // The text ends right after the separator, so no problem was recorded.
  EXPECT_EQ(runUnprivileged([&] { return describe(scan(t.path, 2, excluded)); }),
            "directory " + t.path + "\n" + "file " + (t / "a") + "\n--\n");
}

TEST(ScanEntries, RecordsWhatCannotBeReadAndLeavesItOut) {
  ScopedTempDir t;
  ::chmod(t.path.c_str(), 0755);
  t.write("a", "a");
  t.write("closed", "secret");
  t.write("locked/f", "1");
  t.write("locked/sub/g", "2");
  // Gets mode 0444 below: its names can be listed, but without the search bit nothing inside can
  // be looked at. It thus fails at lstat, where "locked" fails already at open.
  t.write("unsearchable/g", "g");
  // Sorts after all the entries that fail, which shows that the walk goes on past them.
  t.write("z/ok", "ok");
  ASSERT_EQ(::symlink("ok", (t / "z/link").c_str()), 0);
  ::chmod((t / "closed").c_str(), 0);
  ::chmod((t / "locked").c_str(), 0);
  ::chmod((t / "unsearchable").c_str(), 0444);
  // What failed appears only as a problem and not as an entry, even the directories themselves.
  // Each has one line, in path order, and nothing is said of the content of "locked". The failed
  // lstat is put down to "unsearchable" and not to its file g.
  const std::string want =
      "directory " + t.path + "\n" + "file " + (t / "a") + "\n" + "directory " + (t / "z") + "\n" +
      "symlink " + (t / "z/link") + "\n" + "file " + (t / "z/ok") + "\n--\n" + (t / "closed") +
      " open Permission denied\n" + (t / "locked") + " open Permission denied\n" +
      (t / "unsearchable") + " lstat Permission denied\n";
  for (std::int64_t paraCount : {std::int64_t{1}, std::int64_t{2}, std::int64_t{8}}) {
    SCOPED_TRACE(paraCount);
    EXPECT_EQ(runUnprivileged([&] { return describe(scan(t.path, paraCount)); }), want);
  }
}

TEST(ScanEntries, RecordsARootThatCannotBeListedAndFindsNothing) {
  ScopedTempDir t;
  t.write("file", "x");
  // One root does not exist and the other is no directory. Both count as a failed root, and the
  // existing file is not scanned as a single entry.
  for (const std::string& root : {t / "missing", t / "file"}) {
    SCOPED_TRACE(root);
    ScanTrouble trouble;
    std::vector<ScannedEntry> entries;
    scanEntries(2, root, {}, &trouble, &entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(scanRootFailed(trouble));
  }
}

TEST(ScanEntries, AppendsToWhatTheListHolds) {
  ScopedTempDir t;
  t.write("f", "x");
  ScanTrouble trouble;
  // Starts with one entry, so clearing or overwriting the list would show.
  std::vector<ScannedEntry> entries(1);
  entries[0].path = "before";
  scanEntries(2, t.path, {}, &trouble, &entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "before");
  EXPECT_EQ(entries[1].path, t.path);
  EXPECT_EQ(entries[2].path, t / "f");
  // One allocation at the final size: no room to spare.
  EXPECT_EQ(entries.capacity(), 3u);
}

TEST(ScanEntries, WithoutACollectorLogsEachProblem) {
  ScopedTempDir t;
  ::chmod(t.path.c_str(), 0755);
  t.write("closed", "secret");
  ::chmod((t / "closed").c_str(), 0);
  const std::string out = runUnprivileged([&] {
    // Must exist before the scan, since it captures only what is written to stderr while it lives.
    CapturedFd err(2);
    std::vector<ScannedEntry> entries;
    // The null collector sends problems to the log. They do not stop the scan, and the root is
    // still returned.
    scanEntries(1, t.path, {}, nullptr, &entries);
    // The count goes in front of the log lines, so one returned string carries both results.
    std::string text = std::to_string(entries.size()) + "\n";
    for (const std::string& line : err.logMessages()) text += line + "\n";
    return text;
  });
  // The count of 1 is the root, as "closed" is left out. The log writes the error in lower case,
  // unlike the strerror text that describe gives for collected problems.
  EXPECT_EQ(out, "1\nread " + (t / "closed") + ": open: permission denied\n");
}

}  // namespace
}  // namespace integrity
