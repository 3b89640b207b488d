// SPDX-License-Identifier: Apache-2.0

// What korvanectl's check records of every entry of a tree besides a regular
// file's content: its type, mode, owner, times, inode, link target, device
// numbers, security attributes, ACLs and inode flags, and for a regular file
// read in full, its SHA-256. korvane's own scan records none of this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

enum class EntryType : std::uint8_t {
  kFile = 0,
  kDirectory = 1,
  kSymlink = 2,
  kBlockDevice = 3,
  kCharDevice = 4,
  kFifo = 5,
  kSocket = 6,
};

// "file", "directory", "symlink", "block-device", "char-device", "fifo",
// "socket".
const char* entryTypeName(EntryType type);

// Inode flags that chattr sets, as statx reports them; our own bits, so a
// stored record does not depend on the kernel's numbering.
inline constexpr std::uint32_t kFlagImmutable = 1;   // chattr +i
inline constexpr std::uint32_t kFlagAppendOnly = 2;  // chattr +a
inline constexpr std::uint32_t kFlagNoDump = 4;      // chattr +d
inline constexpr std::uint32_t kFlagCompressed = 8;  // chattr +c

// One extended attribute: a name of the security namespace
// ("security.capability", "security.selinux", "security.ima", ...) or a
// POSIX ACL ("system.posix_acl_access", "system.posix_acl_default"), with
// its value's bytes as the kernel gives them.
struct Xattr {
  std::string name;
  std::string value;

  auto operator<=>(const Xattr&) const = default;
};

struct EntryAttributes {
  EntryType type = EntryType::kFile;
  std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky: st_mode & 07777
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::uint32_t mtimeNsec = 0;
  std::int64_t ctimeSec = 0;
  std::uint32_t ctimeNsec = 0;
  std::uint64_t inode = 0;
  std::uint64_t nlink = 0;
  std::uint32_t deviceMajor = 0;  // block and character devices only
  std::uint32_t deviceMinor = 0;
  std::uint32_t flags = 0;    // kFlag... bits
  std::string target;         // symlinks only: the link's text
  std::vector<Xattr> xattrs;  // sorted by name
  bool hasSha256 = false;     // regular files read in full
  std::array<unsigned char, 32> sha256{};

  bool operator==(const EntryAttributes&) const = default;
};

// One entry of a check's scan: its path as the walk writes it (the root as
// given, then "/" and names; the root itself as given), the MD5 text of a
// regular file's content (empty for other types), and its attributes.
struct ScannedEntry {
  std::string path;
  std::string md5;
  EntryAttributes attributes;
};

// The type of an st_mode or stx_mode (its S_IFMT bits); a regular file for
// bits that name no type.
EntryType entryTypeOfMode(std::uint32_t mode);

// The devices whose file system has no extended attributes (listxattr gave
// ENOTSUP there), so that their other entries are not asked again. Plain
// data for one thread; each worker of a scan keeps its own.
struct XattrMemo {
  std::vector<std::uint64_t> devices;  // major << 32 | minor
};

// Why an entry's attributes could not be read: the failed step ("statx",
// "readlink", "listxattr" or "getxattr") and its errno. err 0: no failure.
struct AttributeFailure {
  const char* step = "";
  int err = 0;
};

// Reads the attributes of the open regular file or directory fd, as statx
// gives them for the descriptor itself, with its security and ACL extended
// attributes; leaves the SHA-256 fields alone. A file system without
// extended attributes is no failure. Logs nothing: a failure is returned,
// and *attributes is then partly filled.
AttributeFailure readOpenAttributes(int fd, EntryAttributes* attributes, XattrMemo* memo);

// The same for the entry name of the directory dirfd, which is neither
// opened nor followed: a symlink (with its target), a device (with its
// numbers), a FIFO or a socket. Its extended attributes are read through
// /proc/self/fd/DIRFD/NAME, where only the directory is resolved by the
// magic link; without /proc that step fails.
AttributeFailure readEntryAttributes(int dirfd, const char* name, EntryAttributes* attributes,
                                     XattrMemo* memo);

}  // namespace integrity
