// SPDX-License-Identifier: Apache-2.0

// The digest phase of scan: walk, digest in parallel workers, print.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scan/diskio.hpp"
#include "scan/trouble.hpp"

namespace integrity {

// File path -> digest text, one entry per file digested, in walk order.
// The walk never yields a path twice, so the paths are unique keys; a list
// of entries serves as the map without hashing a million paths. Filled by
// parallelFileCheck and then read by saveToDB; `mux` guards `v`.
struct SafeFileMap {
  std::vector<std::pair<std::string, std::string>> v;
  std::mutex mux;
};

// Walks path, digests every file found in up to paraCount workers (at least
// 1), stores each digest in fileMap and prints "digest path" lines in walk
// order followed by the two counts; with print false it prints nothing.
//
// With trouble, what cannot be read is recorded there instead of logged with
// korvane's lines: the root, the directories below it that cannot be listed
// and the files that cannot be opened or read in full. Such a file is left
// out of fileMap (and of the printed lines), since no digest of it would be
// that of its content. Once this returns, scanProblems(*trouble) is the same
// whatever the number and timing of the workers. Without it, every such
// trouble is logged and the file gets a digest, exactly as korvane has it.
void parallelFileCheck(SafeFileMap& fileMap, std::int64_t paraCount, const std::string& path,
                       bool print = true, ScanTrouble* trouble = nullptr);

// Called from a worker with a file's index in io.files and its digest text
// (empty for a file recorded in io.trouble).
using FileDigestDone = std::function<void(std::size_t, std::string&&)>;

// The digest phase of a scan whose walk has filled io.root and io.files (and
// its caller io.trouble and io.extras): digests every file in up to
// paraCount workers (at least 1) with read-ahead threads, all sized to the
// descriptors the process may still open, and calls done for each file,
// from whichever worker digested it. Returns once every file is done.
void digestFiles(DiskIo& io, std::int64_t paraCount, const FileDigestDone& done);

}  // namespace integrity
