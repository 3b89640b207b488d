// SPDX-License-Identifier: Apache-2.0

// The stored documents, Report and FileHash, and the CheckEntry of a
// korvanectl check: building their BSON, reading it back, the form in which
// list and data print them, and report identifiers as the user types them.
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>

namespace integrity {

// The collection of a korvanectl check's entries that are not regular files
// (directories, the root among them, symlinks, devices, FIFOs, sockets), one
// CheckEntry each; korvane's own commands never read it. (Named here, in the
// store, which writes it; korvanectl's other collections are in
// ctl/baseline.hpp.)
inline constexpr const char* kCheckEntryCollection = "checkEntry";

// The key of an entry's attribute record (store/attributecodec.hpp), binary
// of subtype 0, in a check's file hashes and check entries. Short: the local
// database stores every key of every document.
inline constexpr const char* kAttributesKey = "attrs";

// Identifier fields hold raw bytes: empty, or the 12 bytes of an ObjectId.
// A record read back may hold other bytes there (see readReport).
struct Report {
  std::string Id;
  std::string ReportName;
  std::string Host;
  std::string Path;
  std::string Date;

  bool operator==(const Report&) const = default;
};

struct FileHash {
  std::string Id;
  std::string ReportID;
  std::string FilePath;
  std::string Hash;

  bool operator==(const FileHash&) const = default;
};

// An entry of a check that is not a regular file: Path as the walk writes it
// (the root itself as given), Attributes its record (attributecodec.hpp).
struct CheckEntry {
  std::string Id;
  std::string ReportID;
  std::string Path;
  std::string Attributes;

  bool operator==(const CheckEntry&) const = default;
};

// Appends the record's fields to document as
// {_id, reportName, host, path, date} / {_id, reportID, filePath, hash},
// leaving out an empty Id. Strings go in as the bytes held, UTF-8 or not.
// Returns false, appending nothing, when Id is neither empty nor 12 bytes or
// ReportID is not 12 bytes.
bool writeReport(const Report& report, bson_t* document);
bool writeFileHash(const FileHash& fileHash, bson_t* document);

// Appends {_id, reportID, path, attrs} as writeFileHash does, attrs as
// binary of subtype 0. Returns false, appending nothing, on the same ids.
bool writeCheckEntry(const CheckEntry& entry, bson_t* document);

// Appends record under kAttributesKey as binary of subtype 0 (a check's file
// hash has it after its hash).
void appendAttributes(bson_t* document, std::string_view record);

// The record in document. A field whose key is missing, or whose value is not
// a string, an ObjectId or binary of subtype 0 or 2, stays empty; those three
// are taken byte for byte into any field. Other keys are ignored.
Report readReport(const bson_t* document);
FileHash readFileHash(const bson_t* document);

// {ObjectId("<hex>") name host path date} and
// {ObjectId("<hex>") ObjectId("<hex>") path hash}: strings as their bytes,
// identifiers as two lowercase hex digits per byte held.
std::string displayForm(const Report& report);
std::string displayForm(const FileHash& fileHash);

// The identifier written as exactly 24 hexadecimal digits of either case.
// Otherwise returns nothing and sets *error to the message to log.
std::optional<bson_oid_t> parseReportID(std::string_view text, std::string* error);

}  // namespace integrity
