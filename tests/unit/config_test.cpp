// SPDX-License-Identifier: Apache-2.0

#include "config/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace integrity {
namespace {

TEST(FindSetting, FollowsTheMatchingRulesOfTheConfigurationFile) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"host=\"a\"\n", "host", "a"},
      {"host=\"\"\n", "host", ""},
      {"xhost=\"x\"\nhost=\"a\"\n", "host", "x"},           // not a whole word
      {"# host=\"old\"\nhost=\"a\"\n", "host", "old"},      // comments are not special
      {"host=\"a\"\nhost=\"b\"\n", "host", "a"},            // first match counts
      {"host = \"a\"\n", "host", std::nullopt},             // nothing between key and quote
      {"Host=\"a\"\n", "host", std::nullopt},               // case-sensitive
      {"databaseHost=\"db\"\n", "database", std::nullopt},  // no "=\"" after database
      {"databaseHost=\"db\"\n", "host", std::nullopt},
      {"host=\"a\" # the \"main\" one\n", "host", "a\" # the \"main"},  // greedy to the last quote
      {"host=\"a\"b\"c\n", "host", "a\"b"},
      {"host=\"a\"\r\n", "host", "a"},               // CR stays outside the value
      {"host=\"a\nb\"\nhost=\"c\"\n", "host", "c"},  // a value cannot span lines
      {"host=\"a\nb\"\n", "host", std::nullopt},
      {"host=\"\xff\xfe\x80\"\n", "host", "\xff\xfe\x80"},  // bytes, not UTF-8
      {"path=\"/srv\"", "path", "/srv"},                    // no final line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findSetting(c.text, c.key), c.want);
  }
}

TEST(FindCommentedSettings, NamesEachCommentedKeyWithItsLineAndWhetherItCounts) {
  const std::string text =
      "# host=\"old\"\n"                              // 1: before the real one, so it counts
      "host=\"web\"\n"                                // 2
      "path=\"/srv\" # was path=\"/var\"\n"           // 3: the match starts before the "#"
      "  #paraCount=\"2\" database=\"x\"\n"           // 4: two keys on one line
      "paraCount=\"4\"\n"                             // 5
      "# database=\"y\"\n"                            // 6: a later one counts for nothing
      "reportName=\"r\" # xreportCollection=\"c\"\n"  // 7: plain text, as the reader matches
      "# host=\"unfinished\n"                         // 8: no closing quote, no setting
      "#databaseHost=\"a\"\r\n";                      // 9
  const std::vector<CommentedSetting> found = findCommentedSettings(text);
  std::vector<std::string> seen;
  for (const CommentedSetting& s : found) {
    seen.push_back(std::to_string(s.line) + " " + s.key + (s.counts ? " counts" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 host counts", "4 paraCount counts",
                                            "4 database counts", "6 database",
                                            "7 reportCollection counts", "9 databaseHost counts"}));
  // What counts is what the reader takes.
  std::string missing;
  EXPECT_EQ(parseSettings(text, &missing).host, "old");
  EXPECT_TRUE(findCommentedSettings("host=\"a\"\npath=\"#b\"\n").empty());
  EXPECT_TRUE(findCommentedSettings("").empty());
}

// isCount tells a number apart from the 0 that parseCount makes of other text.
TEST(ParseCount, AcceptsOnlySignedDecimalsAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::int64_t want;
    bool count;
  };
  const Case cases[] = {
      {"4", 4, true},
      {"+4", 4, true},
      {"-4", -4, true},
      {"007", 7, true},
      {"0", 0, true},
      {"abc", 0, false},
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {" 4", 0, false},
      {"4 ", 0, false},
      {"0x10", 0, false},
      {"1_000", 0, false},
      {"4.0", 0, false},
      {"++4", 0, false},
      {"99999999999999999999", kMax, true},
      {"-99999999999999999999", kMin, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, true},
      {"-9223372036854775807", kMin + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCount(c.text), c.want);
    EXPECT_EQ(isCount(c.text), c.count);
  }
}

TEST(ParseSettings, DatabaseSettingsKeepTheirDefaultsWhenAbsent) {
  std::string missing;
  Settings s = parseSettings(
      "reportName=\"nightly\"\nhost=\"web 1\"\npath=\"/srv\"\nparaCount=\"+3\"\n", &missing);
  EXPECT_EQ(missing, "");
  EXPECT_EQ(s.reportName, "nightly");
  EXPECT_EQ(s.host, "web 1");
  EXPECT_EQ(s.path, "/srv");
  EXPECT_EQ(s.paraCount, 3);
  EXPECT_EQ(s.paraCountText, "+3");
  EXPECT_EQ(s.db.databaseHost, "localhost");
  EXPECT_EQ(s.db.database, "integrity");
  EXPECT_EQ(s.db.reportCollection, "report");
  EXPECT_EQ(s.db.fileHashCollection, "fileHash");
}

TEST(ParseSettings, DatabaseSettingsReplaceDefaultsEvenWhenEmpty) {
  std::string missing;
  Settings s = parseSettings(
      "reportName=\"r\"\nhost=\"h\"\npath=\"p\"\nparaCount=\"1\"\n"
      "databaseHost=\"mongodb://db:27018\"\ndatabase=\"\"\n"
      "reportCollection=\"reports\"\nfileHashCollection=\"hashes\"\n",
      &missing);
  EXPECT_EQ(missing, "");
  EXPECT_EQ(s.db.databaseHost, "mongodb://db:27018");
  EXPECT_EQ(s.db.database, "");
  EXPECT_EQ(s.db.reportCollection, "reports");
  EXPECT_EQ(s.db.fileHashCollection, "hashes");
}

TEST(ParseSettings, NamesTheFirstMissingRequiredKeyInOrder) {
  struct Case {
    const char* text;
    const char* missing;
  };
  const Case cases[] = {
      {"", "reportName"},
      {"paraCount=\"1\"\npath=\"p\"\nreportName=\"r\"\n", "host"},
      {"reportName=\"r\"\nhost=\"h\"\nparaCount=\"1\"\n", "path"},
      {"reportName=\"r\"\nhost=\"h\"\npath=\"p\"\n", "paraCount"},
      {"reportName=\"r\"\nhost=\"h\"\npath=\"p\"\nparaCount=\"x\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string missing;
    parseSettings(c.text, &missing);
    EXPECT_EQ(missing, c.missing);
  }
}

}  // namespace
}  // namespace integrity
