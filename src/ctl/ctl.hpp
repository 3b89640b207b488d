// korvanectl's operations, one per file of src/ctl/. Each returns the exit
// status of its verdict (0, or 1 for differences found); a failure is logged
// where it happens and makes the run end with status 2 (see exitStatus()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "ctl/settings.hpp"

namespace integrity {

struct CheckRun;

// The command line's options and operands, and korvanectl.conf, for every
// operation.
struct CtlOptions {
  CtlSettings settings;
  bool json = false;
  bool ndjson = false;  // check, diff: one JSON object per line (also [output] ndjson)
  // check: where showVerdict leaves the verdict it printed, for
  // checkAndDeliver; nothing for the other operations.
  CheckRun* run = nullptr;
  std::string against;                             // check: the pinned baseline, empty for none
  std::string hostFilter, nameFilter, pathFilter;  // reports: empty matches all
  bool hostGiven = false, nameGiven = false, pathGiven = false;
  std::int64_t last = 0;     // reports: at most this many, 0 for all
  std::string older, newer;  // diff
  std::int64_t keep = 0;     // prune
  bool dryRun = false;
  std::vector<std::string> alsoKeep;
};

// Scans settings.path as `korvane scan` does without printing it, stores the
// report, and prints the verdict against the newest other report of the same
// name, host and path (or options.against). korvanectl runs it through
// checkAndDeliver (ctl/deliver.hpp), which mails and records its outcome.
int checkTree(const Settings& settings, const CtlOptions& options);

// Prints the reports that match the filters, newest first.
int listGroupReports(const Settings& settings, const CtlOptions& options);

// Prints the verdict between two stored reports.
int diffReports(const Settings& settings, const CtlOptions& options);

// Keeps the newest options.keep reports of each name, host and path, and
// those named in options.alsoKeep; deletes the others and file hashes whose
// report is gone, each report's document before its file hashes.
int pruneReports(const Settings& settings, const CtlOptions& options);

}  // namespace integrity
