// The digest phase of scan: walk, digest in parallel workers, print.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
void parallelFileCheck(SafeFileMap& fileMap, std::int64_t paraCount, const std::string& path,
                       bool print = true);

}  // namespace integrity
