#include <string>
#include <vector>

#include "console.hpp"
#include "ctl/ctl.hpp"
#include "ctl/json.hpp"
#include "ctl/text.hpp"
#include "store/handles.hpp"
#include "store/query.hpp"
#include "store/session.hpp"

namespace integrity {

// One find with the filters, a sort and a limit: the server picks the
// reports, so a group's newest cost the same however many reports are stored.
int listGroupReports(const Settings& settings, const CtlOptions& options) {
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  // On the stack, where bson_t keeps its alignment; the pointer frees it.
  bson_t filter = BSON_INITIALIZER;
  BsonPtr owner(&filter, bson_destroy);
  const auto match = [&](bool given, const char* key, const std::string& value) {
    if (given) bson_append_utf8(&filter, key, -1, value.data(), static_cast<int>(value.size()));
  };
  match(options.nameGiven, "reportName", options.nameFilter);
  match(options.hostGiven, "host", options.hostFilter);
  match(options.pathGiven, "path", options.pathFilter);
  std::vector<Report> reports;
  const bool ok = findReports(client.get(), settings.db, &filter, options.last, &reports);
  if (options.json) {
    if (ok) printOut(reportsJson(reports));
  } else {
    std::string out;
    for (const Report& report : reports) out += reportLine(report) + "\n";
    printOut(out);
  }
  return ok ? 0 : 2;
}

}  // namespace integrity
