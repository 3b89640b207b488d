// SPDX-License-Identifier: Apache-2.0

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "console.hpp"
#include "ctl/baseline.hpp"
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

// The documents of a report besides its own: "N file hashes", and " and M
// other entries" (check entries: directories, symlinks, ...) when there are
// any; "M other entries" alone when there are no file hashes but entries.
std::string documentCount(std::int64_t fileHashes, std::int64_t entries) {
  if (entries == 0) return fileHashCount(fileHashes);
  std::string text = std::to_string(entries) + (entries == 1 ? " other entry" : " other entries");
  return fileHashes == 0 ? text : fileHashCount(fileHashes) + " and " + text;
}

// What a prune deleted, or would.
struct Deleted {
  std::int64_t fileHashes = 0;
  std::int64_t entries = 0;
};

// " DATE NAME HOST PATH", each field one word of the line.
std::string reportWords(const Report& report) {
  return " " + quoteWord(report.Date) + " " + quoteWord(report.ReportName) + " " +
         quoteWord(report.Host) + " " + quoteWord(report.Path);
}

// The type of a report's _id that is not an ObjectId, as prune names it.
std::string idTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_EOD:
      return "missing";
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return "a string";
    case BSON_TYPE_BINARY:
      return "binary data";
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return "a number";
    case BSON_TYPE_DOCUMENT:
      return "a document";
    default:
      return "of BSON type " + std::to_string(static_cast<int>(type));
  }
}

// Reports a report that prune never deletes: korvane makes every report's
// _id an ObjectId, and its file hashes point at it by that ObjectId, so
// another _id is no report of korvane's, and its 12 bytes, if it has 12,
// must not be taken for an ObjectId. The identifier shown is the string, the
// bytes in hexadecimal, or "-" when there is neither.
void leaveForeignReport(const Report& report, bson_type_t idType) {
  std::string id = "-";
  if (idType == BSON_TYPE_UTF8 || idType == BSON_TYPE_SYMBOL) {
    id = quoteWord(report.Id);
  } else if (!report.Id.empty()) {
    id = idHex(report.Id);
  }
  printOut("left alone report " + id + reportWords(report) + ": its _id is " + idTypeName(idType) +
           ", not an ObjectId\n");
}

// Counts, or deletes, the file hashes and the check entries of report id:
// those of the collections that hold any (either may be known to hold none).
bool pruneDocuments(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id, bool dryRun,
                    bool fileHashes, bool entries, Deleted* count) {
  if (fileHashes && !(dryRun ? countFileHashes(client, db, id, &count->fileHashes)
                             : deleteFileHashes(client, db, id, &count->fileHashes))) {
    return false;
  }
  return !entries || (dryRun ? countCheckEntries(client, db, id, &count->entries)
                             : deleteCheckEntries(client, db, id, &count->entries));
}

// Deletes one report: its document first, then its file hashes and its check
// entries, so that a run cut short between them leaves documents without a
// report, which the next prune removes, and never a report without its
// documents. Returns false after a logged failure.
bool pruneReport(mongoc_client_t* client, const DBConnect& db, const Report& report, bool dryRun,
                 bool entries, Deleted* deleted) {
  const bson_oid_t id = oidOf(report.Id);
  Deleted count;
  if (!dryRun) {
    std::int64_t reports = 0;
    if (!deleteReport(client, db, id, &reports)) return false;
  }
  if (!pruneDocuments(client, db, id, dryRun, true, entries, &count)) return false;
  deleted->fileHashes += count.fileHashes;
  deleted->entries += count.entries;
  printOut(std::string(dryRun ? "would delete" : "deleted") + " report " + idHex(report.Id) +
           reportWords(report) + " with " + documentCount(count.fileHashes, count.entries) + "\n");
  return true;
}

// Deletes the file hashes and check entries of a report that is no longer
// stored.
bool pruneOrphans(mongoc_client_t* client, const DBConnect& db, const std::string& reportID,
                  bool dryRun, bool fileHashes, bool entries, Deleted* deleted) {
  const bson_oid_t id = oidOf(reportID);
  Deleted count;
  if (!pruneDocuments(client, db, id, dryRun, fileHashes, entries, &count)) return false;
  deleted->fileHashes += count.fileHashes;
  deleted->entries += count.entries;
  printOut(std::string(dryRun ? "would delete " : "deleted ") +
           documentCount(count.fileHashes, count.entries) + " of report " + idHex(reportID) +
           ", which is not stored\n");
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

  // The report identifiers of the file hashes and check entries are read
  // before the reports: a scan stores its report before them, so every
  // report whose documents are seen here is among the reports read next,
  // and a scan that runs meanwhile cannot have its documents taken for
  // orphans.
  std::vector<std::string> hashReportIDs;
  std::vector<std::string> entryReportIDs;
  if (!readFileHashReportIDs(c, db, &hashReportIDs) ||
      !readCheckEntryReportIDs(c, db, &entryReportIDs)) {
    return 2;
  }
  // Reports with check entries: only theirs are counted or deleted (a
  // report that korvane scan stored has none).
  const std::set<std::string> withEntries(entryReportIDs.begin(), entryReportIDs.end());
  std::vector<Report> reports;
  std::vector<bson_type_t> idTypes;
  BsonPtr all(bson_new(), bson_destroy);
  if (!findReports(c, db, all.get(), 0, &reports, &idTypes)) return 2;
  std::map<std::string, CheckRecord> records;
  std::vector<Baseline> baselines;
  std::optional<std::int64_t> now = serverTime(c);
  if (!now || !readRecordsOf(c, db, reports, &records) ||
      !readBaselines(c, db, nullptr, &baselines)) {
    return 2;
  }

  std::set<std::string> stored;  // ObjectIds only, as readFileHashReportIDs gives them
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (idTypes[i] == BSON_TYPE_OID) stored.insert(reports[i].Id);
  }
  for (const std::string& id : alsoKeep) {
    if (stored.count(id) == 0) {
      logFailure("--also-keep " + idHex(id) + ": no such report is stored; nothing deleted");
      return 2;
    }
  }

  // What no prune deletes: each group's baseline report, its newest
  // complete report, and any report still being stored.
  std::set<std::string> needed = alsoKeep;
  for (const Baseline& baseline : baselines) needed.insert(baseline.reportID);
  std::map<Group, const CheckRecord*> newestComplete;
  for (const auto& [id, record] : records) {
    if (record.state != ReportState::kComplete || stored.count(id) == 0) continue;
    const CheckRecord*& newest = newestComplete[record.group];
    if (newest == nullptr || record.sequence > newest->sequence) newest = &record;
  }
  for (const auto& [group, record] : newestComplete) needed.insert(record->reportID);
  for (const Report& report : reports) {
    auto record = records.find(report.Id);
    const CheckRecord* own = record == records.end() ? nullptr : &record->second;
    // A server that does not tell its time gave the record none: a later
    // complete report of the group shows that its check has ended.
    if (own != nullptr && own->storedAt == 0 && own->state == ReportState::kStoring) {
      auto newest = newestComplete.find(own->group);
      if (newest != newestComplete.end() && newest->second->sequence > own->sequence) continue;
    }
    if (beingStored(report, own, *now)) needed.insert(report.Id);
  }

  std::map<Group, std::int64_t> seen;
  std::int64_t kept = 0;
  std::int64_t deletedReports = 0;
  Deleted deleted;
  for (std::size_t i : newestFirst(reports, records)) {
    const Report& report = reports[i];
    // A report of another _id takes no place among the kept of its group.
    if (idTypes[i] != BSON_TYPE_OID) {
      leaveForeignReport(report, idTypes[i]);
      ++kept;
      continue;
    }
    std::int64_t& newer = seen[groupOf(report)];
    if (newer++ < options.keep || needed.count(report.Id) > 0) {
      ++kept;
      continue;
    }
    if (!pruneReport(c, db, report, options.dryRun, withEntries.count(report.Id) > 0, &deleted)) {
      return 2;
    }
    if (!options.dryRun && records.count(report.Id) > 0 && !deleteCheckRecord(c, db, report.Id)) {
      return 2;
    }
    ++deletedReports;
  }
  // The orphans, each once, in the order the server named them: those with
  // file hashes first.
  const std::set<std::string> withHashes(hashReportIDs.begin(), hashReportIDs.end());
  std::vector<std::string> orphans = hashReportIDs;
  for (const std::string& reportID : entryReportIDs) {
    if (withHashes.count(reportID) == 0) orphans.push_back(reportID);
  }
  for (const std::string& reportID : orphans) {
    if (stored.count(reportID) > 0 || needed.count(reportID) > 0) continue;
    if (!pruneOrphans(c, db, reportID, options.dryRun, withHashes.count(reportID) > 0,
                      withEntries.count(reportID) > 0, &deleted)) {
      return 2;
    }
  }
  std::string documents = fileHashCount(deleted.fileHashes);
  if (deleted.entries > 0) {
    documents = ", " + documents + " and " + std::to_string(deleted.entries) +
                (deleted.entries == 1 ? " other entry" : " other entries");
  } else {
    documents = " and " + documents;
  }
  printOut(std::string(options.dryRun ? "would delete " : "deleted ") +
           std::to_string(deletedReports) + (deletedReports == 1 ? " report" : " reports") +
           documents + "; kept " + std::to_string(kept) + (kept == 1 ? " report\n" : " reports\n"));
  return 0;
}

}  // namespace integrity
