// SPDX-License-Identifier: Apache-2.0

#include "scan/attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace integrity {
namespace {

// Lists of names, values and link targets up to this size are read into a
// buffer on the stack in one call; larger ones are sized by asking first.
constexpr std::size_t kStackBuffer = 4096;

// A size query and a read can race with a change of the entry; after this
// many rounds the ERANGE stands.
constexpr int kSizeRounds = 4;

// The inode flags chattr sets, as statx names them, and our bits for them.
struct FlagBit {
  std::uint64_t statx;
  std::uint32_t ours;
};
constexpr FlagBit kFlagBits[] = {
    {STATX_ATTR_IMMUTABLE, kFlagImmutable},
    {STATX_ATTR_APPEND, kFlagAppendOnly},
    {STATX_ATTR_NODUMP, kFlagNoDump},
    {STATX_ATTR_COMPRESSED, kFlagCompressed},
};

void copyStatx(const struct statx& st, EntryAttributes* attributes) {
  attributes->type = entryTypeOfMode(st.stx_mode);
  attributes->mode = st.stx_mode & 07777;
  attributes->uid = st.stx_uid;
  attributes->gid = st.stx_gid;
  attributes->size = st.stx_size;
  attributes->mtimeSec = st.stx_mtime.tv_sec;
  attributes->mtimeNsec = st.stx_mtime.tv_nsec;
  attributes->ctimeSec = st.stx_ctime.tv_sec;
  attributes->ctimeNsec = st.stx_ctime.tv_nsec;
  attributes->inode = st.stx_ino;
  attributes->nlink = st.stx_nlink;
  const bool device =
      attributes->type == EntryType::kBlockDevice || attributes->type == EntryType::kCharDevice;
  attributes->deviceMajor = device ? st.stx_rdev_major : 0;
  attributes->deviceMinor = device ? st.stx_rdev_minor : 0;
  // A bit the file system does not support says nothing, set or not.
  attributes->flags = 0;
  for (const FlagBit& bit : kFlagBits) {
    if ((st.stx_attributes_mask & bit.statx) != 0 && (st.stx_attributes & bit.statx) != 0) {
      attributes->flags |= bit.ours;
    }
  }
}

std::uint64_t deviceOf(const struct statx& st) {
  return std::uint64_t{st.stx_dev_major} << 32 | st.stx_dev_minor;
}

bool keptXattr(std::string_view name) {
  return name.starts_with("security.") || name.starts_with("system.posix_acl_");
}

// A buffer for one read: on the stack when the result fits, else on the heap.
struct ReadBuffer {
  char stack[kStackBuffer];
  std::string heap;
};

// Calls read(buffer, size), a listxattr, getxattr or readlink of one entry,
// into buffer's stack part, and when that is too small into its heap part,
// sized by read(nullptr, 0) where the call has that size query
// (hasSizeQuery), else grown until the result no longer fills it (readlink
// truncates silently). Returns the bytes, with *data where they are, or -1
// with errno.
template <typename Read>
ssize_t readSized(const Read& read, ReadBuffer& buffer, const char** data, bool hasSizeQuery) {
  const auto fills = [&](ssize_t got, std::size_t size) {
    return !hasSizeQuery && got >= 0 && static_cast<std::size_t>(got) == size;
  };
  *data = buffer.stack;
  ssize_t n = read(buffer.stack, sizeof buffer.stack);
  if (n >= 0 && !fills(n, sizeof buffer.stack)) return n;
  if (n < 0 && errno != ERANGE) return n;
  std::size_t size = sizeof buffer.stack;
  for (int round = 0; round < kSizeRounds; ++round) {
    if (hasSizeQuery) {
      const ssize_t want = read(nullptr, 0);
      if (want < 0) return want;
      size = static_cast<std::size_t>(want);
    } else {
      size *= 4;
    }
    buffer.heap.resize(size);
    n = read(buffer.heap.data(), size);
    if (n >= 0 && !fills(n, size)) {
      *data = buffer.heap.data();
      return n;
    }
    if (n < 0 && errno != ERANGE) return n;
  }
  errno = ERANGE;
  return -1;
}

// Reads the kept extended attributes through list(buffer, size) and
// get(name, buffer, size) into attributes->xattrs, sorted by name.
template <typename List, typename Get>
AttributeFailure readXattrs(const List& list, const Get& get, std::uint64_t device,
                            EntryAttributes* attributes, XattrMemo* memo) {
  attributes->xattrs.clear();
  if (std::find(memo->devices.begin(), memo->devices.end(), device) != memo->devices.end()) {
    return {};
  }
  ReadBuffer listBuffer;
  const char* names = nullptr;
  const ssize_t n = readSized(list, listBuffer, &names, true);
  if (n < 0) {
    const int err = errno;
    // The file system keeps no extended attributes: no entry of it has any.
    if (err == ENOTSUP) {
      memo->devices.push_back(device);
      return {};
    }
    return {"listxattr", err};
  }
  if (n == 0) return {};
  ReadBuffer valueBuffer;
  for (const char* name = names; name < names + n; name += std::strlen(name) + 1) {
    const std::string_view kept(name);
    if (!keptXattr(kept)) continue;
    const char* value = nullptr;
    const ssize_t size =
        readSized([&](char* buffer, std::size_t capacity) { return get(name, buffer, capacity); },
                  valueBuffer, &value, true);
    if (size < 0) {
      const int err = errno;
      if (err == ENODATA) continue;  // removed since the list was read
      return {"getxattr", err};
    }
    attributes->xattrs.push_back(
        Xattr{std::string(kept), std::string(value, static_cast<std::size_t>(size))});
  }
  std::sort(attributes->xattrs.begin(), attributes->xattrs.end(),
            [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
  return {};
}

}  // namespace

const char* entryTypeName(EntryType type) {
  switch (type) {
    case EntryType::kFile:
      return "file";
    case EntryType::kDirectory:
      return "directory";
    case EntryType::kSymlink:
      return "symlink";
    case EntryType::kBlockDevice:
      return "block-device";
    case EntryType::kCharDevice:
      return "char-device";
    case EntryType::kFifo:
      return "fifo";
    case EntryType::kSocket:
      return "socket";
  }
  return "unknown";
}

EntryType entryTypeOfMode(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryType::kDirectory;
    case S_IFLNK:
      return EntryType::kSymlink;
    case S_IFBLK:
      return EntryType::kBlockDevice;
    case S_IFCHR:
      return EntryType::kCharDevice;
    case S_IFIFO:
      return EntryType::kFifo;
    case S_IFSOCK:
      return EntryType::kSocket;
    default:  // S_IFREG, and bits that name no type
      return EntryType::kFile;
  }
}

AttributeFailure readOpenAttributes(int fd, EntryAttributes* attributes, XattrMemo* memo) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0) return {"statx", errno};
  copyStatx(st, attributes);
  attributes->target.clear();
  return readXattrs([fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); },
                    [fd](const char* name, char* buffer, std::size_t size) {
                      return ::fgetxattr(fd, name, buffer, size);
                    },
                    deviceOf(st), attributes, memo);
}

AttributeFailure readEntryAttributes(int dirfd, const char* name, EntryAttributes* attributes,
                                     XattrMemo* memo) {
  struct statx st {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &st) != 0) {
    return {"statx", errno};
  }
  copyStatx(st, attributes);
  attributes->target.clear();
  if (attributes->type == EntryType::kSymlink) {
    ReadBuffer buffer;
    const char* text = nullptr;
    const ssize_t n = readSized(
        [&](char* into, std::size_t size) { return ::readlinkat(dirfd, name, into, size); }, buffer,
        &text, false);
    if (n < 0) return {"readlink", errno};
    attributes->target.assign(text, static_cast<std::size_t>(n));
  }
  // The magic link resolves to the directory the walk holds; the name is
  // then looked up in it, and the l- calls do not follow it.
  const std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  return readXattrs(
      [&path](char* buffer, std::size_t size) { return ::llistxattr(path.c_str(), buffer, size); },
      [&path](const char* xattr, char* buffer, std::size_t size) {
        return ::lgetxattr(path.c_str(), xattr, buffer, size);
      },
      deviceOf(st), attributes, memo);
}

}  // namespace integrity
