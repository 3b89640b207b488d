// The file list: every regular file under a directory, depth first.
#pragma once

#include <string>
#include <vector>

namespace integrity {

// Appends dir + "/" + name for every regular file below dir, entries sorted by
// name in byte order and each subdirectory's files at the place of its name.
// Symbolic links below dir are not followed. A directory that cannot be listed
// logs one line and contributes nothing. Depth is bounded by memory only.
void walkFiles(const std::string& dir, std::vector<std::string>& allFilesList);

}  // namespace integrity
