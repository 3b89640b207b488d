#include "scan/trouble.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace integrity {

void ScanTrouble::add(ScanTroubleKind kind, std::string path, std::string_view step, int err) {
  ScanProblem problem{kind, std::move(path), std::string(step), err};
  std::lock_guard lock(mux_);
  problems_.push_back(std::move(problem));
}

std::vector<ScanProblem> ScanTrouble::problems() const {
  std::vector<ScanProblem> sorted;
  {
    std::lock_guard lock(mux_);
    sorted = problems_;
  }
  std::sort(sorted.begin(), sorted.end(), [](const ScanProblem& a, const ScanProblem& b) {
    return std::tie(a.path, a.kind, a.step, a.err) < std::tie(b.path, b.kind, b.step, b.err);
  });
  return sorted;
}

bool ScanTrouble::empty() const {
  std::lock_guard lock(mux_);
  return problems_.empty();
}

bool ScanTrouble::rootFailed() const {
  std::lock_guard lock(mux_);
  return std::any_of(problems_.begin(), problems_.end(),
                     [](const ScanProblem& p) { return p.kind == ScanTroubleKind::kRoot; });
}

}  // namespace integrity
