#include "scan/longpath.hpp"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <string_view>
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

}  // namespace

UniqueFd openLongPath(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return UniqueFd(::open(path.c_str(), flags));
  std::string_view rest = path;
  std::string piece;
  UniqueFd dir;  // none: the working directory
  auto dirfd = [&dir] { return dir ? dir.get() : AT_FDCWD; };
  while (rest.size() >= PATH_MAX) {
    if (!splitPiece(rest, piece)) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    UniqueFd next(::openat(dirfd(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return next;
    dir = std::move(next);
  }
  piece.assign(rest);
  return UniqueFd(::openat(dirfd(), piece.c_str(), flags));
}

}  // namespace integrity
