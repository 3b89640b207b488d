// SPDX-License-Identifier: Apache-2.0

// The report store's operations. Each opens its own connections and closes
// them before it returns; failures are logged and make the run end with
// status 1.
#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "scan/attributes.hpp"
#include "scan/parallel.hpp"

namespace integrity {

// Stores one report {new identifier, reportName, host, path, local date} and
// one file-hash document per entry of fileMap.v under that identifier, on
// connections of their own, the report on one and the file hashes on up to
// two more, each with a batch in flight. Holds fileMap.mux throughout. Prints nothing on success.
void saveToDB(const std::string& reportName, const std::string& host, const std::string& path,
              SafeFileMap& fileMap, const DBConnect& db);

// saveToDB, returning the new report's identifier (12 bytes), or nothing when
// no connection could be made. Whether everything was stored shows in
// exitStatus(). With id, the report is stored under that identifier, made
// by the caller beforehand, instead of a new one.
std::string saveScan(const std::string& reportName, const std::string& host,
                     const std::string& path, SafeFileMap& fileMap, const DBConnect& db,
                     const bson_oid_t* id = nullptr);

// saveScan for korvanectl's check, whose scan records every entry: the
// report, then one file hash per regular file of entries (as saveScan's,
// with one more field, kAttributesKey, its attribute record), then one
// CheckEntry per other entry (directories, the root among them, symlinks,
// devices, FIFOs, sockets) in kCheckEntryCollection, each kind in the order
// of entries. The same guarantees as saveScan: identifiers made before a
// document is first sent, one wait per outage for the whole save, and for
// each kind a line "insert fileHash: N of M file hashes not stored: WHY" or
// "insert checkEntry: N of M entries not stored: WHY" (exitStatus() 1) when
// some were not stored; after a server that never came back, the kinds not
// yet sent get their line without being sent.
std::string saveCheckScan(const std::string& reportName, const std::string& host,
                          const std::string& path, const std::vector<ScannedEntry>& entries,
                          const DBConnect& db, const bson_oid_t* id = nullptr);

// Prints the display form of every report, one per line, in the server's
// order.
void listReports(const DBConnect& db);

// Prints the display form of every file hash of the report reportID (24
// hexadecimal digits of either case), one per line, in the server's order.
// An identifier of another form is logged and nothing is queried.
void listReportData(const std::string& reportID, const DBConnect& db);

// Prints each file of report olderID that report newerID lacks or holds with
// another digest, in the order the server returns olderID's files.
void compareReports(const std::string& olderID, const std::string& newerID, const DBConnect& db);

}  // namespace integrity
