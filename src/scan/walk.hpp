// The file list: every regular file under a directory, depth first.
#pragma once

#include <string>
#include <vector>

#include "scan/diskio.hpp"
#include "scan/trouble.hpp"

namespace integrity {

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
void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList, ScanRoot& root,
               ScanTrouble* trouble = nullptr);

}  // namespace integrity
