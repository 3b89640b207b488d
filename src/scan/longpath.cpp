// SPDX-License-Identifier: Apache-2.0

#include "scan/longpath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

namespace integrity {
namespace {

// Splits off the longest leading piece of rest, ending before a "/", that
// openat accepts; rest keeps what follows, without its leading slashes.
// Returns false when no "/" falls within the limit (a single name that long
// is refused by the kernel anyway).
bool splitPiece(std::string_view& rest, std::string& piece) {
  std::size_t cut = rest.rfind('/', PATH_MAX - 1);
  if (cut == std::string_view::npos || cut == 0) return false;
  piece.assign(rest.substr(0, cut));
  rest.remove_prefix(cut);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return true;
}

// Opens path below dir (AT_FDCWD for the working directory) in pieces shorter
// than PATH_MAX: openPiece(dir, piece, flags) opens each, the intermediate
// ones as directories.
template <typename OpenPiece>
UniqueFd openInPieces(int dir, std::string_view path, int flags, OpenPiece openPiece) {
  std::string piece;
  UniqueFd held;  // the intermediate directory reached so far
  while (path.size() >= PATH_MAX) {
    if (!splitPiece(path, piece)) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    UniqueFd next = openPiece(held ? held.get() : dir, piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!next) return next;
    held = std::move(next);
  }
  piece.assign(path);
  return openPiece(held ? held.get() : dir, piece, flags);
}

// Whether openat2 may be used: unknown until the first call, then known for
// the rest of the run.
enum class Openat2 { kUnknown, kWorks, kMissing, kOff };
std::atomic<Openat2> openat2State{Openat2::kUnknown};

UniqueFd openat2Beneath(int dir, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how)));
}

// Whether openat2 works here. A kernel before 5.6 lacks it (ENOSYS); some
// container sandboxes refuse system calls they do not know with EPERM. Asked
// once, with an open of dir itself, which needs no permission.
bool openat2Works(int dir) {
  Openat2 state = openat2State.load(std::memory_order_relaxed);
  if (state != Openat2::kUnknown) return state == Openat2::kWorks;
  const int saved = errno;
  if (UniqueFd probe = openat2Beneath(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); probe) {
    state = Openat2::kWorks;
  } else if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
    state = Openat2::kMissing;
  }
  // Any other failure (a bad dir) says nothing about openat2: ask again next time.
  errno = saved;
  if (state == Openat2::kUnknown) return false;
  Openat2 unknown = Openat2::kUnknown;
  openat2State.compare_exchange_strong(unknown, state);
  return openat2State.load(std::memory_order_relaxed) == Openat2::kWorks;
}

// ELOOP for name below dir when it is a symbolic link, else err: what
// openat2 with RESOLVE_NO_SYMLINKS says where O_NOFOLLOW says ENOTDIR.
int linkError(int dir, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// openBeneath without openat2: each directory on the way is opened with
// O_NOFOLLOW and checked before the next name is looked up in it.
UniqueFd openByComponents(int dir, std::string_view path, int flags) {
  UniqueFd held;
  std::string name;
  for (;;) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    name.assign(path.substr(0, slash));
    if (name.empty()) name = ".";
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const int at = held ? held.get() : dir;
    if (path.empty()) {
      UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW));
      if (!fd && errno == ENOTDIR) errno = linkError(at, name, ENOTDIR);
      return fd;
    }
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing on it.
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return next;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return UniqueFd();
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return UniqueFd();
    }
    held = std::move(next);
  }
}

}  // namespace

UniqueFd openLongPath(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return UniqueFd(::open(path.c_str(), flags));
  return openInPieces(AT_FDCWD, path, flags, [](int dir, const std::string& piece, int how) {
    return UniqueFd(::openat(dir, piece.c_str(), how));
  });
}

UniqueFd openBeneath(int dir, std::string_view path, int flags) {
  if (!openat2Works(dir)) return openByComponents(dir, path, flags);
  return openInPieces(dir, path, flags, openat2Beneath);
}

void allowOpenat2(bool allowed) { openat2State.store(allowed ? Openat2::kUnknown : Openat2::kOff); }

}  // namespace integrity
