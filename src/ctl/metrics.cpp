// SPDX-License-Identifier: Apache-2.0

#include "ctl/metrics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>

#include "console.hpp"
#include "ctl/replacefile.hpp"
#include "ctl/text.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// Renders the outcome of a check as Prometheus gauges and puts the text in place as a file.
// metricsText builds one label set from host, name and path, escaped by labelValue, and attaches
// it to all samples; single-sample metrics go through appendMetric with their value already
// formatted. writeMetrics takes finished text, replaces the file and then syncs its directory. The
// two steps share no state, so the text can be built without touching the disk.
void appendMetric(std::string* out, const char* name, const char* help, const std::string& labels,
                  const std::string& value) {
  *out += std::string("# HELP ") + name + " " + help + "\n";
  *out += std::string("# TYPE ") + name + " gauge\n";
  *out += std::string(name) + "{" + labels + "} " + value + "\n";
}

// "/var/lib/a.prom" gives "/var/lib" and "a.prom" gives ".". "/a.prom" needs its own case, as
// cutting at position 0 would leave an empty string.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string labelValue(std::string_view text) {
  const std::string utf8 = isUtf8(text) ? std::string(text) : quoteField(text);
  std::string out;
  for (char c : utf8) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string metricsText(const CheckRun& run) {
  const std::string labels = "host=\"" + labelValue(run.host) + "\",name=\"" +
                             labelValue(run.name) + "\",path=\"" + labelValue(run.path) + "\"";
  char digits[64];
  // to_chars ignores the locale, so the decimal separator is always a point: 1.5 becomes "1.500".
  // It writes no closing NUL, hence the string is built from the start and end pointers.
  const std::string seconds(
      digits,
      std::to_chars(digits, std::end(digits), run.seconds, std::chars_format::fixed, 3).ptr);
  std::string out;
  appendMetric(&out, "korvane_check_last_run_timestamp_seconds",
               "When the last korvanectl check ended, in seconds since the epoch.", labels,
               std::to_string(run.endedAt));
  appendMetric(&out, "korvane_check_status",
               "Exit status of the last check: 0 unchanged, 1 changed, 2 trouble.", labels,
               std::to_string(run.status));
  appendMetric(&out, "korvane_check_duration_seconds", "How long the last check took.", labels,
               seconds);
  // An unknown file count leaves the metric out; a 0 would read as an empty report.
  if (run.files) {
    appendMetric(&out, "korvane_check_files", "Files in the last check's report.", labels,
                 std::to_string(*run.files));
  }
  // Likewise, without a verdict there are no findings samples, which keeps that case apart from a
  // verdict with four zeros.
  if (run.verdict) {
    const Verdict& v = *run.verdict;
    // HELP and TYPE may appear only once per metric name, so the four samples share one header
    // here; appendMetric would repeat it for each.
    out +=
        "# HELP korvane_check_findings Findings of the last check's verdict, by class.\n"
        "# TYPE korvane_check_findings gauge\n";
    const std::pair<const char*, std::size_t> counts[] = {{"changed", v.changed.size()},
                                                          {"missing", v.missing.size()},
                                                          {"new", v.added.size()},
                                                          {"unreadable", v.unreadable.size()}};
    for (const auto& [kind, count] : counts) {
      out += "korvane_check_findings{" + labels + ",class=\"" + kind + "\"} " +
             std::to_string(count) + "\n";
    }
  }
  return out;
}

bool writeMetrics(const std::string& path, std::string_view text) {
  // The collector reads *.prom only, so the temporary file is never read half-written.
  if (!replaceFile(path, text, 0644, "metrics " + path + ": not written: ")) return false;
  // The rename itself lasts once the directory is on disk.
  const std::string directory = directoryOf(path);
  // The new text is already at path by now, so whatever happens to the directory sync, the result
  // stays true.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fsync(dir.get()) != 0) {
    logLine("metrics " + path + ": " + stepError("fsync", directory, errno));
  }
  return true;
}

}  // namespace integrity
