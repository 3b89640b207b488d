#include "scan/diskio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "scan/longpath.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// The read-ahead threads run at most this many files ahead of the workers'
// claims, and only start files of up to kSmallFile: the page cache they fill
// ahead stays below 64 MiB however many workers there are. Small files need
// many reads in flight to keep a disk busy: on a tree of 4 KiB files, 1024
// files ahead scanned 10-20% faster than 256.
//
// Larger files are left to the kernel's own read-ahead, which follows each
// worker's sequential reads in large folios. Asking for them ahead, with
// readahead(2) or with reads that may not wait, fills the page cache with
// single pages instead, and a later warm scan of those files took half as
// long again.
constexpr std::size_t kFilesAhead = 1024;
constexpr off_t kSmallFile = off_t{64} << 10;

// This many files in a row found in the page cache put the read-ahead
// threads back to sleep.
constexpr std::size_t kCachedToSleep = 256;

// Waiting for a descriptor that no other worker can free: about a second in
// all (1 + 2 + ... + 512 ms), or one try once a wait like it has failed.
constexpr int kAloneAttempts = 10;

using std::chrono::milliseconds;

// Open descriptors, from /proc where it is mounted, else by asking for each
// number below the limit (at most the first 4096).
std::size_t descriptorsOpen(std::size_t limit) {
  if (std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/fd"), ::closedir); d) {
    std::size_t count = 0;
    while (dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] != '.') ++count;
    }
    return count > 0 ? count - 1 : 0;  // less the one that lists them
  }
  std::size_t count = 0;
  const int probe = static_cast<int>(std::min<std::size_t>(limit, 4096));
  for (int fd = 0; fd < probe; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// Starts the reading of a small file into the page cache. A read of one byte
// that may not wait tells whether it is there; where it is not, that read
// has started the kernel's read-ahead of the whole file.
void startFile(DiskIo& io, const std::string& file, ParentDir& dir) {
  UniqueFd fd = openForDigest(file, &dir);
  if (!fd) return;
  struct stat st {};
  // Only regular files: a byte read from a FIFO would be taken from its reader.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size > kSmallFile) {
    return;
  }
  char byte;
  iovec piece{&byte, 1};
  const ssize_t n = ::preadv2(fd.get(), &piece, 1, 0, RWF_NOWAIT);
  if (n == 1) {
    if (io.cachedInARow.fetch_add(1, std::memory_order_relaxed) + 1 >= kCachedToSleep) {
      io.cold.store(false, std::memory_order_relaxed);
    }
    return;
  }
  io.cachedInARow.store(0, std::memory_order_relaxed);
}

// A descriptor of dir, kept in parent, or -1 when dir cannot be opened.
int openParentDir(ParentDir& parent, std::string_view dir) {
  if (parent.fd && parent.path == dir) return parent.fd.get();
  parent.fd.reset();  // first: with descriptors short, it is the one to reuse
  parent.path.assign(dir);
  parent.fd = openLongPath(parent.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return parent.fd.get();
}

}  // namespace

UniqueFd openForDigest(const std::string& file, ParentDir* parent) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int dirfd = AT_FDCWD;
  const char* name = file.c_str();
  std::size_t slash = file.rfind('/');
  if (parent != nullptr && slash != std::string::npos && slash > 0 && slash + 1 < file.size()) {
    int fd = openParentDir(*parent, std::string_view(file).substr(0, slash));
    if (fd >= 0) {
      dirfd = fd;
      name = file.c_str() + slash + 1;
    }
  }
  if (dirfd == AT_FDCWD) {
    UniqueFd fd = openLongPath(file, kFlags | O_NOATIME);
    if (!fd && errno == EPERM) fd = openLongPath(file, kFlags);
    return fd;
  }
  UniqueFd fd(::openat(dirfd, name, kFlags | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::openat(dirfd, name, kFlags));
  return fd;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptorsFree() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // No system lets a process open more than about a million.
  const std::size_t soft =
      static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 24));
  const std::size_t open = descriptorsOpen(soft);
  return soft > open ? soft - open : 0;
}

bool isDescriptorShortage(int err) { return err == EMFILE || err == ENFILE; }

bool awaitDescriptor(DiskIo& io, DescriptorRetry& retry) {
  if (!retry.counted) {
    io.waiting.fetch_add(1);
    retry.counted = true;
  }
  // Every worker counts itself among those waiting.
  const bool others = io.workers.load() > io.waiting.load();
  int pause;
  if (others) {
    pause = 1 << std::min(retry.attempts, 4);  // up to 16 ms: a freed descriptor is soon taken
  } else {
    const int attempts = io.gaveUp.load() ? 1 : kAloneAttempts;
    if (retry.alone >= attempts) {
      io.gaveUp.store(true);
      return false;
    }
    pause = 1 << retry.alone;
    ++retry.alone;
  }
  ++retry.attempts;
  std::this_thread::sleep_for(milliseconds(pause));
  return true;
}

void endDescriptorWait(DiskIo& io, DescriptorRetry& retry, bool opened) {
  if (retry.counted) io.waiting.fetch_sub(1);
  retry = DescriptorRetry{};
  if (opened) io.gaveUp.store(false);
}

void noteDiskRead(DiskIo& io) {
  io.cachedInARow.store(0, std::memory_order_relaxed);
  if (!io.cold.load(std::memory_order_relaxed)) {
    io.cold.store(true);
    io.cold.notify_all();
  }
}

void readAhead(DiskIo& io) {
  ParentDir dir;
  for (;;) {
    io.cold.wait(false);
    if (io.stop.load()) return;
    std::size_t i = io.nextAhead.fetch_add(1);
    if (i >= io.files.size()) return;
    const std::size_t claimed = io.claimed.load(std::memory_order_relaxed);
    if (i < claimed) {
      // The workers are past it: catch up with them rather than step there.
      std::size_t next = i + 1;
      while (next < claimed && !io.nextAhead.compare_exchange_weak(next, claimed)) {
      }
      continue;
    }
    // Far enough ahead: wait for the workers, briefly at first, since they
    // take small files from the page cache in microseconds.
    for (int pause = 100; i >= io.claimed.load(std::memory_order_relaxed) + kFilesAhead;
         pause = std::min(pause * 2, 3200)) {
      if (io.stop.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
    startFile(io, io.files[i], dir);
  }
}

void stopReadAhead(DiskIo& io) {
  io.stop.store(true);
  io.cold.store(true);  // wakes those that sleep
  io.cold.notify_all();
}

}  // namespace integrity
