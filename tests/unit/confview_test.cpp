// SPDX-License-Identifier: Apache-2.0

#include "ctl/confview.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "temp_dir.hpp"

namespace integrity {
namespace {

TEST(UnmatchedExclude, LooksForWhatEachKindOfPatternCouldMatch) {
  const testing::ScopedTempDir dir;
  dir.write("a/x.log", "");
  dir.write("a/.hidden", "");
  dir.write("b/\xc3\xa9", "");  // é, two bytes
  std::filesystem::create_directory(dir / "empty");
  ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0);
  const std::string root = dir.path;
  const std::string nothing = "no path matches it";
  const struct {
    std::string pattern;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/x.log", std::nullopt},
      {"/link", std::nullopt},  // a dangling link is an entry all the same
      {"/a/none", "it does not exist"},
      {"/a/x.log/below", "it does not exist"},
      {"/a/x\\.log", std::nullopt},
      {"/a/\\*", "it does not exist"},  // an escaped wildcard is a name
      {"/a/*.log", std::nullopt},
      {"/*/x.log", std::nullopt},
      {"/a/*.txt", nothing},
      {"/empty/*", nothing},         // neither "." nor ".." is an entry of the tree
      {"/a/*hidden", std::nullopt},  // "*" takes a leading dot, as in the verdict
      {"/b/?", std::nullopt},        // "?" is one character, not one byte
      {"/a/x.lo[gh]", std::nullopt},
      {"/a/x.lo[!g]", nothing},
      {"/a/x.lo[]g]", std::nullopt},
      {"/a/**.gz", std::nullopt},  // "**": only its directory is looked at
      {"/none/**", root + "/none, before its first wildcard, does not exist"},
      {"/none/x/*.log", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(unmatchedExclude(root + c.pattern), c.want);
  }
}

// Every setting in effect, defaults included, with the password hidden.
TEST(ConfigText, ShowsEverySettingInEffectOneALineWithoutThePassword) {
  Settings settings;
  settings.reportName = "nightly";
  settings.host = "web 1";
  settings.path = "/srv\tdata";
  settings.paraCount = 8;
  settings.db.databaseHost = "mongodb://alice:Hush@db:27017/?authSource=admin";
  CtlSettings ctl;
  ctl.mailTo = "ops@example.org";
  std::string error;
  ASSERT_TRUE(ctl.policy.addExclude("/proc", &error)) << error;
  ASSERT_TRUE(ctl.policy.addExclude("/tmp/*", &error)) << error;
  SelectRule logs;
  logs.paths = {"/var/log", "/var/log/**"};
  for (const char* name : {"new", "mtime", "growing", "ctime"}) ASSERT_TRUE(addIgnore(name, &logs));
  ASSERT_TRUE(ctl.policy.addRule(logs, &error)) << error;
  SelectRule motd;
  motd.paths = {"/etc/motd"};
  ASSERT_TRUE(ctl.policy.addRule(motd, &error)) << error;

  EXPECT_EQ(configText(settings, ctl),
            "reportName\tnightly\n"
            "host\tweb 1\n"
            "path\t$'/srv\\tdata'\n"
            "paraCount\t8\n"
            "databaseHost\tmongodb://alice:***@db:27017/?authSource=admin\n"
            "database\tintegrity\n"
            "reportCollection\treport\n"
            "fileHashCollection\tfileHash\n"
            "mail.to\tops@example.org\n"
            "mail.every_run\tfalse\n"
            "mail.sendmail\t/usr/sbin/sendmail\n"
            "mail.max_lines\t200\n"
            "metrics.file\t$''\n"
            "output.ndjson\tfalse\n"
            "select.exclude\t/proc\n"
            "select.exclude\t/tmp/*\n"
            "select.rule\t1\tpaths\t/var/log\t/var/log/**\n"
            "select.rule\t1\tignore\tmtime\tctime\tgrowing\tnew\n"
            "select.rule\t2\tpaths\t/etc/motd\n"
            "select.rule\t2\tignore\n");

  const nlohmann::json json = nlohmann::json::parse(configJson(settings, ctl));
  EXPECT_EQ(json["integrity.conf"]["databaseHost"],
            "mongodb://alice:***@db:27017/?authSource=admin");
  EXPECT_EQ(json["integrity.conf"]["paraCount"], 8);
  EXPECT_EQ(json["korvanectl.conf"]["mail"]["max_lines"], 200);
  EXPECT_EQ(json["korvanectl.conf"]["select"]["exclude"], (nlohmann::json{"/proc", "/tmp/*"}));
  EXPECT_EQ(json["korvanectl.conf"]["select"]["rule"][0]["ignore"],
            (nlohmann::json{"mtime", "ctime", "growing", "new"}));

  // A string that does not parse is hidden whole.
  settings.db.databaseHost = "alice:Hu?sh@db";
  EXPECT_NE(configText(settings, ctl).find("databaseHost\t***\n"), std::string::npos);
  EXPECT_EQ(configJson(settings, ctl).find("Hu"), std::string::npos);
}

}  // namespace
}  // namespace integrity
