// SPDX-License-Identifier: Apache-2.0
#include "ctl/replacefile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console.hpp"
#include "unique_fd.hpp"

namespace integrity {

// Builds the new contents in a temporary file and puts it at path with rename as the last step, so
// path is untouched on every earlier failure.
bool replaceFile(const std::string& path, std::string_view text, mode_t mode,
                 const std::string& notWritten) {
  const std::string pattern = path + ".XXXXXX";
  std::string temporary = pattern;
  // mkostemp makes the file 0600, so nobody reads it before it has its mode.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    // The log names the pattern, because a failed mkostemp leaves no dependable name in temporary.
    logLine(notWritten + stepError("create", pattern, errno));
    return false;
  }
  const auto fail = [&](const char* step, int err) {
    logLine(notWritten + stepError(step, temporary, err));
    ::unlink(temporary.c_str());
    return false;
  };
  for (std::string_view left = text; !left.empty();) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  // release gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return true;
}

}  // namespace integrity
