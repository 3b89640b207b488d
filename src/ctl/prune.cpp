#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "console.hpp"
#include "ctl/ctl.hpp"
#include "ctl/text.hpp"
#include "store/handles.hpp"
#include "store/query.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {


std::string fileHashCount(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " file hash" : " file hashes");
}

// Deletes one report: its document first, then its file hashes, so that a
// run cut short between the two leaves file hashes without a report, which
// the next prune removes, and never a report without its file hashes.
// Returns false after a logged failure.
bool pruneReport(mongoc_client_t* client, const DBConnect& db, const Report& report, bool dryRun,
                 std::int64_t* fileHashes) {
  const bson_oid_t id = oidOf(report.Id);
  std::int64_t count = 0;
  if (dryRun) {
    if (!countFileHashes(client, db, id, &count)) return false;
  } else {
    std::int64_t reports = 0;
    if (!deleteReport(client, db, id, &reports) || !deleteFileHashes(client, db, id, &count)) {
      return false;
    }
  }
  *fileHashes += count;
  printOut(std::string(dryRun ? "would delete" : "deleted") + " report " + idHex(report.Id) + " " +
           quoteField(report.Date) + " " + quoteField(report.ReportName) + " " +
           quoteField(report.Host) + " " + quoteField(report.Path) + " with " +
           fileHashCount(count) + "\n");
  return true;
}

// Deletes the file hashes of a report that is no longer stored.
bool pruneOrphans(mongoc_client_t* client, const DBConnect& db, const std::string& reportID,
                  bool dryRun, std::int64_t* fileHashes) {
  const bson_oid_t id = oidOf(reportID);
  std::int64_t count = 0;
  if (!(dryRun ? countFileHashes(client, db, id, &count)
               : deleteFileHashes(client, db, id, &count))) {
    return false;
  }
  *fileHashes += count;
  printOut(std::string(dryRun ? "would delete " : "deleted ") + fileHashCount(count) +
           " of report " + idHex(reportID) + ", which is not stored\n");
  return true;
}

}  // namespace

int pruneReports(const Settings& settings, const CtlOptions& options) {
  std::set<std::string> alsoKeep;
  for (const std::string& text : options.alsoKeep) {
    std::string error;
    std::optional<bson_oid_t> oid = parseReportID(text, &error);
    if (!oid) {
      logFailure(error);
      return 2;
    }
    alsoKeep.emplace(reinterpret_cast<const char*>(oid->bytes), sizeof oid->bytes);
  }
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  mongoc_client_t* c = client.get();
  const DBConnect& db = settings.db;

  // The file hashes' report identifiers are read before the reports: a scan
  // stores its report before its file hashes, so every report whose file
  // hashes are seen here is among the reports read next, and a scan that
  // runs meanwhile cannot have its file hashes taken for orphans.
  std::vector<std::string> hashReportIDs;
  if (!readFileHashReportIDs(c, db, &hashReportIDs)) return 2;
  std::vector<Report> reports;
  BsonPtr all(bson_new(), bson_destroy);
  if (!findReports(c, db, all.get(), 0, &reports)) return 2;

  std::map<Group, std::int64_t> seen;
  std::set<std::string> stored;
  std::int64_t kept = 0;
  std::int64_t deletedReports = 0;
  std::int64_t deletedHashes = 0;
  for (const Report& report : reports) {  // newest first
    stored.insert(report.Id);
    std::int64_t& newer = seen[groupOf(report)];
    if (newer++ < options.keep || alsoKeep.count(report.Id) > 0 ||
        report.Id.size() != sizeof(bson_oid_t)) {
      ++kept;
      continue;
    }
    if (!pruneReport(c, db, report, options.dryRun, &deletedHashes)) return 2;
    ++deletedReports;
  }
  for (const std::string& reportID : hashReportIDs) {
    if (stored.count(reportID) > 0) continue;
    if (!pruneOrphans(c, db, reportID, options.dryRun, &deletedHashes)) return 2;
  }
  printOut(std::string(options.dryRun ? "would delete " : "deleted ") +
           std::to_string(deletedReports) + (deletedReports == 1 ? " report" : " reports") +
           " and " + fileHashCount(deletedHashes) + "; kept " + std::to_string(kept) +
           (kept == 1 ? " report\n" : " reports\n"));
  return 0;
}

}  // namespace integrity
