// SPDX-License-Identifier: Apache-2.0

// What a scan could not read, kept as data for a caller that reports it in
// its own words (korvanectl) instead of in korvane's log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// Where the scan could not go.
enum class ScanTroubleKind {
  kRoot,       // the root cannot be opened, is not a directory or cannot be listed
  kDirectory,  // a directory below the root cannot be opened or listed
  kFile,       // a file cannot be opened or read in full
};

// One place the scan could not read.
struct ScanProblem {
  ScanTroubleKind kind = ScanTroubleKind::kFile;
  std::string path;  // as the walk writes it: the root as given, then "/" and names
  // The step that failed: "open", "lstat" (an entry of a directory that
  // may be read but not searched), "readdir" or "read"; in korvanectl's
  // check also "statx", "readlink", "listxattr" or "getxattr" (an entry's
  // attributes, attributes.hpp).
  std::string step;
  // Its errno; ENOTDIR for a root or directory that is no directory. 0 for a
  // file that is no longer a regular file (a FIFO, socket or device).
  int err = 0;

  bool operator==(const ScanProblem&) const = default;
};

// The problems of one scan, in the order the workers met them. Added to
// from any thread under mux.
struct ScanTrouble {
  std::vector<ScanProblem> problems;
  mutable std::mutex mux;
};

// Adds one problem; safe from any thread.
void addScanProblem(ScanTrouble& trouble, ScanTroubleKind kind, std::string path,
                    std::string_view step, int err);

// Every problem added so far, sorted by path (then kind, step and errno), so
// the same whatever order the workers met them in.
std::vector<ScanProblem> scanProblems(const ScanTrouble& trouble);

// Whether the root itself could not be read: the scan found nothing.
bool scanRootFailed(const ScanTrouble& trouble);

}  // namespace integrity
