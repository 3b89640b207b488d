// SPDX-License-Identifier: Apache-2.0

#include "store/records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/handles.hpp"

namespace integrity {
namespace {

const std::string kId("\x5f\x1d\x00\xff\x01\x02\x03\x04\x05\x06\x07\x08", 12);
const std::string kOtherId("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
const std::string kNotUtf8("/srv/caf\xe9/\xff\xfe\x80", 13);

BsonPtr newDocument() { return BsonPtr(bson_new(), bson_destroy); }

// Each key with its type, in document order.
std::vector<std::pair<std::string, bson_type_t>> layout(const bson_t* document) {
  std::vector<std::pair<std::string, bson_type_t>> keys;
  bson_iter_t iter;
  bson_iter_init(&iter, document);
  while (bson_iter_next(&iter)) keys.emplace_back(bson_iter_key(&iter), bson_iter_type(&iter));
  return keys;
}

std::string textAt(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_UTF8(&iter)) return "<none>";
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  return std::string(text, length);
}

using Layout = std::vector<std::pair<std::string, bson_type_t>>;

TEST(WriteRecords, PutsTheKeysInOrderAndLeavesOutAnEmptyId) {
  BsonPtr report = newDocument();
  ASSERT_TRUE(
      writeReport(Report{kId, "weekly", "web1", "/srv", "2024-01-02_03:04:05"}, report.get()));
  EXPECT_EQ(layout(report.get()), (Layout{{"_id", BSON_TYPE_OID},
                                          {"reportName", BSON_TYPE_UTF8},
                                          {"host", BSON_TYPE_UTF8},
                                          {"path", BSON_TYPE_UTF8},
                                          {"date", BSON_TYPE_UTF8}}));

  BsonPtr noId = newDocument();
  ASSERT_TRUE(writeReport(Report{"", "", "", "", ""}, noId.get()));
  EXPECT_EQ(layout(noId.get()).front().first, "reportName");

  BsonPtr fileHash = newDocument();
  ASSERT_TRUE(writeFileHash(FileHash{"", kId, "/srv/a", "d41d8cd98f00b204e9800998ecf8427e"},
                            fileHash.get()));
  EXPECT_EQ(layout(fileHash.get()), (Layout{{"reportID", BSON_TYPE_OID},
                                            {"filePath", BSON_TYPE_UTF8},
                                            {"hash", BSON_TYPE_UTF8}}));
  BsonPtr withId = newDocument();
  ASSERT_TRUE(writeFileHash(FileHash{kOtherId, kId, "/a", "h"}, withId.get()));
  EXPECT_EQ(layout(withId.get()).front(), std::make_pair(std::string("_id"), BSON_TYPE_OID));
}

TEST(WriteRecords, ACheckEntryAndAFileHashWithAttributes) {
  const std::string record("\x01\x00\xff\x00", 4);
  BsonPtr entry = newDocument();
  ASSERT_TRUE(writeCheckEntry(CheckEntry{kOtherId, kId, kNotUtf8, record}, entry.get()));
  EXPECT_EQ(layout(entry.get()), (Layout{{"_id", BSON_TYPE_OID},
                                         {"reportID", BSON_TYPE_OID},
                                         {"path", BSON_TYPE_UTF8},
                                         {"attrs", BSON_TYPE_BINARY}}));
  EXPECT_EQ(textAt(entry.get(), "path"), kNotUtf8);
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, entry.get(), "attrs"));
  bson_subtype_t subtype;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&iter, &subtype, &length, &data);
  EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), record);

  BsonPtr refused = newDocument();
  EXPECT_FALSE(writeCheckEntry(CheckEntry{"", "short", "/a", record}, refused.get()));
  EXPECT_TRUE(bson_empty(refused.get()));

  // A check's file hash reads back as korvane scan's: the attributes are
  // one more key, which readFileHash leaves alone.
  BsonPtr fileHash = newDocument();
  const FileHash plain{kOtherId, kId, "/srv/a", "d41d8cd98f00b204e9800998ecf8427e"};
  ASSERT_TRUE(writeFileHash(plain, fileHash.get()));
  appendAttributes(fileHash.get(), record);
  EXPECT_EQ(layout(fileHash.get()).back(), std::make_pair(std::string("attrs"), BSON_TYPE_BINARY));
  EXPECT_EQ(readFileHash(fileHash.get()), plain);
  EXPECT_EQ(displayForm(readFileHash(fileHash.get())), displayForm(plain));
}

TEST(WriteRecords, KeepsStringBytesThatAreNotUtf8) {
  const std::string withNul("a\0b", 3);
  BsonPtr document = newDocument();
  ASSERT_TRUE(writeFileHash(FileHash{"", kId, kNotUtf8, withNul}, document.get()));
  EXPECT_EQ(textAt(document.get(), "filePath"), kNotUtf8);
  EXPECT_EQ(textAt(document.get(), "hash"), withNul);
  EXPECT_EQ(readFileHash(document.get()), (FileHash{"", kId, kNotUtf8, withNul}));

  const Report report{kId, kNotUtf8, "h\xc3", "/p", "2024-01-02_03:04:05"};
  BsonPtr reportDocument = newDocument();
  ASSERT_TRUE(writeReport(report, reportDocument.get()));
  EXPECT_EQ(readReport(reportDocument.get()), report);
}

TEST(WriteRecords, RefusesIdentifiersThatAreNotTwelveBytes) {
  struct Case {
    std::string id;
    std::string reportID;
  };
  const Case cases[] = {{"short", kId}, {kId + "x", kId}, {"", ""}, {"", "short"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.reportID);
    BsonPtr document = newDocument();
    EXPECT_FALSE(writeFileHash(FileHash{c.id, c.reportID, "/a", "h"}, document.get()));
    EXPECT_TRUE(bson_empty(document.get()));
  }
  BsonPtr document = newDocument();
  EXPECT_FALSE(writeReport(Report{"short", "n", "h", "p", "d"}, document.get()));
  EXPECT_TRUE(bson_empty(document.get()));
}

TEST(ReadRecords, TakesTextIdentifiersAndPlainBinaryByteForByte) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, reinterpret_cast<const uint8_t*>(kId.data()));
  const uint8_t bytes[] = {'b', 0x00, 0xff};
  BsonPtr document = newDocument();
  BSON_APPEND_UTF8(document.get(), "_id", "text id");   // a string in the identifier field
  BSON_APPEND_OID(document.get(), "reportName", &oid);  // an identifier in a text field
  bson_append_binary(document.get(), "host", -1, BSON_SUBTYPE_BINARY, bytes, 3);
  bson_append_binary(document.get(), "path", -1, BSON_SUBTYPE_BINARY_DEPRECATED, bytes, 3);
  BSON_APPEND_SYMBOL(document.get(), "date", "sym");
  BSON_APPEND_UTF8(document.get(), "extra", "ignored");

  EXPECT_EQ(readReport(document.get()),
            (Report{"text id", kId, std::string("b\0\xff", 3), std::string("b\0\xff", 3), "sym"}));
}

TEST(ReadRecords, LeavesMissingKeysAndOtherTypesEmpty) {
  const uint8_t uuid[16] = {1};
  BsonPtr inner = newDocument();
  BSON_APPEND_UTF8(inner.get(), "filePath", "nested");
  BsonPtr document = newDocument();
  BSON_APPEND_INT32(document.get(), "_id", 7);
  bson_append_binary(document.get(), "reportID", -1, BSON_SUBTYPE_UUID, uuid, 16);
  BSON_APPEND_DOCUMENT(document.get(), "filePath", inner.get());
  BSON_APPEND_DATE_TIME(document.get(), "hash", 1700000000000);
  BSON_APPEND_UTF8(document.get(), "FilePath", "wrong case");
  EXPECT_EQ(readFileHash(document.get()), FileHash{});

  const struct {
    const char* name;
    void (*append)(bson_t*);
  } others[] = {
      {"double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "hash", 1.5); }},
      {"bool", [](bson_t* d) { BSON_APPEND_BOOL(d, "hash", true); }},
      {"null", [](bson_t* d) { BSON_APPEND_NULL(d, "hash"); }},
      {"int64", [](bson_t* d) { BSON_APPEND_INT64(d, "hash", 5); }},
      {"code", [](bson_t* d) { BSON_APPEND_CODE(d, "hash", "x"); }},
      {"user binary",
       [](bson_t* d) {
         const uint8_t one = 1;
         bson_append_binary(d, "hash", -1, BSON_SUBTYPE_USER, &one, 1);
       }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    BsonPtr single = newDocument();
    BSON_APPEND_UTF8(single.get(), "filePath", "/a");
    other.append(single.get());
    EXPECT_EQ(readFileHash(single.get()), (FileHash{"", "", "/a", ""}));
  }
}

TEST(DisplayForm, PrintsFieldsInOrderWithIdentifiersInHex) {
  EXPECT_EQ(displayForm(Report{kId, "weekly", "web 1", "/srv", "2024-01-02_03:04:05"}),
            "{ObjectId(\"5f1d00ff0102030405060708\") weekly web 1 /srv 2024-01-02_03:04:05}");
  EXPECT_EQ(displayForm(Report{}), "{ObjectId(\"\")    }");
  EXPECT_EQ(displayForm(FileHash{kOtherId, kId, kNotUtf8, "d41d8cd98f00b204e9800998ecf8427e"}),
            "{ObjectId(\"0102030405060708090a0b0c\") ObjectId(\"5f1d00ff0102030405060708\") " +
                kNotUtf8 + " d41d8cd98f00b204e9800998ecf8427e}");
  EXPECT_EQ(displayForm(FileHash{"", kId, "/a", "h"}),
            "{ObjectId(\"\") ObjectId(\"5f1d00ff0102030405060708\") /a h}");
  // An identifier read from a value of another length prints every byte.
  EXPECT_EQ(displayForm(FileHash{"ab\xff", "", "", ""}), "{ObjectId(\"6162ff\") ObjectId(\"\")  }");
}

TEST(ParseReportID, AcceptsExactly24HexDigitsOfEitherCase) {
  std::string error;
  std::optional<bson_oid_t> lower = parseReportID("5f1d0a2b3c4d5e6f7a8b9c0d", &error);
  std::optional<bson_oid_t> upper = parseReportID("5F1D0A2B3C4D5E6F7A8B9C0D", &error);
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  const unsigned char want[12] = {0x5f, 0x1d, 0x0a, 0x2b, 0x3c, 0x4d,
                                  0x5e, 0x6f, 0x7a, 0x8b, 0x9c, 0x0d};
  EXPECT_EQ(std::memcmp(lower->bytes, want, 12), 0);
  EXPECT_EQ(std::memcmp(upper->bytes, want, 12), 0);

  const std::string rejected[] = {
      "",
      "5f1d0a2b3c4d5e6f7a8b9c0",    // 23
      "5f1d0a2b3c4d5e6f7a8b9c0d0",  // 25
      "5f1d0a2b3c4d5e6f7a8b9c0g",
      " 5f1d0a2b3c4d5e6f7a8b9c0",
      "5f1d0a2b3c4d5e6f7a8b9c0\n",
      "0x1d0a2b3c4d5e6f7a8b9c0d",
      std::string("5f1d0a2b3c4d5e6f7a8b9c0") + '\0',
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseReportID(text, &error));
    EXPECT_EQ(error, "invalid report ID \"" + text + "\": must be 24 hexadecimal digits");
  }
}

}  // namespace
}  // namespace integrity
