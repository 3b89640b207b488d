// SPDX-License-Identifier: Apache-2.0

#include "store/records.hpp"

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace integrity {
namespace {

constexpr std::size_t kIdSize = sizeof(bson_oid_t);

using Field = std::pair<std::string_view, std::string*>;

void appendId(bson_t* document, const char* key, const std::string& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.data(), kIdSize);
  BSON_APPEND_OID(document, key, &oid);
}

// bson_append_utf8 with an explicit length copies the bytes without checking
// them, so a path that is not UTF-8 is stored as it is.
void appendText(bson_t* document, const char* key, const std::string& text) {
  bson_append_utf8(document, key, -1, text.data(), static_cast<int>(text.size()));
}

// The value's bytes if its type may fill a record field, else empty.
std::string fieldBytes(const bson_iter_t* iter) {
  uint32_t length = 0;
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_UTF8: {
      const char* text = bson_iter_utf8(iter, &length);
      return std::string(text, length);
    }
    case BSON_TYPE_SYMBOL: {
      // The deprecated symbol type is a string too.
      const char* text = bson_iter_symbol(iter, &length);
      return std::string(text, length);
    }
    case BSON_TYPE_OID:
      return std::string(reinterpret_cast<const char*>(bson_iter_oid(iter)->bytes), kIdSize);
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      const uint8_t* data = nullptr;
      bson_iter_binary(iter, &subtype, &length, &data);
      if (subtype != BSON_SUBTYPE_BINARY && subtype != BSON_SUBTYPE_BINARY_DEPRECATED) return {};
      return std::string(reinterpret_cast<const char*>(data), length);
    }
    default:
      return {};
  }
}

void readFields(const bson_t* document, std::initializer_list<Field> fields) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) return;
  while (bson_iter_next(&iter)) {
    std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
    for (const Field& field : fields) {
      if (field.first == key) *field.second = fieldBytes(&iter);
    }
  }
}

void appendIdDisplay(std::string* out, const std::string& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("ObjectId(\"");
  for (char c : id) {
    auto byte = static_cast<unsigned char>(c);
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 15]);
  }
  out->append("\")");
}

}  // namespace

bool writeReport(const Report& report, bson_t* document) {
  if (!report.Id.empty() && report.Id.size() != kIdSize) return false;
  if (!report.Id.empty()) appendId(document, "_id", report.Id);
  appendText(document, "reportName", report.ReportName);
  appendText(document, "host", report.Host);
  appendText(document, "path", report.Path);
  appendText(document, "date", report.Date);
  return true;
}

bool writeFileHash(const FileHash& fileHash, bson_t* document) {
  if (!fileHash.Id.empty() && fileHash.Id.size() != kIdSize) return false;
  if (fileHash.ReportID.size() != kIdSize) return false;
  if (!fileHash.Id.empty()) appendId(document, "_id", fileHash.Id);
  appendId(document, "reportID", fileHash.ReportID);
  appendText(document, "filePath", fileHash.FilePath);
  appendText(document, "hash", fileHash.Hash);
  return true;
}

bool writeCheckEntry(const CheckEntry& entry, bson_t* document) {
  if (!entry.Id.empty() && entry.Id.size() != kIdSize) return false;
  if (entry.ReportID.size() != kIdSize) return false;
  if (!entry.Id.empty()) appendId(document, "_id", entry.Id);
  appendId(document, "reportID", entry.ReportID);
  appendText(document, "path", entry.Path);
  appendAttributes(document, entry.Attributes);
  return true;
}

void appendAttributes(bson_t* document, std::string_view record) {
  bson_append_binary(document, kAttributesKey, -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(record.data()),
                     static_cast<uint32_t>(record.size()));
}

Report readReport(const bson_t* document) {
  Report report;
  readFields(document, {{"_id", &report.Id},
                        {"reportName", &report.ReportName},
                        {"host", &report.Host},
                        {"path", &report.Path},
                        {"date", &report.Date}});
  return report;
}

FileHash readFileHash(const bson_t* document) {
  FileHash fileHash;
  readFields(document, {{"_id", &fileHash.Id},
                        {"reportID", &fileHash.ReportID},
                        {"filePath", &fileHash.FilePath},
                        {"hash", &fileHash.Hash}});
  return fileHash;
}

std::string displayForm(const Report& report) {
  std::string out = "{";
  appendIdDisplay(&out, report.Id);
  out += " " + report.ReportName + " " + report.Host + " " + report.Path + " " + report.Date + "}";
  return out;
}

std::string displayForm(const FileHash& fileHash) {
  std::string out = "{";
  appendIdDisplay(&out, fileHash.Id);
  out.push_back(' ');
  appendIdDisplay(&out, fileHash.ReportID);
  out += " " + fileHash.FilePath + " " + fileHash.Hash + "}";
  return out;
}

std::optional<bson_oid_t> parseReportID(std::string_view text, std::string* error) {
  bool valid = text.size() == 24 &&
               text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!valid) {
    *error = "invalid report ID \"" + std::string(text) + "\": must be 24 hexadecimal digits";
    return std::nullopt;
  }
  bson_oid_t id;
  bson_oid_init_from_string(&id, std::string(text).c_str());
  return id;
}

}  // namespace integrity
