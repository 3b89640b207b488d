// SPDX-License-Identifier: Apache-2.0

#include <algorithm>
#include <string>
#include <utility>

#include "console.hpp"
#include "ctl/access.hpp"
#include "ctl/baseline.hpp"
#include "ctl/ctl.hpp"
#include "ctl/deliver.hpp"
#include "ctl/text.hpp"
#include "ctl/unreadable.hpp"
#include "ctl/verdict.hpp"
#include "scan/attributes.hpp"
#include "scan/checkscan.hpp"
#include "store/attributecodec.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {

bool validateParaCount(const Settings& settings) {
  // A malformed value reads as 0, which would only say "got 0" about a file
  // that says something else.
  if (!isCount(settings.paraCountText)) {
    std::string shown = quoteField(settings.paraCountText);
    if (shown == settings.paraCountText) shown = '"' + shown + '"';
    logFailure("paraCount must be a whole number, got " + shown);
    return false;
  }
  if (settings.paraCount < 1) {
    logFailure("paraCount must be at least 1, got " + std::to_string(settings.paraCount));
    return false;
  }
  return true;
}

std::optional<CheckedScan> scanIntoReport(mongoc_client_t* client, const Settings& settings,
                                          const Policy& policy) {
  const Group group{settings.reportName, settings.host, groupPath(settings.path)};
  // What the scan cannot read is logged here, in korvanectl's words and with
  // its path, and left out of the report rather than stored with a digest
  // that is not that of its content.
  ScanTrouble trouble;
  std::vector<ScannedEntry> entries;
  ExcludeFunction excluded;
  if (!policy.excludes().empty()) {
    excluded = [&](std::string_view walkPath, EntryType) {
      return isExcluded(policy, pathUnder(group.path, pathBelow(settings.path, walkPath)));
    };
  }
  scanEntries(settings.paraCount, settings.path, excluded, &trouble, &entries);
  logScanTrouble(trouble);
  if (scanRootFailed(trouble)) return std::nullopt;  // nothing was scanned: nothing is stored

  CheckedScan scan;
  scan.unreadable = unreadableEntries(trouble);
  for (Unreadable& entry : scan.unreadable) entry.path = pathBelow(settings.path, entry.path);
  // The report's identifier is made first, so that its record, which says
  // that it is being stored, is there before any of its documents.
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  CheckRecord record;
  record.reportID.assign(reinterpret_cast<const char*>(oid.bytes), sizeof oid.bytes);
  record.group = group;
  std::optional<std::int64_t> sequence = nextSequence(client, settings.db);
  if (!sequence) return std::nullopt;
  record.sequence = *sequence;
  std::optional<std::int64_t> now = serverTime(client);
  if (!now) return std::nullopt;
  record.storedAt = *now;
  if (!beginCheckRecord(client, settings.db, record)) return std::nullopt;

  saveCheckScan(settings.reportName, settings.host, settings.path, entries, settings.db, &oid);
  if (exitStatus() != 0) {
    record.state = ReportState::kIncomplete;
    finishCheckRecord(client, settings.db, record);
    logLine("the new report " + idHex(record.reportID) +
            " was not stored in full; nothing is compared with it");
    return std::nullopt;
  }
  // The verdict's side of the scan: each entry below the root, its
  // attributes in their stored form. The scan's list shrinks as this one is
  // filled, so that the two are never held whole at once.
  scan.entries.resize(entries.size());
  for (std::size_t i = entries.size(); i-- > 0;) {
    ScannedEntry& entry = entries[i];
    if (entry.attributes.type == EntryType::kFile) ++scan.files;
    TreeEntry& out = scan.entries[i];
    out.path = entry.path == settings.path ? std::string() : pathBelow(settings.path, entry.path);
    out.hash = std::move(entry.md5);
    out.attributes = encodeAttributes(entry.attributes);
    entries.pop_back();
    if (entries.capacity() > 4096 && entries.size() < entries.capacity() / 2) {
      entries.shrink_to_fit();
    }
  }
  // A scan holds every path once: no order among equals to keep.
  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });

  record.files = static_cast<std::int64_t>(scan.files);
  record.unreadable = scan.unreadable;
  record.state = record.unreadable.empty() ? ReportState::kComplete : ReportState::kTrouble;
  if (!finishCheckRecord(client, settings.db, record)) return std::nullopt;

  std::optional<Report> report = loadReport(client, settings.db, idHex(record.reportID));
  if (!report) return std::nullopt;
  scan.report = std::move(*report);
  return scan;
}

int checkTree(const Settings& settings, const CtlOptions& options) {
  if (!validateParaCount(settings)) return 2;
  // The database and the baseline are checked before the tree is read, so
  // that neither fails only after a long scan.
  ClientPtr client = connectOrLog(settings.db);
  if (!client || !checkStoreRights(client.get(), settings.db)) return 2;
  mongoc_client_t* c = client.get();
  const Group group{settings.reportName, settings.host, groupPath(settings.path)};
  Verdict verdict;
  std::optional<Baseline> baseline;
  if (!options.against.empty()) {
    verdict.older = loadReport(c, settings.db, options.against);
    if (!verdict.older) return 2;
    verdict.otherGroup = groupOf(*verdict.older) != group;
  } else {
    bool ok = false;
    baseline = currentBaseline(c, settings.db, group, &ok);
    if (!ok) return 2;
    if (!baseline) {
      logFailure("no baseline for " + groupText(group) +
                 ": make one from a complete scan with `korvanectl init`, or from a stored "
                 "report with `korvanectl init --from ID`");
      return 2;
    }
    verdict.older = loadReport(c, settings.db, idHex(baseline->reportID));
    if (!verdict.older) return 2;
    verdict.baselineID = baseline->id;
    verdict.acceptedEntries = baseline->entries.size();
  }

  std::optional<CheckedScan> scan = scanIntoReport(c, settings, options.settings.policy);
  if (!scan) return 2;
  // The older side's entries are read only now, so that they are never held
  // beside the scan's own list.
  TreeEntries older;
  if (baseline ? !readBaselineEntries(c, settings.db, *baseline, *verdict.older, &older)
               : !readTreeEntries(c, settings.db, *verdict.older, &older)) {
    return 2;
  }
  verdict.newer = std::move(scan->report);
  const std::size_t files = scan->files;
  compareTrees(std::move(older), std::move(scan->entries), std::move(scan->unreadable), group.path,
               options.settings.policy, &verdict);
  markPackaged(options, &verdict);
  printVerdict(verdict, options);
  const int status = verdictStatus(verdict);
  if (options.run != nullptr) {
    options.run->files = files;
    options.run->verdict = std::move(verdict);
  }
  return status;
}

}  // namespace integrity
