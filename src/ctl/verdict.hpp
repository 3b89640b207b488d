// SPDX-License-Identifier: Apache-2.0

// The verdict of korvanectl's check and diff: what changed between two stored
// reports, and how it is read from the database and printed.
#pragma once

#include <mongoc/mongoc.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "store/query.hpp"
#include "store/records.hpp"

namespace integrity {

// An entry the newer scan could not read: a directory that could not be
// listed or a file that could not be read, with why ("open: permission
// denied"). It is neither changed nor missing: what it holds is unknown.
struct Unreadable {
  std::string path;
  std::string cause;

  bool operator==(const Unreadable&) const = default;
};

// One attribute of a changed entry, from what to what, as the verdict shows
// them (unquoted; the text form quotes them as words).
struct Change {
  std::string attribute;  // "type", "mode", "owner", "size", "mtime", "ctime", "inode", "links",
                          // "target", "device", "xattr", "acl", "flags" or "content"
  std::string name;       // an xattr's or ACL's name, "sha256" or "md5" for content; else empty
  std::string from, to;

  bool operator==(const Change&) const = default;
};

struct Verdict {
  std::optional<Report> older;  // nothing: the newer report is the first of its group
  Report newer;
  std::vector<std::string> changed;  // in both reports, with different digests
  // The newer MD5 of each changed path, in its order: empty for an entry that
  // is no regular file, and for a file whose MD5 stayed while its SHA-256
  // changed (an MD5 collision: that MD5 vouches for nothing).
  std::vector<std::string> changedTo;
  std::vector<std::string> missing;  // in the older report only
  std::vector<std::string> added;    // in the newer report only
  std::vector<Unreadable> unreadable;
  // Changed paths whose new digest is the one their installed package
  // records: path -> "NAME VERSION".
  std::map<std::string, std::string> packaged;
  // When both reports recorded attributes: what changed of each changed path
  // (every changed path has an entry, in attribute order), and the notable
  // marks of new paths that have any ("setuid", "world-writable", ...). Both
  // are empty for a content-only verdict.
  std::map<std::string, std::vector<Change>> changes;
  std::map<std::string, std::vector<std::string>> notable;
  std::string baselineID;           // the baseline compared with; empty for a report
  std::size_t acceptedEntries = 0;  // of that baseline, paths accepted from later reports
  bool otherGroup = false;          // the two reports are of different trees or hosts
};

// Fills the three lists of verdict, each in ascending byte order. A path that
// a report holds twice keeps the digest the server returned first.
void compareDigests(FileDigests older, FileDigests newer, Verdict* verdict);

// 2 when something was unreadable, else 0 when the three lists are empty,
// else 1 (as diff(1)).
int verdictStatus(const Verdict& verdict);

// The report named by 24 hexadecimal digits. Logs a failure and returns
// nothing when the text is no identifier, the find fails or no such report
// is stored.
std::optional<Report> loadReport(mongoc_client_t* client, const DBConnect& db,
                                 const std::string& idText);

}  // namespace integrity
