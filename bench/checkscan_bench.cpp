// SPDX-License-Identifier: Apache-2.0

// The scan of korvanectl's check without its store, for bench/checkscan:
// walks and digests a tree in PARACOUNT workers, in one of two ways, and
// prints the seconds that took (the process's start and end left out), the
// entries and files found, their bytes and the problems met:
//   scan   parallelFileCheck with a collector and no output, as korvanectl's
//          check scans today: the walk and the MD5 of every file
//   check  scanEntries: every entry's attributes, each file's MD5 and SHA-256
//   list   check, then a line "MD5 SHA-256 PATH" for every file, to verify
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scan/checkscan.hpp"
#include "scan/parallel.hpp"

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (mode != "scan" && mode != "check" && mode != "list") {
    std::fprintf(stderr, "usage: checkscan_bench scan|check|list ROOT PARACOUNT\n");
    return 2;
  }
  const std::string root = argv[2];
  const std::int64_t paraCount = std::atoll(argv[3]);
  integrity::ScanTrouble trouble;
  std::size_t entries = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<integrity::ScannedEntry> scanned;
  if (mode == "scan") {
    integrity::SafeFileMap map;
    integrity::parallelFileCheck(map, paraCount, root, false, &trouble);
    entries = files = map.v.size();
  } else {
    integrity::scanEntries(paraCount, root, {}, &trouble, &scanned);
    entries = scanned.size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const integrity::ScannedEntry& entry : scanned) {
    if (entry.attributes.type != integrity::EntryType::kFile) continue;
    ++files;
    bytes += entry.attributes.size;
  }
  std::printf("%.6f %zu %zu %llu %zu\n", seconds, entries, files,
              static_cast<unsigned long long>(bytes), integrity::scanProblems(trouble).size());
  if (mode == "list") {
    for (const integrity::ScannedEntry& entry : scanned) {
      if (entry.attributes.type != integrity::EntryType::kFile) continue;
      std::printf(
          "%s %s %s\n", entry.md5.c_str(),
          entry.attributes.hasSha256 ? hex(entry.attributes.sha256.data(), 32).c_str() : "-",
          entry.path.c_str());
    }
  }
  return 0;
}
