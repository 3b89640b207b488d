// SPDX-License-Identifier: Apache-2.0

#include <map>
#include <set>
#include <string>
#include <vector>

#include "console.hpp"
#include "ctl/baseline.hpp"
#include "ctl/ctl.hpp"
#include "ctl/json.hpp"
#include "ctl/text.hpp"
#include "store/handles.hpp"
#include "store/query.hpp"
#include "store/session.hpp"

namespace integrity {

// The reports that match the filters, newest first in korvanectl's order
// (see newestFirst), each with the state its record gives and whether it is
// a group's baseline report. The path filter matches the group's path, so
// "tree" finds the reports of "tree/" too.
int listGroupReports(const Settings& settings, const CtlOptions& options) {
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  mongoc_client_t* c = client.get();
  // On the stack, where bson_t keeps its alignment; the pointer frees it.
  bson_t filter = BSON_INITIALIZER;
  BsonPtr owner(&filter, bson_destroy);
  const auto match = [&](bool given, const char* key, const std::string& value) {
    if (given) bson_append_utf8(&filter, key, -1, value.data(), static_cast<int>(value.size()));
  };
  match(options.nameGiven, "reportName", options.nameFilter);
  match(options.hostGiven, "host", options.hostFilter);
  std::vector<Report> found;
  std::map<std::string, CheckRecord> records;
  std::vector<Baseline> baselines;
  if (!findReports(c, settings.db, &filter, 0, &found) ||
      !readRecordsOf(c, settings.db, found, &records) ||
      !readBaselines(c, settings.db, nullptr, &baselines)) {
    return 2;
  }
  std::set<std::string> baselineReports;
  for (const Baseline& baseline : baselines) baselineReports.insert(baseline.reportID);

  std::vector<ListedReport> listed;
  const std::string path = groupPath(options.pathFilter);
  for (std::size_t i : newestFirst(found, records)) {
    const Report& report = found[i];
    if (options.pathGiven && groupPath(report.Path) != path) continue;
    if (options.last > 0 && static_cast<std::int64_t>(listed.size()) >= options.last) break;
    auto record = records.find(report.Id);
    listed.push_back({report, record == records.end() ? ReportState::kNone : record->second.state,
                      baselineReports.count(report.Id) > 0});
  }
  if (options.json) {
    printOut(reportsJson(listed));
  } else {
    std::string out;
    for (const ListedReport& entry : listed) out += reportLine(entry) + "\n";
    printOut(out);
  }
  return 0;
}

}  // namespace integrity
