// SPDX-License-Identifier: Apache-2.0

// Stored documents as the server might hand them back: any BSON, with any
// types under the record's keys, must read into a Report and a FileHash,
// print, and write back to a document that reads to the same record. The same
// bytes are also read as a report identifier.
#include <bson/bson.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/records.hpp"

namespace {

using integrity::FileHash;
using integrity::Report;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// What a field holds after reading value: strings, identifiers and binary of
// subtype 0 or 2 byte for byte, anything else empty.
std::string valueBytes(const bson_value_t& value) {
  switch (value.value_type) {
    case BSON_TYPE_UTF8:
      return {value.value.v_utf8.str, value.value.v_utf8.len};
    case BSON_TYPE_SYMBOL:
      return {value.value.v_symbol.symbol, value.value.v_symbol.len};
    case BSON_TYPE_OID:
      return {reinterpret_cast<const char*>(value.value.v_oid.bytes), 12};
    case BSON_TYPE_BINARY:
      if (value.value.v_binary.subtype != BSON_SUBTYPE_BINARY &&
          value.value.v_binary.subtype != BSON_SUBTYPE_BINARY_DEPRECATED) {
        return {};
      }
      return {reinterpret_cast<const char*>(value.value.v_binary.data),
              value.value.v_binary.data_len};
    default:
      return {};
  }
}

// The field under key as bson_iter_value sees it; of repeated keys the last
// one counts, as it does when the record is read.
std::string fieldOf(const bson_t* document, std::string_view key) {
  std::string bytes;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) return bytes;
  while (bson_iter_next(&iter)) {
    if (std::string_view(bson_iter_key(&iter), bson_iter_key_len(&iter)) == key) {
      bytes = valueBytes(*bson_iter_value(&iter));
    }
  }
  return bytes;
}

std::string idText(const std::string& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "ObjectId(\"";
  for (unsigned char byte : id) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text + "\")";
}

void expectKeys(const bson_t* document, std::initializer_list<std::string_view> keys) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) fail("written document does not iterate");
  for (std::string_view key : keys) {
    if (!bson_iter_next(&iter) || key != bson_iter_key(&iter)) fail("written keys out of order");
  }
  if (bson_iter_next(&iter)) fail("written document has extra keys");
}

bool writableId(const std::string& id) { return id.empty() || id.size() == 12; }

void checkReport(const bson_t* document) {
  const Report report = integrity::readReport(document);
  const Report want{fieldOf(document, "_id"), fieldOf(document, "reportName"),
                    fieldOf(document, "host"), fieldOf(document, "path"),
                    fieldOf(document, "date")};
  if (report != want) fail("readReport");
  const std::string shown = "{" + idText(report.Id) + " " + report.ReportName + " " + report.Host +
                            " " + report.Path + " " + report.Date + "}";
  if (integrity::displayForm(report) != shown) fail("displayForm(Report)");

  bson_t written = BSON_INITIALIZER;
  const bool wrote = integrity::writeReport(report, &written);
  if (wrote != writableId(report.Id)) fail("writeReport refuses the wrong records");
  if (!wrote) {
    if (!bson_empty(&written)) fail("refused Report appended fields");
  } else {
    if (integrity::readReport(&written) != report) fail("Report does not read back the same");
    if (report.Id.empty()) {
      expectKeys(&written, {"reportName", "host", "path", "date"});
    } else {
      expectKeys(&written, {"_id", "reportName", "host", "path", "date"});
    }
  }
  bson_destroy(&written);
}

void checkFileHash(const bson_t* document) {
  const FileHash fileHash = integrity::readFileHash(document);
  const FileHash want{fieldOf(document, "_id"), fieldOf(document, "reportID"),
                      fieldOf(document, "filePath"), fieldOf(document, "hash")};
  if (fileHash != want) fail("readFileHash");
  const std::string shown = "{" + idText(fileHash.Id) + " " + idText(fileHash.ReportID) + " " +
                            fileHash.FilePath + " " + fileHash.Hash + "}";
  if (integrity::displayForm(fileHash) != shown) fail("displayForm(FileHash)");

  bson_t written = BSON_INITIALIZER;
  const bool wrote = integrity::writeFileHash(fileHash, &written);
  if (wrote != (writableId(fileHash.Id) && fileHash.ReportID.size() == 12)) {
    fail("writeFileHash refuses the wrong records");
  }
  if (!wrote) {
    if (!bson_empty(&written)) fail("refused FileHash appended fields");
  } else {
    if (integrity::readFileHash(&written) != fileHash) fail("FileHash does not read back the same");
    if (fileHash.Id.empty()) {
      expectKeys(&written, {"reportID", "filePath", "hash"});
    } else {
      expectKeys(&written, {"_id", "reportID", "filePath", "hash"});
    }
  }
  bson_destroy(&written);
}

// Report identifiers as the user types them: exactly the 24-digit hexadecimal
// ones read, to the identifier that prints as the same digits.
void checkReportID(std::string_view text) {
  std::string error;
  const std::optional<bson_oid_t> id = integrity::parseReportID(text, &error);
  bool hex = text.size() == 24;
  for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (id.has_value() != hex) fail("parseReportID accepts the wrong text");
  if (!id) {
    if (error.empty()) fail("parseReportID failed without a message");
    return;
  }
  char printed[25];
  bson_oid_to_string(&*id, printed);
  for (std::size_t i = 0; i < 24; ++i) {
    if (printed[i] != std::tolower(static_cast<unsigned char>(text[i]))) {
      fail("identifier prints differently");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkReportID(text);
  if (text.size() > 24) checkReportID(text.substr(0, 24));

  if (size < 5) return 0;
  // The length word and the final zero are set to fit, so that mutated
  // documents still open and the elements inside are what varies.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::memcpy(bytes.get(), data, size);
  const auto length = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  bytes[size - 1] = 0;

  bson_t document;
  if (!bson_init_static(&document, bytes.get(), size)) fail("bson_init_static refused a document");
  checkReport(&document);
  checkFileHash(&document);
  return 0;
}
