// SPDX-License-Identifier: Apache-2.0

// korvanectl's words for what its scan could not read (scan/trouble.hpp):
// its own log lines, with the path, and the unreadable entries of a verdict.
#pragma once

#include <string>
#include <vector>

#include "ctl/verdict.hpp"
#include "scan/trouble.hpp"

namespace integrity {

// The log line for one problem, its path written by quoteField:
//   "cannot open the root PATH: no such file or directory"
//   "cannot list the root PATH: permission denied" (opened, but not listed)
//   "cannot list directory PATH: permission denied"
//   "cannot read file PATH: permission denied" (its open or its read failed)
std::string scanTroubleLine(const ScanProblem& problem);

// Logs scanTroubleLine for each problem of trouble, in path order.
void logScanTrouble(const ScanTrouble& trouble);

// Why an entry is unreadable, for Unreadable::cause: "open: ..." or "read:
// ..." for a file (and "open: ..." for a root that cannot be opened),
// "list: ..." for a directory, e.g. "list: permission denied".
std::string unreadableCause(const ScanProblem& problem);

// Every problem of trouble as an unreadable entry, in path order; the path is
// the scan's own, unquoted.
std::vector<Unreadable> unreadableEntries(const ScanTrouble& trouble);

}  // namespace integrity
