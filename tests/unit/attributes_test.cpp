// SPDX-License-Identifier: Apache-2.0

#include "scan/attributes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

using testing::ScopedTempDir;

// POSIX ACL "u::rw-,u:nobody:r--,g::r--,m::r--,o::r--" as the kernel keeps it
// in system.posix_acl_access: version 2, then (tag, permissions, id) entries.
const std::string kAcl = [] {
  std::string acl;
  // Appends the low bytes of value, lowest first, whatever the byte order of the host: put(2, 4)
  // gives 02 00 00 00.
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  // Entries that name no particular user or group carry this id. Only the second one below has a
  // real id, 65534.
  const std::uint32_t undefined = 0xffffffff;
  // The kernel accepts entries only in this order of tags, and a named user requires the mask
  // entry (0x10). With the 4-byte version the value comes to 4 + 5 * 8 = 44 bytes.
  const std::uint32_t entries[][3] = {{0x01, 6, undefined},
                                      {0x02, 4, 65534},
                                      {0x04, 4, undefined},
                                      {0x10, 4, undefined},
                                      {0x20, 4, undefined}};
  for (const auto& entry : entries) {
    put(entry[0], 2);
    put(entry[1], 2);
    put(entry[2], 4);
  }
  return acl;
}();

struct stat lstatOf(const std::string& path) {
  // Zeroed first because EXPECT_EQ does not stop on a failed lstat, and the caller then still gets
  // defined values. ASSERT_EQ cannot be used in a function that returns a value.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Compares what stat sees with what was read.
void expectStat(const std::string& path, const EntryAttributes& attributes) {
  // Uses lstat so that a symlink is compared as itself. It runs after the read, which is sound
  // because reading may move only the access time, and that is not compared.
  const struct stat st = lstatOf(path);
  EXPECT_EQ(attributes.type, entryTypeOfMode(st.st_mode));
  // Drops the file type bits of st_mode and keeps setuid, setgid, sticky and the nine permission
  // bits.
  EXPECT_EQ(attributes.mode, st.st_mode & 07777);
  EXPECT_EQ(attributes.uid, st.st_uid);
  EXPECT_EQ(attributes.gid, st.st_gid);
  EXPECT_EQ(attributes.size, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(attributes.mtimeSec, st.st_mtim.tv_sec);
  EXPECT_EQ(attributes.mtimeNsec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_EQ(attributes.ctimeSec, st.st_ctim.tv_sec);
  EXPECT_EQ(attributes.ctimeNsec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec));
  EXPECT_EQ(attributes.inode, st.st_ino);
  EXPECT_EQ(attributes.nlink, st.st_nlink);
}

// Opens the path and reads through the descriptor. Without a memo from the caller each call uses a
// fresh one, so nothing learned about a device carries over from an earlier read. O_NONBLOCK keeps
// the open from waiting should the path be a FIFO.
EntryAttributes readOpen(const std::string& path, XattrMemo* memo = nullptr) {
  XattrMemo own;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
  EntryAttributes attributes;
  const AttributeFailure failure =
      readOpenAttributes(fd.get(), &attributes, memo != nullptr ? memo : &own);
  EXPECT_EQ(failure.err, 0) << failure.step;
  return attributes;
}

// Opens only the directory and names the entry relative to it, so this helper suits entries that
// cannot be opened or must not be followed.
EntryAttributes readEntry(const std::string& dir, const std::string& name) {
  XattrMemo memo;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EntryAttributes attributes;
  const AttributeFailure failure = readEntryAttributes(fd.get(), name.c_str(), &attributes, &memo);
  EXPECT_EQ(failure.err, 0) << failure.step;
  return attributes;
}

// Keeps the order of the attributes, so comparing the result with a list checks the sorting as
// well as the names.
std::vector<std::string> xattrNames(const EntryAttributes& attributes) {
  std::vector<std::string> names;
  for (const Xattr& x : attributes.xattrs) names.push_back(x.name);
  return names;
}

TEST(EntryTypeName, NamesEveryType) {
  const struct {
    EntryType type;
    mode_t mode;
    const char* name;
  } kCases[] = {
      {EntryType::kFile, S_IFREG, "file"},
      {EntryType::kDirectory, S_IFDIR, "directory"},
      {EntryType::kSymlink, S_IFLNK, "symlink"},
      {EntryType::kBlockDevice, S_IFBLK, "block-device"},
      {EntryType::kCharDevice, S_IFCHR, "char-device"},
      {EntryType::kFifo, S_IFIFO, "fifo"},
      {EntryType::kSocket, S_IFSOCK, "socket"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(entryTypeName(c.type), c.name);
    // The added 04755 shows that permission and setuid bits do not disturb the choice of type.
    EXPECT_EQ(entryTypeOfMode(c.mode | 04755), c.type);
  }
}

TEST(ReadOpenAttributes, GivesWhatStatGivesWithSetuidAndNanoseconds) {
  ScopedTempDir t;
  const std::string file = t.write("f", "twelve bytes");
  // chown before chmod: a change of owner clears setuid.
  if (::geteuid() == 0) {
    // Only root may give a file away. The two ids differ so that a swap of owner and group would
    // show.
    ASSERT_EQ(::chown(file.c_str(), 12345, 54321), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), 04751), 0);
  // The first time is the access time and the second the modification time. They differ in seconds
  // and nanoseconds, so reading the wrong one fails the checks below.
  const timespec times[2] = {{1'000'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // A second name for the same inode raises its link count to 2.
  ASSERT_EQ(::link(file.c_str(), (t / "hard").c_str()), 0);
  const EntryAttributes attributes = readOpen(file);
  expectStat(file, attributes);
  EXPECT_EQ(attributes.type, EntryType::kFile);
  EXPECT_EQ(attributes.mode, 04751u);
  EXPECT_EQ(attributes.size, 12u);
  EXPECT_EQ(attributes.mtimeSec, 1'600'000'000);
  EXPECT_EQ(attributes.mtimeNsec, 987'654'321u);
  EXPECT_EQ(attributes.nlink, 2u);
  if (::geteuid() == 0) {
    EXPECT_EQ(attributes.uid, 12345u);
    EXPECT_EQ(attributes.gid, 54321u);
  }
  // Fields that belong to links, devices and hashing stay at their defaults. Reading the
  // attributes of an open file does not hash its content.
  EXPECT_TRUE(attributes.target.empty());
  EXPECT_EQ(attributes.deviceMajor, 0u);
  EXPECT_FALSE(attributes.hasSha256);
}

TEST(ReadOpenAttributes, ReadsADirectoryWithItsStickyAndSetgidBits) {
  ScopedTempDir t;
  const std::string dir = t / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Set apart from mkdir, whose mode is cut by the umask. 03775 is sticky (01000) plus setgid
  // (02000) plus 0775.
  ASSERT_EQ(::chmod(dir.c_str(), 03775), 0);
  const EntryAttributes attributes = readOpen(dir);
  expectStat(dir, attributes);
  EXPECT_EQ(attributes.type, EntryType::kDirectory);
  EXPECT_EQ(attributes.mode, 03775u);
}

TEST(ReadEntryAttributes, ReadsLinksFifosAndSocketsWithoutOpeningOrFollowing) {
  ScopedTempDir t;
  // The content has 7 bytes and the name "target" 6, so following the link would show in the size
  // as well as in the type.
  t.write("target", "content");
  const std::string longTarget(4095, 'x');  // PATH_MAX less the NUL: the longest a link holds
  ASSERT_EQ(::symlink("target", (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink("missing/nowhere", (t / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink(longTarget.c_str(), (t / "long").c_str()), 0);
  // A FIFO that nobody writes: opening it to read would wait.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((t / "fifo").c_str(), 0620), 0);  // past the umask
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = t / "socket";
  // Strictly less, so that strcpy has room for the terminating NUL too.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket file. Nothing needs to listen on it for its attributes to be read.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    EntryType type;
    std::string target;
  } kCases[] = {
      {"link", EntryType::kSymlink, "target"},
      {"dangling", EntryType::kSymlink, "missing/nowhere"},
      {"long", EntryType::kSymlink, longTarget},
      {"fifo", EntryType::kFifo, ""},
      {"socket", EntryType::kSocket, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const EntryAttributes attributes = readEntry(t.path, c.name);
    expectStat(t / c.name, attributes);
    EXPECT_EQ(attributes.type, c.type);
    EXPECT_EQ(attributes.target, c.target);
    // The size of a link is the length of its target text: 6 for "target" and 4095 for the long
    // one. FIFOs and sockets have size 0.
    EXPECT_EQ(attributes.size, c.type == EntryType::kSymlink ? c.target.size() : 0u);
  }
  EXPECT_EQ(readEntry(t.path, "fifo").mode, 0620u);
}

TEST(ReadEntryAttributes, GivesTheNumbersOfDevices) {
  if (::geteuid() != 0) GTEST_SKIP() << "mknod of a device needs root";
  ScopedTempDir t;
  ASSERT_EQ(::mknod((t / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  // Neither number fits a narrow field: 259 needs more than 8 bits and 70000 more than 16, so a
  // truncated device number would show.
  ASSERT_EQ(::mknod((t / "block").c_str(), S_IFBLK | 0600, ::makedev(259, 70000)), 0);
  const EntryAttributes character = readEntry(t.path, "null");
  expectStat(t / "null", character);
  EXPECT_EQ(character.type, EntryType::kCharDevice);
  EXPECT_EQ(character.deviceMajor, 1u);
  EXPECT_EQ(character.deviceMinor, 3u);
  const EntryAttributes block = readEntry(t.path, "block");
  EXPECT_EQ(block.type, EntryType::kBlockDevice);
  EXPECT_EQ(block.deviceMajor, 259u);
  EXPECT_EQ(block.deviceMinor, 70000u);
  // mknod applies the umask. A usual 022 takes nothing from 0600 but would turn the 0666 of "null"
  // into 0644, so only this mode is given as a number.
  EXPECT_EQ(block.mode, 0600u);
}

TEST(ReadOpenAttributes, KeepsOnlySecurityAttributesAndAclsSortedByName) {
  ScopedTempDir t;
  const std::string file = t.write("f", "x");
  // Unlike user.*, the security namespace takes CAP_SYS_ADMIN to write.
  if (::setxattr(file.c_str(), "security.zeta", "z", 1, 0) != 0) {
    GTEST_SKIP() << "setxattr security.zeta: " << std::strerror(errno)
                 << " (needs root and a file system with extended attributes)";
  }
  // The length of 3 carries the value past its embedded NUL, which the reader must keep.
  ASSERT_EQ(::setxattr(file.c_str(), "security.alpha", "a\0b", 3, 0), 0);
  // Present on the file but absent from the expected names, which shows that user attributes are
  // filtered out.
  ASSERT_EQ(::setxattr(file.c_str(), "user.comment", "left out", 8, 0), 0);
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", kAcl.data(), kAcl.size(), 0), 0)
      << std::strerror(errno);
  const EntryAttributes attributes = readOpen(file);
  // security.zeta was written before security.alpha, so this order can be relied on only if the
  // reader sorts. ASSERT_EQ stops here on a mismatch, since the lines below index the list.
  ASSERT_EQ(xattrNames(attributes), (std::vector<std::string>{"security.alpha", "security.zeta",
                                                              "system.posix_acl_access"}));
  EXPECT_EQ(attributes.xattrs[0].value, std::string("a\0b", 3));
  EXPECT_EQ(attributes.xattrs[1].value, "z");
  EXPECT_EQ(attributes.xattrs[2].value, kAcl);

  // A directory's default ACL too.
  const std::string dir = t / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::setxattr(dir.c_str(), "system.posix_acl_default", kAcl.data(), kAcl.size(), 0), 0);
  EXPECT_EQ(xattrNames(readOpen(dir)), std::vector<std::string>{"system.posix_acl_default"});
}

// Lists and values beyond the buffer on the stack: tmpfs takes them.
TEST(ReadOpenAttributes, ReadsListsAndValuesLargerThanItsStackBuffer) {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    GTEST_SKIP() << "no tmpfs at /dev/shm to hold large extended attributes";
  }
  char pattern[] = "/dev/shm/korvane-xattr-XXXXXX";
  // mkstemp replaces the X characters in pattern itself, so the guard below must be built after
  // this call to hold the real name.
  UniqueFd fd(::mkstemp(pattern));
  ASSERT_TRUE(fd);
  // Removes the file on every way out of the test, including the early returns of GTEST_SKIP and
  // ASSERT_EQ. No ScopedTempDir covers /dev/shm.
  struct Unlink {
    const char* path;
    ~Unlink() { ::unlink(path); }
  } unlinkLater{pattern};
  const std::string big(10000, 'v');
  if (::fsetxattr(fd.get(), "security.big", big.data(), big.size(), 0) != 0) {
    GTEST_SKIP() << "fsetxattr security.big on tmpfs: " << std::strerror(errno) << " (needs root)";
  }
  std::vector<std::string> want{"security.big"};
  for (int i = 0; i < 300; ++i) {
    // Counting from 1000 gives each number four digits, so byte order equals the order of creation
    // and want is sorted as built. Each name takes 33 bytes and a NUL, so 300 of them make a list
    // of more than 10000 bytes.
    const std::string name = "security.name" + std::to_string(1000 + i) + "-padding-padding";
    ASSERT_EQ(::fsetxattr(fd.get(), name.c_str(), "v", 1, 0), 0);
    want.push_back(name);
  }
  XattrMemo memo;
  EntryAttributes attributes;
  ASSERT_EQ(readOpenAttributes(fd.get(), &attributes, &memo).err, 0);
  EXPECT_EQ(xattrNames(attributes), want);
  EXPECT_EQ(attributes.xattrs[0].value, big);
}

TEST(ReadEntryAttributes, ReadsTheSecurityAttributesOfALinkNotOfItsTarget) {
  ScopedTempDir t;
  const std::string file = t.write("target", "x");
  ASSERT_EQ(::symlink("target", (t / "link").c_str()), 0);
  // Marks the target first. An implementation that followed the link would return this name
  // instead of the link's own.
  if (::setxattr(file.c_str(), "security.of-target", "t", 1, 0) != 0) {
    GTEST_SKIP() << "setxattr security.of-target: " << std::strerror(errno) << " (needs root)";
  }
  // lsetxattr writes to the link itself, where setxattr would follow it and mark the target a
  // second time.
  ASSERT_EQ(::lsetxattr((t / "link").c_str(), "security.of-link", "l", 1, 0), 0)
      << std::strerror(errno);
  EXPECT_EQ(xattrNames(readEntry(t.path, "link")), std::vector<std::string>{"security.of-link"});
}

TEST(ReadOpenAttributes, AskNoMoreOnADeviceTheMemoKnowsToHaveNone) {
  ScopedTempDir t;
  const std::string file = t.write("f", "x");
  if (::setxattr(file.c_str(), "security.kept", "k", 1, 0) != 0) {
    GTEST_SKIP() << "setxattr security.kept: " << std::strerror(errno) << " (needs root)";
  }
  XattrMemo memo;
  // The first read uses an empty memo and finds the attribute, which proves that it is there to be
  // skipped later.
  EXPECT_EQ(readOpen(file, &memo).xattrs.size(), 1u);
  EXPECT_TRUE(memo.devices.empty());  // this file system has extended attributes
  const struct stat st = lstatOf(file);
  // Builds the key that the reader looks up: major number in the upper 32 bits, minor in the
  // lower. Device 8:1 becomes 0x800000001. A change of that layout must be made here too, or the
  // last check fails.
  memo.devices.push_back(std::uint64_t{::major(st.st_dev)} << 32 | ::minor(st.st_dev));
  // The file still has security.kept, so an empty list shows that the memo was heeded and the
  // attributes were not read.
  EXPECT_TRUE(readOpen(file, &memo).xattrs.empty());
}

// Sets inode flags while it lives, and takes them away again (an immutable
// file could not be removed).
class InodeFlags {
 public:
  // Adds flags to those the file already has. A failure of either ioctl is kept in error_ for the
  // test to turn into a skip, as a constructor cannot return it.
  InodeFlags(const std::string& path, int flags) : fd_(::open(path.c_str(), O_RDONLY)) {
    int now = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &now) != 0) {
      error_ = errno;
      return;
    }
    // Saved before the new flags are added, because the destructor writes this value back.
    saved_ = now;
    now |= flags;
    if (::ioctl(fd_.get(), FS_IOC_SETFLAGS, &now) != 0) error_ = errno;
  }
  ~InodeFlags() {
    // Restores only after both ioctls succeeded. Otherwise nothing was changed, and saved_ may
    // never have been read. fd_ is still open here because members are destroyed after this body.
    if (error_ == 0) ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &saved_);
  }
  // A copy would write the old flags back when it died, while the original still counts on the new
  // ones.
  InodeFlags(const InodeFlags&) = delete;
  InodeFlags& operator=(const InodeFlags&) = delete;
  int error() const { return error_; }

 private:
  UniqueFd fd_;
  int saved_ = 0;
  int error_ = 0;
};

TEST(ReadOpenAttributes, ReportsTheInodeFlagsThatChattrSets) {
  ScopedTempDir t;
  const std::string plain = t.write("plain", "x");
  const std::string flagged = t.write("flagged", "x");
  EXPECT_EQ(readOpen(plain).flags, 0u);
  // Declared after t and so destroyed before it: the flags are gone by the time the temporary
  // directory is removed.
  const InodeFlags set(flagged, FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
  if (set.error() != 0) {
    GTEST_SKIP() << "FS_IOC_SETFLAGS: " << std::strerror(set.error())
                 << " (needs CAP_LINUX_IMMUTABLE and a file system with chattr flags)";
  }
  EXPECT_EQ(readOpen(flagged).flags, kFlagImmutable | kFlagAppendOnly | kFlagNoDump);
  // The neighbour in the same directory stays without flags, so they are read per file.
  EXPECT_EQ(readOpen(plain).flags, 0u);
}

TEST(ReadEntryAttributes, NamesTheStepThatFailed) {
  ScopedTempDir t;
  XattrMemo memo;
  EntryAttributes attributes;
  UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory descriptor is good and only the name is absent, so the error is about the entry.
  AttributeFailure failure = readEntryAttributes(dir.get(), "missing", &attributes, &memo);
  EXPECT_STREQ(failure.step, "statx");
  EXPECT_EQ(failure.err, ENOENT);
  // -1 is never an open descriptor, so the very first system call fails with EBADF.
  failure = readOpenAttributes(-1, &attributes, &memo);
  EXPECT_STREQ(failure.step, "statx");
  EXPECT_EQ(failure.err, EBADF);
}

}  // namespace
}  // namespace integrity
