// SPDX-License-Identifier: Apache-2.0

#include "ctl/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace integrity {
namespace {

using nlohmann::ordered_json;

// JSON strings must be valid UTF-8, so other bytes go out as an object with the single key base64.
// It encodes the whole text, not just the bad byte, so a reader can restore it exactly.
TEST(JsonText, Utf8IsAStringAndAnythingElseItsBytesInBase64) {
  EXPECT_EQ(jsonText("caf\xc3\xa9\n\"x\""), ordered_json("caf\xc3\xa9\n\"x\""));
  // The explicit length keeps the NUL in the string; without it the literal would end after three
  // bytes.
  EXPECT_EQ(jsonText(std::string("nul\0", 4)), ordered_json(std::string("nul\0", 4)));
  EXPECT_EQ(jsonText("twin\xff"), ordered_json({{"base64", "dHdpbv8="}}));
  // A lead byte whose continuation byte is missing: cut-off UTF-8 is not UTF-8.
  EXPECT_EQ(jsonText("\xc3"), ordered_json({{"base64", "ww=="}}));
  // These bytes follow the three-byte pattern but encode the surrogate U+D800, which UTF-8
  // forbids.
  EXPECT_EQ(jsonText("\xed\xa0\x80"), ordered_json({{"base64", "7aCA"}}));
}

TEST(VerdictJson, OneDocumentThatReadsBackToTheSameLists) {
  Verdict verdict;
  // An ID is 12 raw bytes and prints as two hex digits a byte, so twelve 0x01 bytes become 24
  // digits.
  verdict.older =
      Report{std::string(12, '\x01'), "nightly", "web 1", "/srv", "2026-12-14_02:30:07"};
  verdict.newer =
      Report{std::string(12, '\x02'), "nightly", "web 1", "/srv", "2026-12-15_02:30:07"};
  verdict.changed = {"/srv/a"};
  verdict.missing = {"/srv/line\nbreak"};
  verdict.added = {"/srv/b", "/srv/\xff"};
  verdict.unreadable = {{"/srv/\xfe", "list: permission denied"}};
  verdict.packaged = {{"/srv/a", "foo 1.0"}};
  verdict.baselineID = std::string(12, '\x0c');
  const std::string text = verdictJson(verdict);
  // The first newline is also the last byte, so the document is a single line: the newline inside
  // the missing path has to come out escaped.
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const ordered_json document = ordered_json::parse(text);
  EXPECT_EQ(document["older"]["id"], "010101010101010101010101");
  EXPECT_EQ(document["older"]["date"], "2026-12-14_02:30:07");
  EXPECT_EQ(document["newer"]["id"], "020202020202020202020202");
  EXPECT_EQ(document["newer"]["host"], "web 1");
  // A braced list of pairs that each begin with a string builds an object, while other lists build
  // arrays. ordered_json also compares the order of keys, so these checks fix that too.
  EXPECT_EQ(document["baseline"],
            ordered_json({{"id", "0c0c0c0c0c0c0c0c0c0c0c0c"}, {"acceptedPaths", 0}}));
  EXPECT_EQ(document["otherGroup"], false);
  EXPECT_EQ(document["counts"],
            ordered_json({{"changed", 1}, {"missing", 1}, {"new", 2}, {"unreadable", 1}}));
  EXPECT_EQ(document["unreadable"],
            ordered_json::parse(
                R"([{"path": {"base64": "L3Nydi/+"}, "cause": "list: permission denied"}])"));
  EXPECT_EQ(document["packaged"],
            ordered_json::parse(R"([{"path": "/srv/a", "package": "foo 1.0"}])"));
  EXPECT_EQ(document["changed"], ordered_json({"/srv/a"}));
  EXPECT_EQ(document["missing"], ordered_json({"/srv/line\nbreak"}));
  // The six bytes of "/srv/\xff" fill two base64 groups without padding. The standard alphabet is
  // used, with its slash and plus.
  EXPECT_EQ(document["new"], ordered_json({ordered_json("/srv/b"), {{"base64", "L3Nydi//"}}}));

  verdict.older.reset();
  EXPECT_TRUE(ordered_json::parse(verdictJson(verdict))["older"].is_null());
}

TEST(VerdictNdjson, OneObjectPerFindingThenTheSummary) {
  Verdict verdict;
  verdict.older = Report{std::string(12, '\x01'), "nightly", "web 1", "/srv", "2026-12-14"};
  verdict.newer = Report{std::string(12, '\x02'), "nightly", "web 1", "/srv", "2026-12-15"};
  verdict.changed = {"/srv/a", "/srv/bin/ls"};
  // Joined to the findings by path: only the line for /srv/bin/ls gains a package, and /srv/a goes
  // without.
  verdict.packaged = {{"/srv/bin/ls", "coreutils 9.1-1"}};
  verdict.missing = {"/srv/line\nbreak"};
  verdict.added = {"/srv/\xff"};
  verdict.unreadable = {{"/srv/secret", "open: permission denied"}};
  // Every line repeats these keys, so each can be read alone. With no baselineID set, the baseline
  // is the ID of the older report.
  const std::string ids =
      R"("report":"020202020202020202020202","baseline":"010101010101010101010101","host":"web 1")";
  // Compared as text, which fixes the order of classes and keys. The packaged count overlaps the
  // others: five findings give five lines, one of them packaged.
  EXPECT_EQ(verdictNdjson(verdict),
            R"({"class":"changed","path":"/srv/a",)" + ids + "}\n" +
                R"({"class":"changed","path":"/srv/bin/ls",)" + ids +
                R"(,"package":"coreutils 9.1-1"})" + "\n" +
                R"({"class":"missing","path":"/srv/line\nbreak",)" + ids + "}\n" +
                R"({"class":"new","path":{"base64":"L3Nydi//"},)" + ids + "}\n" +
                R"({"class":"unreadable","path":"/srv/secret",)" + ids +
                R"(,"cause":"open: permission denied"})" + "\n" + R"({"class":"summary",)" + ids +
                R"(,"name":"nightly","path":"/srv","counts":{"changed":2,"missing":1,"new":1,)"
                R"("unreadable":1,"packaged":1},"status":2})" +
                "\n");

  // With only a newer report there are no findings, so the output is the summary alone and parses
  // as one document.
  Verdict first;
  first.newer = verdict.newer;
  const ordered_json summary = ordered_json::parse(verdictNdjson(first));
  EXPECT_EQ(summary["class"], "summary");
  EXPECT_TRUE(summary["baseline"].is_null());
  EXPECT_EQ(summary["status"], 0);
}

TEST(ReportsJson, AnArrayOfReports) {
  // The path "p\xfe" is not UTF-8 and takes the same base64 form here as in a verdict.
  const ordered_json list = ordered_json::parse(reportsJson(
      {{Report{std::string(12, '\xff'), "n", "h", "p\xfe", "d"}, ReportState::kTrouble, true}}));
  EXPECT_EQ(list, ordered_json::parse(R"([{"id": "ffffffffffffffffffffffff", "date": "d",
      "reportName": "n", "host": "h", "path": {"base64": "cP4="}, "state": "trouble",
      "baseline": true}])"));
  // No reports still give a valid document, an empty array, rather than empty output.
  EXPECT_EQ(reportsJson({}), "[]\n");
}

}  // namespace
}  // namespace integrity
