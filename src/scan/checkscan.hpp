// SPDX-License-Identifier: Apache-2.0

// The scan of korvanectl's check: every entry of a tree with its attributes,
// and each regular file's MD5 and SHA-256 from one read of its content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/attributes.hpp"
#include "scan/trouble.hpp"
#include "scan/walk.hpp"

namespace integrity {

// Walks path as parallelFileCheck does with a collector (the root opened as
// given, no link below it followed, mounts of kernel file systems left out
// with a log line) and appends to *entries every entry: the root itself
// first (its path as given), then each entry below it in walk order (names
// in byte order, a directory's entries right after it), each with its
// attributes; a regular file with its MD5 text, exactly as korvane's scan
// gives it, and its SHA-256 (hasSha256), from one read through the
// descriptor its attributes come from. excluded is asked of every entry
// below the root (an empty function excludes nothing); an excluded entry,
// and for a directory its whole subtree, is never opened or listed.
//
// What cannot be read, the root, a directory, a file's content or any
// entry's attributes, is recorded in *trouble as parallelFileCheck records
// it (a failed attribute read with its step: "statx", "readlink",
// "listxattr" or "getxattr") and left out, a directory with its subtree.
// A null trouble logs each problem as one line instead. Digests in up to
// paraCount workers (at least 1); the entries do not depend on their
// number. The list is grown once, to its final size.
void scanEntries(std::int64_t paraCount, const std::string& path, const ExcludeFunction& excluded,
                 ScanTrouble* trouble, std::vector<ScannedEntry>* entries);

}  // namespace integrity
