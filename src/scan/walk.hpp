// SPDX-License-Identifier: Apache-2.0

// The file list: every regular file under a directory, depth first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/attributes.hpp"
#include "scan/diskio.hpp"
#include "scan/trouble.hpp"

namespace integrity {

// Called with each entry's walk path and type; true leaves the entry out, and
// for a directory its whole subtree, unlisted.
using ExcludeFunction = std::function<bool(std::string_view walkPath, EntryType type)>;

// What the walk of korvanectl's check keeps besides the file list: the
// entries that are no regular files, with their attributes, and where the
// files fall among them.
struct WalkedEntries {
  // Asked of every entry below the root (never of the root); none: nothing
  // is left out.
  const ExcludeFunction* excluded = nullptr;
  // The root, then the directories, symlinks, devices, FIFOs and sockets
  // below it in walk order, each with its path and attributes (no md5).
  std::vector<ScannedEntry> others;
  // For each of others, how many files of the file list come before it in
  // walk order.
  std::vector<std::size_t> filesBefore;
};

// Appends dir + "/" + name for every regular file below dir, entries sorted by
// name in byte order and each subdirectory's files at the place of its name.
// Symbolic links below dir are not followed, in any component of a path, also
// not when a directory turns into one during the walk. A directory that
// cannot be listed logs one line and contributes nothing; so does the mount
// of a kernel file system below dir, over a directory or over a file ("skip
// PATH: kernel file system proc"), known by its type. Depth is bounded by
// memory only.
void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList);

// walkFiles that also leaves the root open in *root, for the digests of the
// files found, which are then opened below the same directory. With trouble,
// a root or directory that cannot be listed is recorded there (kRoot or
// kDirectory, with the directory's path) instead of logged; the skipped
// mounts of kernel file systems are still logged, and are no trouble.
//
// With walked (which needs trouble), the walk also fills walked's lists.
// An excluded entry is neither listed nor opened nor looked up again (only
// the first entry of a directory, and those whose type readdir does not
// give, are looked up before the question), and is in neither list. The
// attributes of a directory come from the descriptor it is listed through,
// those of other entries from statx on their name in the listed directory.
// An entry whose attributes cannot be read is recorded in trouble (kFile,
// or kRoot or kDirectory, with the failed step) and left out; a directory
// is then not listed. So is an entry that is no longer of the type the
// listing saw (EAGAIN), and one that is gone by then is left out unrecorded.
void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList, ScanRoot& root,
               ScanTrouble* trouble = nullptr, WalkedEntries* walked = nullptr);

}  // namespace integrity
