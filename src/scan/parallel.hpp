// The digest phase of scan: walk, digest in parallel workers, print.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace integrity {

// File path -> digest text, shared by the digest workers and then by
// saveToDB. `mux` guards every read and write of `v`.
struct SafeFileMap {
  std::unordered_map<std::string, std::string> v;
  std::mutex mux;
};

// Walks path, digests every file found in up to paraCount workers (at least
// 1), stores each digest in fileMap and prints "digest path" lines in walk
// order followed by the two counts.
void parallelFileCheck(SafeFileMap& fileMap, std::int64_t paraCount, const std::string& path);

}  // namespace integrity
