// SPDX-License-Identifier: Apache-2.0

#include "ctl/unreadable.hpp"

#include <string_view>

#include "console.hpp"
#include "ctl/text.hpp"

namespace integrity {
namespace {

// The system's words for the problem's errno; a file that is no longer a
// regular file has none.
std::string errorText(const ScanProblem& problem) {
  // An err of 0 marks the case without an errno, so it is tested first and errnoText is called
  // only with a real error number.
  return problem.err == 0 ? std::string("not a regular file") : errnoText(problem.err);
}

// The steps of a check's scan that read an entry's attributes rather than
// its content.
bool isAttributeStep(std::string_view step) {
  // The comparison is by exact text, and both callers turn a file step that is neither listed here
  // nor "open" into plain reading trouble.
  return step == "statx" || step == "readlink" || step == "listxattr" || step == "getxattr";
}

}  // namespace

std::string scanTroubleLine(const ScanProblem& problem) {
  std::string what;
  switch (problem.kind) {
    case ScanTroubleKind::kRoot:
      what = problem.step == "open" ? "cannot open the root " : "cannot list the root ";
      break;
    case ScanTroubleKind::kDirectory:
      what = "cannot list directory ";
      break;
    case ScanTroubleKind::kFile:
      what = isAttributeStep(problem.step) ? "cannot read the attributes of " : "cannot read file ";
      break;
  }
  // The quoted path keeps one problem on one line: a file named a, line feed, b is logged as
  // $'a\nb'.
  return what + quoteField(problem.path) + ": " + errorText(problem);
}

void logScanTrouble(const ScanTrouble& trouble) {
  for (const ScanProblem& problem : scanProblems(trouble)) logLine(scanTroubleLine(problem));
}

std::string unreadableCause(const ScanProblem& problem) {
  std::string step;
  switch (problem.kind) {
    case ScanTroubleKind::kRoot:
      step = problem.step == "open" ? "open" : "list";
      break;
    case ScanTroubleKind::kDirectory:
      step = "list";
      break;
    case ScanTroubleKind::kFile:
      // Open and attribute steps keep their own name, as in "getxattr: permission denied";
      // whatever else failed on a file is given as "read".
      step = problem.step == "open" || isAttributeStep(problem.step) ? problem.step : "read";
      break;
  }
  return step + ": " + errorText(problem);
}

std::vector<Unreadable> unreadableEntries(const ScanTrouble& trouble) {
  std::vector<Unreadable> entries;
  // The reference is not const so that the path can be moved out of the problem. The cause is made
  // first, while the problem is still whole, and the entries keep the order scanProblems gives.
  for (ScanProblem& problem : scanProblems(trouble)) {
    std::string cause = unreadableCause(problem);
    entries.push_back(Unreadable{std::move(problem.path), std::move(cause)});
  }
  return entries;
}

}  // namespace integrity
