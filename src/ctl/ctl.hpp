// SPDX-License-Identifier: Apache-2.0

// korvanectl's operations, one per file of src/ctl/. Each returns the exit
// status of its verdict (0, or 1 for differences found); a failure is logged
// where it happens and makes the run end with status 2 (see exitStatus()).
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "ctl/baseline.hpp"
#include "ctl/settings.hpp"
#include "ctl/verdict.hpp"
#include "store/query.hpp"
#include "store/records.hpp"

namespace integrity {

struct CheckRun;

// The command line's options and operands, and korvanectl.conf, for every
// operation.
struct CtlOptions {
  CtlSettings settings;
  bool json = false;
  bool ndjson = false;  // check, diff: one JSON object per line (also [output] ndjson)
  // check: where checkTree leaves the verdict it printed, for
  // checkAndDeliver; nothing for the other operations.
  CheckRun* run = nullptr;
  std::string against;                             // check: the pinned baseline, empty for none
  std::string hostFilter, nameFilter, pathFilter;  // reports: empty matches all
  bool hostGiven = false, nameGiven = false, pathGiven = false;
  std::int64_t last = 0;     // reports: at most this many, 0 for all
  std::string older, newer;  // diff
  std::int64_t keep = 0;     // prune
  bool dryRun = false;
  std::vector<std::string> alsoKeep;
  std::string from;                       // init: the stored report to start from
  std::string acceptID;                   // accept: the report, empty for the newest complete one
  std::vector<std::string> paths;         // accept: only these paths (and what lies below them)
  bool packaged = false;                  // accept: only changes that installed packages record
  std::string dpkgDir = "/var/lib/dpkg";  // where dpkg keeps what packages installed
};

// What check and init stored: the new report, its entries below its root
// (sorted, the root itself as ""), how many of them are regular files, the
// entries that could not be read, and korvanectl's record of it.
struct CheckedScan {
  Report report;
  TreeEntries entries;
  std::size_t files = 0;
  std::vector<Unreadable> unreadable;
};

// Whether settings.paraCount can run a scan: a whole number of at least 1.
// Logs which it is not, with the value as integrity.conf writes it, when not.
bool validateParaCount(const Settings& settings);

// Scans settings.path for a check, every entry with its attributes and each
// regular file with both digests, leaving out what policy excludes, and
// stores the report with korvanectl's record of it (storing, then complete
// or trouble). Nothing, after logging why, when the root cannot be read or
// the report was not stored in full (the record then says incomplete).
std::optional<CheckedScan> scanIntoReport(mongoc_client_t* client, const Settings& settings,
                                          const Policy& policy);

// "NAME HOST PATH" of a group, each field quoted for a space-separated line.
std::string groupText(const Group& group);

// The verdict between older and newer, entries of two reports (paths below
// their roots, "" for the root itself; sorted by path, of a path held twice
// the first kept): fills the lists of verdict with the paths shown under
// groupRoot, in ascending byte order.
//
// When either report recorded no attributes at all (one that `korvane scan`
// made), only regular files take part and only their MD5 counts, as before
// attributes were recorded: verdict->changes and ->notable stay empty.
// Otherwise every entry takes part and each attribute counts (changes.hpp),
// content by SHA-256 where both records hold one, else by MD5; each changed
// path has its changes in verdict->changes, each new one its notable marks
// in verdict->notable.
//
// policy: an excluded path takes no part on either side, nor does an
// unreadable entry there; the last rule that matches a path masks
// attributes, growth, new or missing entries. An unreadable entry, and
// whatever lies below it, is neither changed nor missing: it is listed as
// unreadable.
void compareTrees(TreeEntries older, TreeEntries newer, std::vector<Unreadable> unreadable,
                  const std::string& groupRoot, const Policy& policy, Verdict* verdict);

// digests as entries without attributes, for compareTrees.
TreeEntries treeEntriesOf(FileDigests digests);

// compareTrees of digests (content only), without a policy.
void compareTrees(FileDigests older, FileDigests newer, std::vector<Unreadable> unreadable,
                  const std::string& groupRoot, Verdict* verdict);

// Marks the changed files whose new digest is the one their installed
// package records (verdict->packaged), when the root is an absolute path and
// a package upgrade explains every change of the file (packageExplains:
// content, size, mtime, ctime, inode; a file whose MD5 stayed while its
// SHA-256 changed is never marked).
void markPackaged(const CtlOptions& options, Verdict* verdict);

// Prints verdict as options ask: text, or JSON.
void printVerdict(const Verdict& verdict, const CtlOptions& options);

// Scans settings.path, stores the report with its record, and prints the
// verdict against the group's baseline (or options.against). Without a
// baseline, scans nothing and returns 2. korvanectl runs it through
// checkAndDeliver (ctl/deliver.hpp), which mails and records its outcome.
int checkTree(const Settings& settings, const CtlOptions& options);

// Makes the group's first baseline: from a complete scan, or from the stored
// report options.from.
int initBaseline(const Settings& settings, const CtlOptions& options);

// Moves the group's baseline to a report (options.acceptID, or the newest
// complete report), whole or only options.paths or the packaged changes.
int acceptReport(const Settings& settings, const CtlOptions& options);

// Prints the reports that match the filters, newest first.
int listGroupReports(const Settings& settings, const CtlOptions& options);

// Prints the verdict between two stored reports.
int diffReports(const Settings& settings, const CtlOptions& options);

// Keeps the newest options.keep reports of each name, host and path, and
// those named in options.alsoKeep; deletes the others and file hashes whose
// report is gone, each report's document before its file hashes. Acts on
// ObjectIds only: a report whose _id is anything else is reported, left
// alone, counted as kept and takes no place among its group's newest, and
// file hashes whose reportID is no ObjectId are never deleted.
int pruneReports(const Settings& settings, const CtlOptions& options);

// Prints the settings in effect of integrity.conf and korvanectl.conf
// (confview.hpp), as text or with options.json as JSON, never a password.
// Logs what looks wrong: a `key="value"` in a comment of integrity.conf,
// which korvane reads all the same; a databaseHost that does not parse; a
// path that is missing or no directory; an exclude that matches nothing on
// this machine. None of them is a failure: returns 0. Needs no database.
int showConfig(const Settings& settings, const CtlOptions& options);

}  // namespace integrity
