#include <string>
#include <utility>

#include "console.hpp"
#include "ctl/ctl.hpp"
#include "ctl/text.hpp"
#include "ctl/unreadable.hpp"
#include "ctl/verdict.hpp"
#include "scan/parallel.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

void appendText(bson_t* document, const char* key, const std::string& text) {
  bson_append_utf8(document, key, -1, text.data(), static_cast<int>(text.size()));
}

// The newest report of newer's name, host and path other than newer itself;
// nothing when there is none. *ok is false after a failed find.
std::optional<Report> findBaseline(mongoc_client_t* client, const DBConnect& db,
                                   const Report& newer, bool* ok) {
  // On the stack, where bson_t keeps its alignment; the pointer frees it.
  bson_t filter = BSON_INITIALIZER;
  BsonPtr owner(&filter, bson_destroy);
  appendText(&filter, "reportName", newer.ReportName);
  appendText(&filter, "host", newer.Host);
  appendText(&filter, "path", newer.Path);
  const bson_oid_t id = oidOf(newer.Id);
  bson_t notNewer;
  BSON_APPEND_DOCUMENT_BEGIN(&filter, "_id", &notNewer);
  BSON_APPEND_OID(&notNewer, "$ne", &id);
  bson_append_document_end(&filter, &notNewer);
  std::vector<Report> found;
  *ok = findReports(client, db, &filter, 1, &found);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace

int checkTree(const Settings& settings, const CtlOptions& options) {
  if (settings.paraCount < 1) {
    logFailure("paraCount must be at least 1, got " + std::to_string(settings.paraCount));
    return 2;
  }
  // The database and a pinned baseline are checked before the tree is read,
  // so that neither fails only after a long scan.
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  Verdict verdict;
  if (!options.against.empty()) {
    verdict.older = loadReport(client.get(), settings.db, options.against);
    if (!verdict.older) return 2;
  }

  // The report just stored holds exactly what the scan found, so the
  // comparison takes the new file hashes from the scan rather than reading
  // them back: only the baseline is read from the database.
  SafeFileMap fileMap;
  // What the scan cannot read is logged here, in korvanectl's words and with
  // its path, and left out of the report rather than stored with a digest
  // that is not that of its content.
  ScanTrouble trouble;
  parallelFileCheck(fileMap, settings.paraCount, settings.path, false, &trouble);
  logScanTrouble(trouble);
  if (trouble.rootFailed()) return 2;  // nothing was scanned: nothing is stored
  const std::string id =
      saveScan(settings.reportName, settings.host, settings.path, fileMap, settings.db);
  if (exitStatus() != 0) {
    logLine("check: the new report was not stored in full; no verdict");
    return 2;
  }
  std::optional<Report> newer = loadReport(client.get(), settings.db, idHex(id));
  if (!newer) return 2;
  verdict.newer = std::move(*newer);
  if (options.against.empty()) {
    bool ok = false;
    verdict.older = findBaseline(client.get(), settings.db, verdict.newer, &ok);
    if (!ok) return 2;
  }
  return showVerdict(client.get(), settings.db, std::move(verdict), options.json,
                     std::move(fileMap.v));
}

}  // namespace integrity
