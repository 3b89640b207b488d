// SPDX-License-Identifier: Apache-2.0

#include "scan/trouble.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace integrity {

// Appends and reads of the shared list take the same mutex, so a sorted copy or a root check
// covers just the problems added before it got the lock.
void addScanProblem(ScanTrouble& trouble, ScanTroubleKind kind, std::string path,
                    std::string_view step, int err) {
  // Built before locking, so the string allocations don't hold up other workers.
  ScanProblem problem{kind, std::move(path), std::string(step), err};
  std::lock_guard lock(trouble.mux);
  trouble.problems.push_back(std::move(problem));
}

std::vector<ScanProblem> scanProblems(const ScanTrouble& trouble) {
  std::vector<ScanProblem> sorted;
  {
    std::lock_guard lock(trouble.mux);
    sorted = trouble.problems;
  }
  // Sorts the private copy after the lock is released.
  std::sort(sorted.begin(), sorted.end(), [](const ScanProblem& a, const ScanProblem& b) {
    // Paths compare bytewise, so "/a-b" precedes "/a/b"; equal paths fall back to enumerator
    // order, kRoot first.
    return std::tie(a.path, a.kind, a.step, a.err) < std::tie(b.path, b.kind, b.step, b.err);
  });
  return sorted;
}

bool scanRootFailed(const ScanTrouble& trouble) {
  std::lock_guard lock(trouble.mux);
  // An empty list gives false.
  return std::any_of(trouble.problems.begin(), trouble.problems.end(),
                     [](const ScanProblem& p) { return p.kind == ScanTroubleKind::kRoot; });
}

}  // namespace integrity
