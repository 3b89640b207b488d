// SPDX-License-Identifier: Apache-2.0

// The check's outcome for monitoring: a textfile for the node exporter's
// textfile collector, in the Prometheus text format.
#pragma once

#include <string>
#include <string_view>

#include "ctl/deliver.hpp"

namespace integrity {

// text as a label value: backslash, double quote and line feed escaped as
// the format asks; bytes that are not UTF-8 in quoteField's form first.
std::string labelValue(std::string_view text);

// HELP, TYPE and one sample each of korvane_check_last_run_timestamp_seconds,
// korvane_check_status, korvane_check_duration_seconds, and when known
// korvane_check_files and korvane_check_findings{class=...} (changed,
// missing, new, unreadable); every sample labelled host, name and path.
std::string metricsText(const CheckRun& run);

// Replaces the file at path by text at once: writes a temporary file beside
// it, syncs it, gives it mode 0644 and renames it over path. Logs one line
// and returns false when a step fails, leaving path as it was.
bool writeMetrics(const std::string& path, std::string_view text);

}  // namespace integrity
