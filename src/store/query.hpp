// SPDX-License-Identifier: Apache-2.0

// Queries and deletions on the stored reports, for korvanectl. Each works on
// a client the caller owns and opens its own collection. A failed command is
// logged as a failure of the run (exitStatus() 1) and the function returns
// false; what was read before the failure stays in the result.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "store/handles.hpp"
#include "store/records.hpp"

namespace integrity {

// (path, digest text) pairs of one report, in the server's order.
using FileDigests = std::vector<std::pair<std::string, std::string>>;

// One entry of a stored report: its path (below the report's root where the
// reader says so, "" for the root itself), the MD5 text of a regular file
// (empty for any other entry), and its attribute record (attributecodec.hpp;
// empty in a report that korvane scan made, which records none).
struct TreeEntry {
  std::string path;
  std::string hash;
  std::string attributes;

  bool operator==(const TreeEntry&) const = default;
};
using TreeEntries = std::vector<TreeEntry>;

// A cursor over the file hashes of report `id`, whole, in the server's order.
// Free it before collection. (Asking only for the path and digest saves a
// few bytes per document but costs FerretDB a copy of each: a fifth of its
// time on a read.)
CursorPtr findFileDigests(mongoc_collection_t* collection, const bson_oid_t& id);

// Advances cursor to its next file hash whose path is a string, skipping
// any other, and reads it into *record. False at the cursor's end or error.
bool nextFileDigest(mongoc_cursor_t* cursor, FileHash* record);

// Appends every file hash of report `id` whose path is a string to *out.
bool readFileDigests(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                     FileDigests* out);

// Appends every entry of report `id` to *out with its path as stored: first
// its file hashes whose path is a string (hash and, where there is one, the
// attribute record), then its check entries (kCheckEntryCollection) whose
// path is a string (attribute record, no hash), each in the server's order.
// A report that korvane scan stored has no check entries, and file hashes
// without attributes. ctl/baseline.hpp's readTreeEntries puts them below the
// report's root.
bool readReportEntries(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                       TreeEntries* out);

// Appends the reports that match filter to *out, newest first (date, then
// _id, both descending), at most limit of them (0: no limit). With idTypes,
// also appends there the BSON type of each report's _id (BSON_TYPE_EOD when
// it has none), so that an Id read from another type is told from an
// ObjectId's.
bool findReports(mongoc_client_t* client, const DBConnect& db, const bson_t* filter,
                 std::int64_t limit, std::vector<Report>* out,
                 std::vector<bson_type_t>* idTypes = nullptr);

// Appends the distinct ObjectId values of reportID in the file-hash
// collection to *ids, as 12-byte strings; values of any other type are left
// out.
bool readFileHashReportIDs(mongoc_client_t* client, const DBConnect& db,
                           std::vector<std::string>* ids);

// The same of the check entries (kCheckEntryCollection).
bool readCheckEntryReportIDs(mongoc_client_t* client, const DBConnect& db,
                             std::vector<std::string>* ids);

// How many file hashes report `id` has, in *count.
bool countFileHashes(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                     std::int64_t* count);

// Deletes the report document `id`; *deleted is 0 or 1.
bool deleteReport(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                  std::int64_t* deleted);

// Deletes every file hash of report `id`; *deleted is how many.
bool deleteFileHashes(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                      std::int64_t* deleted);

// How many check entries report `id` has, and deleting them.
bool countCheckEntries(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                       std::int64_t* count);
bool deleteCheckEntries(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                        std::int64_t* deleted);

// The ObjectId held in a 12-byte identifier string.
bson_oid_t oidOf(const std::string& id);

}  // namespace integrity
