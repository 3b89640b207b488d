#include "scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "console.hpp"
#include "scan/diskio.hpp"
#include "scan/longpath.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

enum class Kind { kDirectory, kRegular, kOther };

struct Entry {
  std::string name;
  Kind kind;
  std::uint64_t size = 0;  // of a regular file, looked up only for the progress line
};

Kind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISLNK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISBLK(mode) || S_ISCHR(mode)) {
    return Kind::kOther;
  }
  return Kind::kRegular;
}

// Kind from readdir's d_type; nullopt when the file system does not say.
std::optional<Kind> kindOfDirent(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return Kind::kDirectory;
    case DT_REG:
      return Kind::kRegular;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return Kind::kOther;
  }
}

// Spelled out: decltype(&closedir) would carry its nonnull attribute along.
using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// Lists dir into entries, sorted by name in byte order. On failure logs one
// line, leaves entries empty and returns false. The directory is closed before
// this returns, so the walk holds one directory open at a time.
//
// Types come from readdir where the file system reports them, which saves an
// lstat per entry. One entry is still looked up with fstatat, so that a
// directory that may be read but not searched fails as a whole, exactly as if
// every entry had been looked up.
bool listDirectory(const std::string& dir, std::vector<Entry>& entries) {
  entries.clear();
  // O_NONBLOCK: a root that names a FIFO must not hang the walk.
  UniqueFd fd = openLongPath(dir, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (!fd) {
    // The walk holds no other descriptor it could give up for this one: a
    // subtree left out for want of descriptors fails the run.
    const int err = errno;
    if (isDescriptorShortage(err)) {
      logFailure(stepError("open", dir, err));
    } else {
      logLine(stepError("open", dir, err));
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    logLine("readdirent: not a directory");
    return false;
  }
  DirPtr handle(::fdopendir(fd.get()), ::closedir);
  if (!handle) {
    logLine(stepError("open", dir, errno));
    return false;
  }
  fd.release();  // the directory stream closes it now
  bool searchable = false;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(handle.get());
    if (d == nullptr) {
      if (errno != 0) {
        logLine("readdirent: " + errnoText(errno));
        entries.clear();
        return false;
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    std::optional<Kind> kind = kindOfDirent(d->d_type);
    if (!kind || !searchable) {
      struct stat entry {};
      if (::fstatat(::dirfd(handle.get()), d->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished while listing
        logLine(stepError("lstat", dir + "/" + std::string(name), errno));
        entries.clear();
        return false;
      }
      searchable = true;
      kind = kindOfMode(entry.st_mode);
    }
    std::uint64_t size = 0;
    if (*kind == Kind::kRegular && progressShown()) {
      struct stat entry {};
      if (::fstatat(::dirfd(handle.get()), d->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        size = static_cast<std::uint64_t>(entry.st_size);
      }
    }
    entries.push_back(Entry{std::string(name), *kind, size});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

struct Frame {
  std::string dir;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

}  // namespace

void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList) {
  // An explicit stack instead of recursion: the depth of a tree is bounded by
  // the file system, not by the size of our call stack.
  std::vector<Frame> stack;
  Frame root{dir, {}, 0};
  if (!listDirectory(dir, root.entries)) return;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = top.entries[top.next++];
    std::string path = top.dir + "/" + entry.name;
    if (entry.kind == Kind::kRegular) {
      progressFound(entry.size);
      allFilesList.push_back(std::move(path));
    } else if (entry.kind == Kind::kDirectory) {
      Frame child{std::move(path), {}, 0};
      if (listDirectory(child.dir, child.entries)) stack.push_back(std::move(child));
    }
  }
}

}  // namespace integrity
