// SPDX-License-Identifier: Apache-2.0

// What becomes of a check's outcome beyond its printed verdict: the metrics
// file for monitoring and the mail to an operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "ctl/ctl.hpp"
#include "ctl/settings.hpp"
#include "ctl/verdict.hpp"

namespace integrity {

// What is known of one run of korvanectl check when it ends.
struct CheckRun {
  std::string host, name, path;      // integrity.conf's host, reportName and path
  std::optional<Verdict> verdict;    // nothing when the check ended before its verdict
  std::optional<std::size_t> files;  // files in the new report, when known
  int status = 2;                    // the run's exit status
  double seconds = 0;                // how long the check took
  std::int64_t endedAt = 0;          // when it ended, in seconds since the epoch
  std::vector<std::string> trouble;  // the run's log lines, without timestamps
};

// Writes settings.metricsFile when it is set, then mails the outcome to
// settings.mailTo when that is set and run.status is 1 or 2 (or on every run
// with settings.mailEveryRun). Each failure is logged in one line and leaves
// the check's status as it is.
void deliverCheck(const CtlSettings& settings, const CheckRun& run);

// korvanectl check: checkTree, timed and with its log lines kept, then
// deliverCheck with what it found (options.settings). Returns checkTree's
// status, or 2 when a failure was logged on the way.
int checkAndDeliver(const Settings& settings, const CtlOptions& options);

}  // namespace integrity
