// SPDX-License-Identifier: Apache-2.0

// Opening paths of any length, and paths below a directory without following
// a symbolic link. A file that a monitor cannot reach is a place to hide, so
// the walk and the digest reach every depth a file system allows; and a
// directory that becomes a link while it is scanned must not lead the scan
// out of the tree.
#pragma once

#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace integrity {

// open(2) of path with flags, also for a path of PATH_MAX bytes or more: the
// longest prefix that fits is opened as a directory, and the rest is walked
// down with openat(2) in pieces that fit, each intermediate descriptor closed
// as soon as the next one is open. On failure holds none, with errno set by
// the step that failed, which is the error open(2) gives for a short path.
// Links are followed as open(2) follows them.
UniqueFd openLongPath(const std::string& path, int flags);

// openat(2) of path, relative to the directory dir, with flags, following no
// symbolic link in any component, the last included: a component that is a
// link fails with ELOOP ("too many levels of symbolic links"). path is names
// joined by "/", without "." or "..", of any length. Uses openat2(2) with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel offers it, else
// opens one component at a time with O_NOFOLLOW. On failure holds none, with
// errno set.
UniqueFd openBeneath(int dir, std::string_view path, int flags);

// For tests: false makes openBeneath open one component at a time, as on a
// kernel without openat2(2); true lets it use openat2 again where it works.
void allowOpenat2(bool allowed);

}  // namespace integrity
