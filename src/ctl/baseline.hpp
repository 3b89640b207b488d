// SPDX-License-Identifier: Apache-2.0

// What korvanectl keeps in the database beside the reports, in collections of
// its own: its record of each report that a check stored (checkRecord), the
// accepted baseline of each group of reports (baseline), and the sequence
// that orders both (sequence). The order of reports and baselines comes from
// the database, one for every host: the sequence is one counter that the
// server increments, and each record carries the server's time beside its
// number. Nothing here comes from the host's clock or the report's date.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "ctl/verdict.hpp"
#include "store/query.hpp"
#include "store/records.hpp"

namespace integrity {

// The reports of one tree of one host: name, host label and path as korvane
// stores them, the path normalized (see groupPath), so "tree/", "tree//" and
// "tree" are one group.
struct Group {
  std::string reportName;
  std::string host;
  std::string path;

  auto operator<=>(const Group&) const = default;
};

// path with every run of "/" written as one and no "/" at the end, except a
// path of slashes only, which is "/". Links and "." are left as they are.
std::string groupPath(std::string_view path);

Group groupOf(const Report& report);

// file below root: what follows root and its "/", as a scan writes it
// (root may end in "/", giving "//"); file itself when it is not below root.
std::string pathBelow(std::string_view root, std::string_view file);

// Whether path is dir itself or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view dir);

// The path a verdict shows for a path below the group's root (the root
// itself for "").
std::string pathUnder(std::string_view groupRoot, std::string_view below);

// Where korvanectl's record says a report stands. kNone: no record, a report
// that `korvane scan` stored, or one stored before records were kept.
enum class ReportState { kNone, kStoring, kComplete, kTrouble, kIncomplete };

// "storing", "complete", "trouble", "incomplete", or "scan" for kNone.
const char* stateName(ReportState state);

struct CheckRecord {
  std::string reportID;  // the report's 12 bytes, also the record's _id
  Group group;
  std::int64_t sequence = 0;
  std::int64_t storedAt = 0;  // the server's time when storing began, ms since the epoch
  ReportState state = ReportState::kNone;
  std::int64_t files = 0;
  std::vector<Unreadable> unreadable;  // paths below the root
};

// A path of a baseline that differs from its report: the entry accepted from
// a later report, taken whole (its digest, empty for an entry that is not a
// regular file, and its attribute record, empty where that report recorded
// none), or no hash when the path was accepted as gone.
struct BaselineEntry {
  std::string path;  // below the root, "" for the root itself
  std::optional<std::string> hash;
  std::string attributes;  // empty when hash is none

  bool operator==(const BaselineEntry&) const = default;
};

// One accepted baseline of a group: its report, with entries that later
// accepts changed. Every accept stores a new one; a group's baseline is its
// one with the highest sequence number.
struct Baseline {
  std::string id;  // 12 bytes
  Group group;
  std::string reportID;
  std::vector<BaselineEntry> entries;  // sorted by path, one per path
  std::int64_t sequence = 0;
  std::int64_t acceptedAt = 0;  // the server's time, ms since the epoch
  std::string how;              // "init", "accept", ...
  std::string user, sudoUser, databaseUser;
};

// The collections' names, beside reportCollection and fileHashCollection.
inline constexpr const char* kCheckRecordCollection = "checkRecord";
inline constexpr const char* kBaselineCollection = "baseline";
inline constexpr const char* kSequenceCollection = "sequence";
// A check's entries that are not regular files are in kCheckEntryCollection
// ("checkEntry", store/records.hpp), beside the file hashes.

// Each function below logs a failure (exitStatus() 1) and returns false or
// nothing; *ok, where there is one, says whether every command succeeded.

// The next number of the sequence: the server increments one counter.
std::optional<std::int64_t> nextSequence(mongoc_client_t* client, const DBConnect& db);

// The server's time now, ms since the epoch (isMaster's localTime), or 0
// when the server does not tell it.
std::optional<std::int64_t> serverTime(mongoc_client_t* client);

// Stores record as the report's record with state storing, its sequence
// number and storedAt (left out when 0).
bool beginCheckRecord(mongoc_client_t* client, const DBConnect& db, const CheckRecord& record);

// Sets the state, the count of files and the unreadable entries of the
// record of record.reportID.
bool finishCheckRecord(mongoc_client_t* client, const DBConnect& db, const CheckRecord& record);

// The records of the reports whose identifiers are in reportIDs (all records
// when reportIDs is null), in no order.
bool readCheckRecords(mongoc_client_t* client, const DBConnect& db,
                      const std::vector<std::string>* reportIDs, std::vector<CheckRecord>* out);

// The records of the reports of group, in no order.
bool readGroupRecords(mongoc_client_t* client, const DBConnect& db, const Group& group,
                      std::vector<CheckRecord>* out);

// Stores baseline as a new baseline of its group, with a new id, the next
// sequence number and the server's time; fills in id and sequence.
bool storeBaseline(mongoc_client_t* client, const DBConnect& db, Baseline* baseline);

// The current baseline of each group (of group only, when given).
bool readBaselines(mongoc_client_t* client, const DBConnect& db, const Group* group,
                   std::vector<Baseline>* out);

// The current baseline of group; nothing when it has none or on failure
// (*ok false then).
std::optional<Baseline> currentBaseline(mongoc_client_t* client, const DBConnect& db,
                                        const Group& group, bool* ok);

// Every entry of report below its root (see entriesBelow): its file hashes
// and its check entries, with their digests and attribute records.
bool readTreeEntries(mongoc_client_t* client, const DBConnect& db, const Report& report,
                     TreeEntries* out);

// The baseline's entries: those of its report (readTreeEntries; report is
// the baseline's) with the baseline's entries applied, sorted by path, one
// per path.
bool readBaselineEntries(mongoc_client_t* client, const DBConnect& db, const Baseline& baseline,
                         const Report& report, TreeEntries* out);

// Deletes the record of report `id`, if there is one.
bool deleteCheckRecord(mongoc_client_t* client, const DBConnect& db, const std::string& reportID);

// The indices of reports, newest first: the reports with a record by its
// sequence number, then the others (stored by `korvane scan`, or before
// korvanectl kept records) by identifier, whose first bytes are the time of
// the host that made it: they have no place in the database's order.
std::vector<std::size_t> newestFirst(const std::vector<Report>& reports,
                                     const std::map<std::string, CheckRecord>& records);

// The records of reports, by report identifier.
bool readRecordsOf(mongoc_client_t* client, const DBConnect& db, const std::vector<Report>& reports,
                   std::map<std::string, CheckRecord>* out);

// How long a report without a complete record counts as being stored, by
// the server's clock: a check of the largest trees stores in less.
inline constexpr std::int64_t kStoringGraceMs = 24LL * 3600 * 1000;

// Whether report is still being stored at server time now (0: unknown, then
// the host's clock stands in): its record says storing and is younger than
// the grace, or it has no record and its identifier is that young.
bool beingStored(const Report& report, const CheckRecord* record, std::int64_t now);

// digests of a report whose root is root, as paths below that root, sorted
// by path, of a path held twice the first kept.
FileDigests digestsBelow(FileDigests digests, std::string_view root);

// entries of a report whose root is root, as readReportEntries gives them,
// with paths below that root (pathBelow; the root itself, written as the
// report's path, is ""), sorted by path, of a path held twice the first kept.
TreeEntries entriesBelow(TreeEntries entries, std::string_view root);

// stored (sorted by path, one per path) with a baseline's entries (the
// same) applied: an entry with a hash replaces or adds its path whole, one
// without removes it.
TreeEntries applyBaselineEntries(TreeEntries stored, const std::vector<BaselineEntry>& entries);

// The (path, digest) pairs of the regular files of entries (those with a
// digest), in their order: for the comparison of digests alone.
FileDigests fileDigestsOf(const TreeEntries& entries);

}  // namespace integrity
