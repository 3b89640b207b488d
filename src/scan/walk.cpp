// SPDX-License-Identifier: Apache-2.0

#include "scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "console.hpp"
#include "scan/diskio.hpp"
#include "scan/longpath.hpp"
#include "scan/trouble.hpp"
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

// Kernel file systems: they hold the kernel's state rather than files, some
// of their files never end (/proc/PID/pagemap) or block on read (/proc/kmsg,
// tracefs's trace_pipe), and their content changes from one scan to the
// next. Known by the type that fstatfs gives, never by where they are
// mounted. Real file systems, tmpfs and ramfs among them, are not here.
struct KernelFileSystem {
  unsigned long type;
  const char* name;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {0x9fa0, "proc"},           {0x62656572, "sysfs"},
    {0x27e0eb, "cgroup"},       {0x63677270, "cgroup2"},
    {0x64626720, "debugfs"},    {0x74726163, "tracefs"},
    {0x73636673, "securityfs"}, {0xcafe4a11, "bpf"},
    {0x6165676c, "pstore"},     {0x62656570, "configfs"},
    {0xde5e81e4, "efivarfs"},   {0x1cd1, "devpts"},
    {0x19800202, "mqueue"},     {0x958458f6, "hugetlbfs"},
    {0x65735543, "fusectl"},    {0x42494e4d, "binfmt_misc"},
    {0xf97cff8c, "selinuxfs"},  {0x43415d53, "smackfs"},
    {0x5a3c69f0, "apparmorfs"}, {0x6e736673, "nsfs"},
    {0x7655821, "resctrl"},     {0x6c6f6f70, "binder"},
    {0x9fa2, "usbfs"},          {0x9fa1, "openpromfs"},
    {0xabba1974, "xenfs"},      {0x67596969, "rpc_pipefs"},
    {0x6e667364, "nfsd"},
};

// The name of the kernel file system that fd lies on, or nullptr.
const char* kernelFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  for (const KernelFileSystem& k : kKernelFileSystems) {
    if (k.type == type) return k.name;
  }
  return nullptr;
}

// The mount points strictly below a scan's root, as the walk writes their
// paths (dir + "/" + the path below the root), and the directories that hold
// them, so that only the files of those directories are looked up.
struct MountPoints {
  std::unordered_set<std::string> points;
  std::unordered_set<std::string> parents;
};

// The mount points below the directory rootFd, named dir, from this
// process's /proc/self/mountinfo; none when /proc cannot be read. These are
// only the places to look at: whether one is a kernel file system is asked
// of the file itself.
MountPoints mountPointsBelow(int rootFd, const std::string& dir) {
  MountPoints found;
  char link[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(rootFd);
  const ssize_t length = ::readlink(self.c_str(), link, sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link || link[0] != '/') {
    return found;
  }
  std::string rootPath(link, static_cast<std::size_t>(length));
  if (rootPath.back() != '/') rootPath.push_back('/');

  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...": the fifth field, with
    // space, tab, line feed and backslash written as \ooo.
    std::size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::string_view escaped =
        std::string_view(line).substr(start, line.find(' ', start) - start);
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' &&
          escaped[i + 1] <= '3') {
        point.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                          (escaped[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(escaped[i]);
      }
    }
    if (point.size() > rootPath.size() && point.starts_with(rootPath)) {
      std::string path = dir + "/" + point.substr(rootPath.size());
      found.parents.insert(path.substr(0, path.rfind('/')));
      found.points.insert(std::move(path));
    }
  }
  return found;
}

// Whether the regular entry at path, below root, is the mount of a kernel
// file system over a file (a bind mount of /proc/... or /sys/...): logged and
// left out like such a directory.
bool isKernelFileMount(const ScanRoot& root, const std::string& path) {
  UniqueFd fd = openBeneath(root.fd.get(), std::string_view(path).substr(root.prefix),
                            O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return false;
  const char* kernel = kernelFileSystem(fd.get());
  if (kernel == nullptr) return false;
  logLine("skip " + path + ": kernel file system " + kernel);
  return true;
}

// Spelled out: decltype(&closedir) would carry its nonnull attribute along.
using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// O_NONBLOCK: a root that names a FIFO must not hang the walk.
constexpr int kDirectoryFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Where the walk's trouble goes: korvane's log lines, or with a collector
// into it, as a problem of the given kind (the root or a directory below it).
struct TroubleSink {
  ScanTrouble* trouble = nullptr;
  ScanTroubleKind kind = ScanTroubleKind::kDirectory;

  // Records the problem and returns true, or returns false when korvane's
  // line is to be logged instead.
  bool record(const std::string& dir, std::string_view step, int err) const {
    if (trouble == nullptr) return false;
    addScanProblem(*trouble, kind, dir, step, err);
    return true;
  }
};

// Logs a directory that cannot be opened. The walk holds no descriptor it
// could give up for this one: a subtree left out for want of descriptors
// fails the run. With a collector, that is recorded instead, and the run
// does not fail for it: the collector's owner reports it.
void logOpenFailure(const std::string& dir, int err, const TroubleSink& sink) {
  if (sink.record(dir, "open", err)) return;
  if (isDescriptorShortage(err)) {
    logFailure(stepError("open", dir, err));
  } else {
    logLine(stepError("open", dir, err));
  }
}

// What a check's walk carries along (walkFiles with WalkedEntries).
struct CheckWalk {
  WalkedEntries* walked;
  ScanTrouble* trouble;
  XattrMemo memo;
  std::string path;  // reused to build the paths the exclude function is asked about
};

// Whether check leaves out the entry name of dir, of type mode & S_IFMT.
bool isExcluded(CheckWalk& check, const std::string& dir, std::string_view name, mode_t mode) {
  if (check.walked->excluded == nullptr || !*check.walked->excluded) return false;
  check.path.assign(dir);
  check.path.push_back('/');
  check.path.append(name);
  return (*check.walked->excluded)(check.path, entryTypeOfMode(mode));
}

// Reads, through the listed directory dirfd, the attributes of the entries
// that are neither regular files nor directories into details, one for each
// in order; those that fail (recorded in check.trouble), are gone or are no
// longer of the type listed drop out of entries.
void readOtherAttributes(CheckWalk& check, int dirfd, const std::string& dir,
                         std::vector<Entry>& entries, std::vector<EntryAttributes>& details) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    if (entry.kind == Kind::kOther) {
      EntryAttributes attributes;
      AttributeFailure failure =
          readEntryAttributes(dirfd, entry.name.c_str(), &attributes, &check.memo);
      if (failure.err == ENOENT && std::string_view(failure.step) == "statx") continue;
      if (failure.err == 0 &&
          (attributes.type == EntryType::kFile || attributes.type == EntryType::kDirectory)) {
        failure = {"statx", EAGAIN};
      }
      if (failure.err != 0) {
        addScanProblem(*check.trouble, ScanTroubleKind::kFile, dir + "/" + entry.name, failure.step,
                       failure.err);
        continue;
      }
      details.push_back(std::move(attributes));
    }
    if (kept != i) entries[kept] = std::move(entry);
    ++kept;
  }
  entries.resize(kept);
}

// Lists the directory fd, named dir, into entries, sorted by name in byte
// order. On failure logs one line (or records the directory in sink), leaves
// entries empty and returns false. With check, leaves out what it excludes
// and reads the attributes of the entries that are neither regular files nor
// directories into details (readOtherAttributes).
// The directory is closed before this returns, so the walk holds one
// directory open at a time besides the root.
//
// Types come from readdir where the file system reports them, which saves an
// lstat per entry. One entry is still looked up with fstatat, so that a
// directory that may be read but not searched fails as a whole, exactly as if
// every entry had been looked up.
bool listDirectory(UniqueFd fd, const std::string& dir, std::vector<Entry>& entries,
                   const TroubleSink& sink, CheckWalk* check = nullptr,
                   std::vector<EntryAttributes>* details = nullptr) {
  entries.clear();
  DirPtr handle(::fdopendir(fd.get()), ::closedir);
  if (!handle) {
    const int err = errno;
    if (!sink.record(dir, "open", err)) logLine(stepError("open", dir, err));
    return false;
  }
  fd.release();  // the directory stream closes it now
  bool searchable = false;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(handle.get());
    if (d == nullptr) {
      if (const int err = errno; err != 0) {
        if (!sink.record(dir, "readdir", err)) logLine("readdirent: " + errnoText(err));
        entries.clear();
        return false;
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    std::optional<Kind> kind = kindOfDirent(d->d_type);
    mode_t type = DTTOIF(d->d_type);  // the S_IFMT bits, as far as readdir tells
    if (!kind || !searchable) {
      struct stat entry {};
      if (::fstatat(::dirfd(handle.get()), d->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;  // vanished while listing
        // The directory is what cannot be listed: it is what gets recorded.
        if (!sink.record(dir, "lstat", err)) {
          logLine(stepError("lstat", dir + "/" + std::string(name), err));
        }
        entries.clear();
        return false;
      }
      searchable = true;
      kind = kindOfMode(entry.st_mode);
      type = entry.st_mode & S_IFMT;
    }
    if (check != nullptr && isExcluded(*check, dir, name, type)) continue;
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
  if (check != nullptr) readOtherAttributes(*check, ::dirfd(handle.get()), dir, entries, *details);
  return true;
}

struct Frame {
  std::string dir;
  dev_t device = 0;  // of dir: a child on another device is the root of a mount
  std::vector<Entry> entries;
  std::size_t next = 0;
  bool holdsMounts = false;  // some of its entries are mount points
  // A check's walk: the attributes of the entries that are neither regular
  // files nor directories, in order, and the next one to take.
  std::vector<EntryAttributes> details;
  std::size_t nextDetail = 0;
};

// Opens and lists the directory child.dir below root, whose parent lies on
// device parentDevice. Leaves out, with one log line, a directory that
// cannot be listed (recorded in trouble when there is one) and the mount of
// a kernel file system (always logged). With check, reads the directory's
// attributes from the descriptor it lists into *attributes first, and
// records in trouble and leaves out a directory whose attributes fail.
bool listBelow(const ScanRoot& root, dev_t parentDevice, Frame& child, ScanTrouble* trouble,
               CheckWalk* check, EntryAttributes* attributes) {
  const TroubleSink sink{trouble, ScanTroubleKind::kDirectory};
  UniqueFd fd =
      openBeneath(root.fd.get(), std::string_view(child.dir).substr(root.prefix), kDirectoryFlags);
  if (!fd) {
    logOpenFailure(child.dir, errno, sink);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!sink.record(child.dir, "open", ENOTDIR)) logLine("readdirent: not a directory");
    return false;
  }
  child.device = st.st_dev;
  if (st.st_dev != parentDevice) {
    if (const char* kernel = kernelFileSystem(fd.get())) {
      logLine("skip " + child.dir + ": kernel file system " + kernel);
      return false;
    }
  }
  if (check != nullptr) {
    if (const AttributeFailure failure = readOpenAttributes(fd.get(), attributes, &check->memo);
        failure.err != 0) {
      sink.record(child.dir, failure.step, failure.err);
      return false;
    }
  }
  return listDirectory(std::move(fd), child.dir, child.entries, sink, check, &child.details);
}

}  // namespace

void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList, ScanRoot& root,
               ScanTrouble* trouble, WalkedEntries* walked) {
  root = ScanRoot{};
  root.prefix = dir.size() + 1;
  const TroubleSink rootSink{trouble, ScanTroubleKind::kRoot};
  UniqueFd fd = openLongPath(dir, kDirectoryFlags);
  if (!fd) {
    root.error = errno;
    logOpenFailure(dir, root.error, rootSink);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    root.error = ENOTDIR;
    if (!rootSink.record(dir, "open", ENOTDIR)) logLine("readdirent: not a directory");
    return;
  }
  // The root's own descriptor, for what lies below it: the one that is
  // listed goes with its directory stream.
  root.fd.reset(::openat(fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd) {
    root.error = errno;
    logOpenFailure(dir, root.error, rootSink);
    return;
  }
  std::optional<CheckWalk> check;
  EntryAttributes attributes;  // of the directory being listed, in a check
  if (walked != nullptr) {
    check.emplace(CheckWalk{walked, trouble, {}, {}});
    if (const AttributeFailure failure = readOpenAttributes(fd.get(), &attributes, &check->memo);
        failure.err != 0) {
      rootSink.record(dir, failure.step, failure.err);
      return;
    }
  }
  CheckWalk* const checking = check ? &*check : nullptr;
  // An explicit stack instead of recursion: the depth of a tree is bounded by
  // the file system, not by the size of our call stack.
  std::vector<Frame> stack;
  const MountPoints mounts = mountPointsBelow(root.fd.get(), dir);
  Frame top{dir, st.st_dev, {}, 0, mounts.parents.count(dir) > 0, {}, 0};
  if (!listDirectory(std::move(fd), dir, top.entries, rootSink, checking, &top.details)) return;
  if (walked != nullptr) {
    walked->filesBefore.push_back(0);
    walked->others.push_back(ScannedEntry{dir, {}, std::move(attributes)});
  }
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Frame& parent = stack.back();
    if (parent.next == parent.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = parent.entries[parent.next++];
    // Built at its exact size: the list holds a million of these, and
    // appending would leave each with room to spare.
    std::string path;
    path.reserve(parent.dir.size() + 1 + entry.name.size());
    path.append(parent.dir).append(1, '/').append(entry.name);
    if (entry.kind == Kind::kRegular) {
      if (parent.holdsMounts && mounts.points.count(path) > 0 && isKernelFileMount(root, path)) {
        continue;
      }
      progressFound(entry.size);
      allFilesList.push_back(std::move(path));
    } else if (entry.kind == Kind::kDirectory) {
      const bool holdsMounts = !mounts.parents.empty() && mounts.parents.count(path) > 0;
      Frame child{std::move(path), 0, {}, 0, holdsMounts, {}, 0};
      if (!listBelow(root, parent.device, child, trouble, checking, &attributes)) continue;
      if (walked != nullptr) {
        walked->filesBefore.push_back(allFilesList.size());
        walked->others.push_back(ScannedEntry{child.dir, {}, std::move(attributes)});
      }
      stack.push_back(std::move(child));
    } else if (walked != nullptr) {
      walked->filesBefore.push_back(allFilesList.size());
      walked->others.push_back(
          ScannedEntry{std::move(path), {}, std::move(parent.details[parent.nextDetail++])});
    }
  }
}

void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList) {
  ScanRoot root;
  walkFiles(dir, allFilesList, root);
}

}  // namespace integrity
