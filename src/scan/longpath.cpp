#include "scan/longpath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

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

}  // namespace

int openLongPath(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
  std::string_view rest = path;
  std::string piece;
  int dirfd = AT_FDCWD;
  while (rest.size() >= PATH_MAX) {
    if (!splitPiece(rest, piece)) {
      if (dirfd != AT_FDCWD) ::close(dirfd);
      errno = ENAMETOOLONG;
      return -1;
    }
    int next = ::openat(dirfd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    if (dirfd != AT_FDCWD) ::close(dirfd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dirfd = next;
  }
  piece.assign(rest);
  int fd = ::openat(dirfd, piece.c_str(), flags);
  int err = errno;
  if (dirfd != AT_FDCWD) ::close(dirfd);
  errno = err;
  return fd;
}

}  // namespace integrity
