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
  // may be read but not searched), "readdir" or "read".
  std::string step;
  // Its errno; ENOTDIR for a root or directory that is no directory. 0 for a
  // file that is no longer a regular file (a FIFO, socket or device).
  int err = 0;

  bool operator==(const ScanProblem&) const = default;
};

// Collects the problems of one scan. Safe to add to from any thread; what
// problems() returns is sorted by path (then kind, step and errno), so it is
// the same whatever order the workers met them in.
class ScanTrouble {
 public:
  void add(ScanTroubleKind kind, std::string path, std::string_view step, int err);

  // Every problem added so far, sorted.
  std::vector<ScanProblem> problems() const;

  bool empty() const;

  // Whether the root itself could not be read: the scan found nothing.
  bool rootFailed() const;

 private:
  mutable std::mutex mux_;
  std::vector<ScanProblem> problems_;
};

}  // namespace integrity
