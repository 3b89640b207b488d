// SPDX-License-Identifier: Apache-2.0

// korvane: takes the MD5 of every file under a directory, stores the result
// as a report in MongoDB, and reads reports back.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "console.hpp"
#include "scan/parallel.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

constexpr std::string_view kUsage =
    "\nUsage:\n    korvane scan <path>\n    korvane list\n    korvane data <ID>\n"
    "    korvane compare <ID> <ID>\n\n"
    "    scan - This will take a checksum of every file in the specified directory.\n"
    "           This is done for all files recursively.  The results are written\n"
    "           to the database.\n\n"
    "    list - This will list out all reports in the database.\n\n"
    "    data - This will dump all of the data entries from a given report.  The\n"
    "           data consists of path / checksum pairs.\n\n"
    "    compare - This will compare the checksum for each file in two different\n"
    "              reports.  If a checksum has changed, it will be shown.  If a\n"
    "              file is missing, it will be shown.  The ID for the older report\n"
    "              is listed first, then the ID for the newer report.\n\n\n\n\t";

// The text goes to standard output and the closing line to standard error. logFatal flushes
// standard output before it logs, so the usage text comes first, and the process ends with status
// 1.
[[noreturn]] void usage() {
  printOut(kUsage);
  logFatal("Exiting ...");
}

void scan(const Settings& settings, const std::string& root) {
  // Checked before anything is walked or stored, so a count of 0 or below ends the run without a
  // report.
  if (settings.paraCount < 1) {
    logFatal("paraCount must be at least 1, got " + std::to_string(settings.paraCount));
  }
  SafeFileMap fileMap;
  printOut("ParaCount: " + std::to_string(settings.paraCount));
  flushOut();
  // The call fills fileMap, which saveToDB then stores under the same root, so the order of the
  // two is fixed.
  parallelFileCheck(fileMap, settings.paraCount, root);
  flushOut();  // the results stand on screen while they are being stored
  saveToDB(settings.reportName, settings.host, root, fileMap, settings.db);
}

int run(int argc, char** argv) {
  ignoreBrokenPipes();
  forgetDriverCounterFile();
  const Settings settings = readConfig();
  if (argc < 2) usage();
  const std::string_view command = argv[1];
  startDriver();
  if (command == "scan") {
    // The path argument wins over the configured one: "korvane scan /etc" scans /etc, while plain
    // "korvane scan" has argc 2 and takes settings.path.
    scan(settings, argc > 2 ? std::string(argv[2]) : settings.path);
  } else if (command == "list") {
    listReports(settings.db);
  } else if (command == "data" && argc == 3) {
    // The count must match exactly. "korvane data" without an ID has argc 2, matches no branch and
    // ends in usage().
    listReportData(argv[2], settings.db);
  } else if (command == "compare" && argc == 4) {
    compareReports(argv[2], argv[3], settings.db);
  } else {
    usage();
  }
  stopDriver();
  progressEnd();
  // Flushing comes before exitStatus() is read, because a failed write to standard output is
  // itself a failure that turns the status into 1.
  flushOut();
  return exitStatus();
}

}  // namespace
}  // namespace integrity

int main(int argc, char** argv) { return integrity::run(argc, argv); }
