// Opening paths longer than the kernel's PATH_MAX. A file that a monitor
// cannot reach is a place to hide, so the walk and the digest reach every
// depth a file system allows.
#pragma once

#include <string>

#include "unique_fd.hpp"

namespace integrity {

// open(2) of path with flags, also for a path of PATH_MAX bytes or more: the
// longest prefix that fits is opened as a directory, and the rest is walked
// down with openat(2) in pieces that fit, each intermediate descriptor closed
// as soon as the next one is open. On failure holds none, with errno set by
// the step that failed, which is the error open(2) gives for a short path.
UniqueFd openLongPath(const std::string& path, int flags);

}  // namespace integrity
