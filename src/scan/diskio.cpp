// SPDX-License-Identifier: Apache-2.0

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

// The claims wake read-ahead threads that wait for them once every this many
// files: a read-ahead thread waits a little longer than it must, and the
// workers do not make a system call for every claim.
constexpr std::size_t kClaimsPerTick = 64;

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
  UniqueFd fd = openForDigest(file, io.root, &dir);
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
      if (io.beforeGoingWarm != nullptr) io.beforeGoingWarm(io);
      // Only from cold: a stop that came meanwhile stands.
      ReadAheadState cold = ReadAheadState::kCold;
      io.readAheadState.compare_exchange_strong(cold, ReadAheadState::kWarm);
    }
    return;
  }
  io.cachedInARow.store(0, std::memory_order_relaxed);
}

// Waits until file i is less than kFilesAhead ahead of the workers' claims;
// false once the read-ahead is stopped.
bool awaitClaims(DiskIo& io, std::size_t i) {
  for (;;) {
    // The tick is read first: a claim or a stop after this read changes it,
    // and the wait below returns at once.
    const std::uint32_t tick = io.claimTick.load();
    if (io.readAheadState.load() == ReadAheadState::kStopping) return false;
    if (i < io.claimed.load() + kFilesAhead) return true;
    io.claimTick.wait(tick);
  }
}

// A descriptor of dir, below root, kept in parent under the key path, or -1
// when dir cannot be opened.
int openParentDir(ParentDir& parent, const ScanRoot& root, std::string_view path,
                  std::string_view dir) {
  if (parent.fd && parent.path == path) return parent.fd.get();
  parent.fd.reset();  // first: with descriptors short, it is the one to reuse
  parent.path.assign(path);
  parent.fd = openBeneath(root.fd.get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return parent.fd.get();
}

}  // namespace

ScanRoot openScanRoot(const std::string& dir, std::size_t prefix) {
  ScanRoot root;
  root.fd = openLongPath(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  root.error = root.fd ? 0 : errno;
  root.prefix = prefix;
  return root;
}

UniqueFd openForDigest(const std::string& file, const ScanRoot& root, ParentDir* parent) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  if (!root.fd || file.size() <= root.prefix) {
    errno = root.fd ? ENOENT : (root.error != 0 ? root.error : EBADF);
    return UniqueFd();
  }
  const std::string_view below = std::string_view(file).substr(root.prefix);
  int dirfd = -1;
  std::size_t name = root.prefix;  // where the file's own name begins in file
  if (parent != nullptr) {
    const std::size_t slash = below.rfind('/');
    if (slash == std::string_view::npos) {
      dirfd = root.fd.get();
    } else {
      name += slash + 1;
      dirfd = openParentDir(*parent, root, std::string_view(file).substr(0, name - 1),
                            below.substr(0, slash));
    }
  }
  if (dirfd < 0) {
    UniqueFd fd = openBeneath(root.fd.get(), below, kFlags | O_NOATIME);
    if (!fd && errno == EPERM) fd = openBeneath(root.fd.get(), below, kFlags);
    return fd;
  }
  // One name: O_NOFOLLOW is all it takes to follow no link.
  UniqueFd fd(::openat(dirfd, file.c_str() + name, kFlags | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::openat(dirfd, file.c_str() + name, kFlags));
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

std::optional<std::size_t> claimFile(DiskIo& io) {
  const std::size_t i = io.claimed.fetch_add(1);
  if (i % kClaimsPerTick == kClaimsPerTick - 1) {
    io.claimTick.fetch_add(1);
    io.claimTick.notify_all();
  }
  if (i >= io.files.size()) return std::nullopt;
  return i;
}

void noteDiskRead(DiskIo& io) {
  io.cachedInARow.store(0, std::memory_order_relaxed);
  ReadAheadState warm = ReadAheadState::kWarm;
  if (io.readAheadState.load(std::memory_order_relaxed) == warm &&
      io.readAheadState.compare_exchange_strong(warm, ReadAheadState::kCold)) {
    io.readAheadState.notify_all();
  }
}

void readAhead(DiskIo& io) {
  ParentDir dir;
  for (;;) {
    io.readAheadState.wait(ReadAheadState::kWarm);
    if (io.readAheadState.load() == ReadAheadState::kStopping) return;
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
    if (!awaitClaims(io, i)) return;
    startFile(io, io.files[i], dir);
  }
}

void stopReadAhead(DiskIo& io) {
  io.readAheadState.store(ReadAheadState::kStopping);
  io.readAheadState.notify_all();
  io.claimTick.fetch_add(1);
  io.claimTick.notify_all();
}

}  // namespace integrity
