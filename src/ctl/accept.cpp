// SPDX-License-Identifier: Apache-2.0

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "console.hpp"
#include "ctl/access.hpp"
#include "ctl/baseline.hpp"
#include "ctl/ctl.hpp"
#include "ctl/text.hpp"
#include "store/connstring.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Who accepts: the Unix user, the one sudo was run by, and the database user.
void recordWho(const Settings& settings, Baseline* baseline) {
  // getpwuid_r puts the strings of entry into buffer and points found at entry, so buffer has to
  // live until the name has been copied into the baseline.
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // A return of 0 alone does not mean that the user exists: for an unknown id the call succeeds
  // and leaves found null. Both tests are needed before pw_name is read.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    baseline->user = found->pw_name;
  } else {
    // An id without a passwd entry, as is common in containers, is kept as its number, so uid 1000
    // becomes "1000".
    baseline->user = std::to_string(::getuid());
  }
  if (const char* sudo = std::getenv("SUDO_USER")) baseline->sudoUser = sudo;
  std::string ignored;
  if (std::optional<ConnectionString> parts =
          parseConnectionString(settings.db.databaseHost, &ignored)) {
    baseline->databaseUser = parts->user;
  }
}

// The report of the group that a baseline may be made of: a stored report of
// this group whose record does not say it is being stored or stored in part.
std::optional<Report> loadGroupReport(mongoc_client_t* client, const DBConnect& db,
                                      const std::string& idText, const Group& group,
                                      std::vector<Unreadable>* unreadable) {
  // loadReport resolves the ID text; all checks below work on the report it found, so a report
  // named by the user and one picked by newestComplete meet the same conditions.
  std::optional<Report> report = loadReport(client, db, idText);
  if (!report) return std::nullopt;
  // groupOf runs the report's path through groupPath, as the callers did for group. A report
  // stored with "/srv/data/" therefore still matches the group "/srv/data".
  if (groupOf(*report) != group) {
    logFailure("report " + idHex(report->Id) + " is of " + groupText(groupOf(*report)) +
               ", not of " + groupText(group) + ", which integrity.conf names");
    return std::nullopt;
  }
  std::vector<CheckRecord> records;
  // The list holds one ID and _id is unique in a collection, so records ends up with one record or
  // none, and front() below is the record of this report.
  const std::vector<std::string> ids{report->Id};
  if (!readCheckRecords(client, db, &ids, &records)) return std::nullopt;
  // A report without a record is accepted as it is, and *unreadable stays as the caller passed it.
  // The callers pass an empty list, which then means that nothing is known to be unreadable.
  if (!records.empty()) {
    const ReportState state = records.front().state;
    // readCheckRecord turns a state it does not know into kStoring, so such a report is refused
    // here too. The other states pass, and their list of unreadable entries goes to the caller.
    if (state == ReportState::kStoring || state == ReportState::kIncomplete) {
      logFailure("report " + idHex(report->Id) + " is " +
                 (state == ReportState::kStoring ? "still being stored" : "not stored in full") +
                 "; it cannot be a baseline");
      return std::nullopt;
    }
    *unreadable = std::move(records.front().unreadable);
  }
  return report;
}

// The newest report of group that korvanectl recorded as complete.
std::optional<std::string> newestComplete(mongoc_client_t* client, const DBConnect& db,
                                          const Group& group, bool* ok) {
  // A failed read may leave some records in the list, so the value returned can be wrong when *ok
  // is false. Callers have to test ok before they use the result.
  std::vector<CheckRecord> records;
  *ok = readGroupRecords(client, db, group, &records);
  const CheckRecord* newest = nullptr;
  // The sequence number decides, not the time stored, so clocks play no part. With sequence 4
  // complete, 6 complete and 7 incomplete, the record with 6 wins.
  for (const CheckRecord& record : records) {
    if (record.state == ReportState::kComplete &&
        (newest == nullptr || record.sequence > newest->sequence)) {
      newest = &record;
    }
  }
  if (newest == nullptr) return std::nullopt;
  // This is the raw identifier, not its hex form. A caller that needs ID text, as loadGroupReport
  // does, has to pass it through idHex first.
  return newest->reportID;
}

// Whether path is one of selected or lies below one of them; "", the root,
// selects every path.
bool isSelected(const std::string& path, const std::vector<std::string>& selected) {
  // The test for "" cannot be left to isAtOrBelow: for the path "etc/hosts" and the directory ""
  // that would look for a slash at index 0 and find "e". An empty list selects nothing.
  return std::any_of(selected.begin(), selected.end(),
                     [&](const std::string& s) { return s.empty() || isAtOrBelow(path, s); });
}

// Whether path is an unreadable entry or lies below one.
bool isUnreadable(const std::string& path, const std::vector<Unreadable>& unreadable) {
  // One unreadable directory covers everything below it: "etc" covers "etc/hosts" but not
  // "etcetera", because isAtOrBelow wants a slash or the end after the prefix.
  return std::any_of(unreadable.begin(), unreadable.end(),
                     [&](const Unreadable& u) { return isAtOrBelow(path, u.path); });
}

// The entry of path in entries, sorted by path; nothing when it has none.
const TreeEntry* findEntry(const TreeEntries& entries, const std::string& path) {
  // The binary search relies on the order by path that entriesBelow and applyBaselineEntries
  // produce; on an unsorted list it could miss entries. The pointer returned points into entries
  // and is good only while that list is unchanged.
  auto found =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const TreeEntry& entry, const std::string& p) { return entry.path < p; });
  return found != entries.end() && found->path == path ? &*found : nullptr;
}

// A baseline entry that holds entry whole, or says that path is gone.
BaselineEntry entryOf(const std::string& path, const TreeEntry* entry) {
  // A missing hash is what marks a path as gone. It differs from an empty hash, which belongs to
  // an entry that exists but has no digest.
  if (entry == nullptr) return {path, std::nullopt, {}};
  return {path, entry->hash, entry->attributes};
}

// Sets entries of baseline: each path of chosen replaces the baseline's
// entry of that path. Entries stay sorted by path.
void applyEntries(const std::map<std::string, BaselineEntry>& chosen, Baseline* baseline) {
  // The map does two jobs: it keeps one entry for each path, and it hands them back in path order,
  // which applyBaselineEntries needs for its merge.
  std::map<std::string, BaselineEntry> merged;
  for (BaselineEntry& entry : baseline->entries) merged[entry.path] = std::move(entry);
  // Runs second so that chosen wins. With a and b in the baseline and b gone in chosen, the result
  // keeps the old a and says that b is gone.
  for (const auto& [path, entry] : chosen) merged[path] = entry;
  baseline->entries.clear();
  // The old entries were moved from above, so the list was cleared and is now rebuilt from the map
  // in order.
  for (auto& [path, entry] : merged) baseline->entries.push_back(std::move(entry));
}

// The last step of both init and accept. Returns the command's status: 0 when the baseline is
// stored, 2 when it is not. Takes a pointer because recordWho and storeBaseline fill in fields of
// the baseline.
int storeAndTell(mongoc_client_t* client, const Settings& settings, Baseline* baseline,
                 const std::string& what) {
  // Has to come before storeBaseline, which writes the user fields into the document.
  recordWho(settings, baseline);
  if (!storeBaseline(client, settings.db, baseline)) return 2;
  // The id exists only now, since storeBaseline makes it.
  printOut(what + "; baseline " + idHex(baseline->id) + " of " + groupText(baseline->group) + "\n");
  return 0;
}

}  // namespace

// Makes the first baseline of a group, either from a stored report (--from) or from a new scan,
// and returns 0 or 2. It refuses when the group already has one, so that moving an existing
// baseline is left to acceptReport.
int initBaseline(const Settings& settings, const CtlOptions& options) {
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  // A scan that could not be stored would be lost time.
  if (options.from.empty() && !checkStoreRights(client.get(), settings.db)) return 2;
  mongoc_client_t* c = client.get();
  // groupPath brings different spellings of the path together: "/srv//data/" and "/srv/data" give
  // the same group, and so find the same baseline.
  const Group group{settings.reportName, settings.host, groupPath(settings.path)};
  bool ok = false;
  // currentBaseline returns nothing both when there is no baseline and when the read failed. The
  // test of ok after this block tells them apart; without it a failed read would let init add a
  // second first baseline.
  if (std::optional<Baseline> current = currentBaseline(c, settings.db, group, &ok)) {
    logFailure(groupText(group) + " already has a baseline, " + idHex(current->id) + " (report " +
               idHex(current->reportID) + "); move it with `korvanectl accept`");
    return 2;
  }
  if (!ok) return 2;

  // The entries stay empty: a new baseline takes all its values from the report it names, and
  // entries come only with a later accept.
  Baseline baseline;
  baseline.group = group;
  std::string what;
  // A named report may have unreadable entries, and the message then tells how many. The branch
  // that scans is stricter and stops on the first sign of them.
  if (!options.from.empty()) {
    std::vector<Unreadable> unreadable;
    std::optional<Report> report =
        loadGroupReport(c, settings.db, options.from, group, &unreadable);
    if (!report) return 2;
    baseline.reportID = report->Id;
    baseline.how = "init --from";
    what = "report " + idHex(report->Id) + " " + quoteField(report->Date) + " is the baseline";
    if (!unreadable.empty()) {
      what += " (" + std::to_string(unreadable.size()) +
              " entries of it could not be read: they have no value in the baseline)";
    }
  } else {
    if (!validateParaCount(settings)) return 2;
    std::optional<CheckedScan> scan = scanIntoReport(c, settings, options.settings.policy);
    if (!scan) return 2;
    // scanIntoReport has already stored the report at this point, so only the baseline is
    // withheld. The message gives the report's ID so that the user can still choose it with
    // --from.
    if (!scan->unreadable.empty()) {
      logFailure("init needs a complete scan, and " + std::to_string(scan->unreadable.size()) +
                 " entries could not be read; no baseline made (report " + idHex(scan->report.Id) +
                 " is stored; `korvanectl init --from` takes it as it is)");
      return 2;
    }
    baseline.reportID = scan->report.Id;
    baseline.how = "init";
    what = "report " + idHex(scan->report.Id) + " " + quoteField(scan->report.Date) + " with " +
           std::to_string(scan->files) + " files is the baseline";
  }
  return storeAndTell(c, settings, &baseline, what);
}

// Moves the group's baseline to newer values. With PATH or --packaged the baseline keeps its
// report and gains entries that override it; without them it moves to the newer report as a whole.
// Either way a new baseline document is stored, and the result is 0 or 2.
int acceptReport(const Settings& settings, const CtlOptions& options) {
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  mongoc_client_t* c = client.get();
  const Group group{settings.reportName, settings.host, groupPath(settings.path)};
  bool ok = false;
  std::optional<Baseline> current = currentBaseline(c, settings.db, group, &ok);
  // Tested before current, so that a failed read is not reported as a missing baseline.
  if (!ok) return 2;
  if (!current) {
    logFailure("no baseline for " + groupText(group) +
               " to accept into: make one with `korvanectl init`");
    return 2;
  }

  std::string idText = options.acceptID;
  // Without an ID the newest complete report of the group is taken.
  if (idText.empty()) {
    std::optional<std::string> newest = newestComplete(c, settings.db, group, &ok);
    if (!ok) return 2;
    if (!newest) {
      logFailure("no complete report of " + groupText(group) +
                 " to accept; name one: `korvanectl accept ID`");
      return 2;
    }
    // Nothing would change only if all four hold. A baseline with entries of its own on the same
    // report is not equal to that report: a plain accept drops those entries, so it has to go on.
    if (*newest == current->reportID && current->entries.empty() && !options.packaged &&
        options.paths.empty()) {
      printOut("the baseline " + idHex(current->id) + " already stands on report " +
               idHex(*newest) + ", the newest complete one; nothing accepted\n");
      return 0;
    }
    // newestComplete gives raw bytes, while loadGroupReport expects the text a user would type.
    idText = idHex(*newest);
  }
  std::vector<Unreadable> unreadable;
  std::optional<Report> report = loadGroupReport(c, settings.db, idText, group, &unreadable);
  if (!report) return 2;

  // The baseline's values, for what is kept, and the report's.
  std::optional<Report> baseReport = loadReport(c, settings.db, idHex(current->reportID));
  // The baseline document holds only a report ID and its overriding entries. Without the report
  // under it the old values cannot be worked out, so accept ends here.
  if (!baseReport) return 2;
  TreeEntries base;
  TreeEntries newer;
  // base is the old report with the baseline's entries applied, newer is the chosen report alone.
  // Both come back sorted by path and relative to the root, which findEntry and compareTrees build
  // on.
  if (!readBaselineEntries(c, settings.db, *current, *baseReport, &base) ||
      !readTreeEntries(c, settings.db, *report, &newer)) {
    return 2;
  }

  // A copy, so the group, the report and the entries carry over until a branch changes them.
  // storeBaseline gives the copy a new id, sequence and time, which leaves the document of the
  // current baseline as it was.
  Baseline next = *current;
  // Being a map, it holds a path once even if several selections cover it, and it gives the
  // printed lines their order.
  std::map<std::string, BaselineEntry> chosen;
  std::string what;
  if (options.packaged || !options.paths.empty()) {
    // Only some paths: the baseline keeps its report, and takes those paths'
    // entries whole, digest and attributes (or their absence), from the newer
    // report.
    std::vector<std::string> selected;
    // Brings the user's paths to the form of the tree entries. In the group "/srv/data",
    // "/srv/data/etc/" becomes "etc", and "/srv/data" itself becomes "", which selects everything.
    // The root needs its own case because pathBelow returns it unchanged.
    for (const std::string& path : options.paths) {
      const std::string normal = groupPath(path);
      selected.push_back(normal == group.path ? std::string() : pathBelow(group.path, normal));
    }
    if (options.packaged) {
      Verdict verdict;
      verdict.newer = *report;
      // compareTrees has to fill the verdict before markPackaged works on it; the packaged list is
      // read only after both.
      compareTrees(base, newer, unreadable, group.path, options.settings.policy, &verdict);
      markPackaged(options, &verdict);
      // These paths join the ones given by hand, so --packaged together with PATH accepts the
      // union of both.
      for (const auto& [path, package] : verdict.packaged) {
        selected.push_back(pathBelow(group.path, path));
      }
      // With PATH given as well there may still be something to accept, so only --packaged alone
      // stops here, and with status 0.
      if (verdict.packaged.empty() && options.paths.empty()) {
        printOut("no change of report " + idHex(report->Id) +
                 " is one that an installed package records; the baseline stays\n");
        return 0;
      }
    }
    std::size_t skipped = 0;
    // Decides on one selected path; entry is null when the newer report does not have it.
    // Unreadable paths are tested first, because a file that could not be read may be missing from
    // the report and would otherwise be accepted as gone.
    const auto take = [&](const std::string& path, const TreeEntry* entry) {
      if (isUnreadable(path, unreadable)) {
        ++skipped;
        return;
      }
      const TreeEntry* known = findEntry(base, path);
      // An entry equal to the known one is left out, so chosen, its count and the printed lines
      // hold only real changes.
      if (known != nullptr && entry != nullptr && *known == *entry) return;
      if (known == nullptr && entry == nullptr) return;
      chosen[path] = entryOf(path, entry);
    };
    // This pass finds new and changed paths, the next one those that are gone. With base a=1, b=2,
    // c=3 and newer a=1, b=9, d=4, all selected, chosen gets b=9 and d=4 here and c as gone below:
    // 3 paths.
    for (const TreeEntry& entry : newer) {
      if (isSelected(entry.path, selected)) take(entry.path, &entry);
    }
    for (const TreeEntry& entry : base) {
      // The findEntry test keeps a path that both trees have from being taken a second time, as
      // gone.
      if (isSelected(entry.path, selected) && findEntry(newer, entry.path) == nullptr) {
        take(entry.path, nullptr);
      }
    }
    // Entries from earlier accepts stay in next unless this one chose the same path, since the
    // report under the baseline has not changed.
    applyEntries(chosen, &next);
    next.how = options.packaged ? "accept --packaged" : "accept PATH";
    what = "accepted " + std::to_string(chosen.size()) + (chosen.size() == 1 ? " path" : " paths") +
           " of report " + idHex(report->Id);
    if (skipped > 0) {
      what += " (" + std::to_string(skipped) + " unreadable in it: their baseline values stay)";
    }
    std::string lines;
    for (const auto& [path, entry] : chosen) {
      // One tab-separated line for each change. The hash tells a new value from a removal, and
      // pathUnder turns the relative path back into a full one.
      lines += std::string(entry.hash ? "accepted\t" : "accepted gone\t") +
               quoteField(pathUnder(group.path, path)) + "\n";
    }
    printOut(lines);
  } else {
    // The whole report, but for what it could not read: there the baseline
    // keeps the values it knew.
    next.reportID = report->Id;
    // The old entries overrode the old report, so they must not override the new one. What they
    // said is already worked into base, from which the loop below takes what has to stay.
    next.entries.clear();
    // If the report could not read "etc/shadow" and base knows it, its old hash and attributes
    // become an entry of the new baseline; without that the path would have no value. An
    // unreadable path that base does not know gets no entry.
    for (const TreeEntry& entry : base) {
      if (isUnreadable(entry.path, unreadable)) chosen[entry.path] = entryOf(entry.path, &entry);
    }
    applyEntries(chosen, &next);
    next.how = "accept";
    what = "report " + idHex(report->Id) + " " + quoteField(report->Date) + " is the baseline";
    if (!unreadable.empty()) {
      what += "; " + std::to_string(unreadable.size()) +
              " entries of it could not be read, and keep the values of the baseline before";
    }
  }
  return storeAndTell(c, settings, &next, what);
}

}  // namespace integrity
