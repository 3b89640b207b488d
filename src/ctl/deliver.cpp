// SPDX-License-Identifier: Apache-2.0

#include "ctl/deliver.hpp"

#include <chrono>
#include <ctime>
#include <utility>

#include "console.hpp"
#include "ctl/mail.hpp"
#include "ctl/metrics.hpp"

namespace integrity {
namespace {

// More log lines than a mail would show are not worth keeping.
constexpr std::size_t kKeptLogLines = 1000;

}  // namespace

void deliverCheck(const CtlSettings& settings, const CheckRun& run) {
  if (!settings.metricsFile.empty()) writeMetrics(settings.metricsFile, metricsText(run));
  if (settings.mailTo.empty()) return;
  if (run.status == 0 && !settings.mailEveryRun) return;
  // What the verdict printed stands before anything sendmail may say.
  flushOut();
  sendMail(settings, mailSubject(run),
           mailBody(run, static_cast<std::size_t>(settings.mailMaxLines)));
}

int checkAndDeliver(const Settings& settings, const CtlOptions& options) {
  keepLogLines(kKeptLogLines);
  CheckRun run;
  run.host = settings.host;
  run.name = settings.reportName;
  run.path = settings.path;
  CtlOptions withRun = options;
  withRun.run = &run;
  const auto start = std::chrono::steady_clock::now();
  const int status = checkTree(settings, withRun);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.endedAt = static_cast<std::int64_t>(std::time(nullptr));
  run.status = exitStatus() != 0 ? 2 : status;
  run.trouble = keptLogLines();
  deliverCheck(options.settings, run);
  return run.status;
}

}  // namespace integrity
