// SPDX-License-Identifier: Apache-2.0

#include "ctl/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "temp_dir.hpp"

namespace integrity {
namespace {

TEST(ParseCtlSettings, ReadsEveryKeyAndDefaultsTheRest) {
  std::string error;
  const std::optional<CtlSettings> all = parseCtlSettings(R"(# korvanectl's settings
[mail]
to = "ops@example.org"
every_run = true
sendmail = "/usr/local/bin/sendmail"
max_lines = 20

[metrics]
file = "/var/lib/prometheus/node-exporter/korvane.prom"

[output]
ndjson = true
)",
                                                          "korvanectl.conf", &error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(all->mailTo, "ops@example.org");
  EXPECT_TRUE(all->mailEveryRun);
  EXPECT_EQ(all->sendmail, "/usr/local/bin/sendmail");
  EXPECT_EQ(all->mailMaxLines, 20);
  EXPECT_EQ(all->metricsFile, "/var/lib/prometheus/node-exporter/korvane.prom");
  EXPECT_TRUE(all->ndjson);

  const std::optional<CtlSettings> some =
      parseCtlSettings("mail.to = \"root\"\n", "korvanectl.conf", &error);
  ASSERT_TRUE(some) << error;
  EXPECT_EQ(some->mailTo, "root");
  EXPECT_FALSE(some->mailEveryRun);
  EXPECT_EQ(some->sendmail, "/usr/sbin/sendmail");
  EXPECT_EQ(some->mailMaxLines, 200);
  EXPECT_EQ(some->metricsFile, "");
  EXPECT_FALSE(some->ndjson);
}

TEST(ParseCtlSettings, RefusesWhatItCannotUseWithTheFileLineAndKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[mail]\nto = \"a@b\"\ntoo = \"c@d\"\n", "k.conf:3: unknown setting mail.too"},
      {"[mails]\nto = \"a@b\"\n", "k.conf:1: unknown setting mails"},
      {"mail = \"a@b\"\n", "k.conf:1: mail: expected a table, got a string"},
      {"[[exclude]]\npattern = \"/tmp\"\n", "k.conf:1: unknown setting exclude"},
      {"[mail]\n\nevery_run = \"yes\"\n",
       "k.conf:3: mail.every_run: expected true or false, got a string"},
      {"[mail]\nmax_lines = 1.5\n",
       "k.conf:2: mail.max_lines: expected an integer, got a floating-point number"},
      {"[mail]\nto = [\"a@b\"]\n", "k.conf:2: mail.to: expected a string, got an array"},
      {"[mail]\nto = \"-oQ/tmp\"\n",
       "k.conf:2: mail.to: not a mail address (empty, a leading \"-\", a space or a control "
       "byte)"},
      {"[mail]\nto = \"a@b c@d\"\n",
       "k.conf:2: mail.to: not a mail address (empty, a leading \"-\", a space or a control "
       "byte)"},
      {"[mail]\nto = \"a@b\\nBcc: c@d\"\n",
       "k.conf:2: mail.to: not a mail address (empty, a leading \"-\", a space or a control "
       "byte)"},
      {"[mail]\nsendmail = \"sendmail\"\n", "k.conf:2: mail.sendmail: must be an absolute path"},
      {"[mail]\nmax_lines = -1\n", "k.conf:2: mail.max_lines: must be 0 or more"},
      {"[metrics]\nfile = \"\"\n", "k.conf:2: metrics.file: must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseCtlSettings(c.text, "k.conf", &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ParseCtlSettings, MalformedTomlNamesTheLineAndTheParsersReason) {
  struct Case {
    const char* text;
    const char* start;
  };
  const Case cases[] = {
      {"[mail]\nto = \"a@b\n", "k.conf:2: malformed TOML: "},
      {"[mail]\nto = \"a@b\"\nto = \"c@d\"\n", "k.conf:3: malformed TOML: "},
      {"[mail]\nevery_run = yes\n", "k.conf:2: malformed TOML: "},
      {"[mail\n", "k.conf:1: malformed TOML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseCtlSettings(c.text, "k.conf", &error));
    EXPECT_TRUE(error.starts_with(c.start)) << error;
    EXPECT_GT(error.size(), std::string_view(c.start).size()) << error;
  }
}

TEST(ReadCtlSettings, AMissingFileGivesTheDefaults) {
  testing::ScopedTempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const CtlSettings missing = readCtlSettings();
  dir.write("korvanectl.conf", "[output]\nndjson = true\n");
  const CtlSettings present = readCtlSettings();
  std::filesystem::current_path(before);
  EXPECT_EQ(missing.mailTo, "");
  EXPECT_EQ(missing.sendmail, "/usr/sbin/sendmail");
  EXPECT_FALSE(missing.ndjson);
  EXPECT_TRUE(present.ndjson);
}

TEST(ParseCtlSettings, SelectExcludesAndRules) {
  std::string error;
  const std::optional<CtlSettings> settings = parseCtlSettings(R"([select]
exclude = ["/proc", "/tmp/*"]

[[select.rule]]
paths = ["/var/log/**"]
ignore = ["growing", "new", "mtime"]

[[select.rule]]
paths = ["/var/log/auth.log"]
ignore = []
)",
                                                               "k.conf", &error);
  ASSERT_TRUE(settings) << error;
  const Policy& policy = settings->policy;
  EXPECT_EQ(policy.excludes(), (std::vector<std::string>{"/proc", "/tmp/*"}));
  EXPECT_TRUE(isExcluded(policy, "/proc/1"));
  EXPECT_TRUE(isExcluded(policy, "/tmp/x/y"));
  EXPECT_FALSE(isExcluded(policy, "/tmp"));
  ASSERT_EQ(policy.rules().size(), 2U);
  EXPECT_TRUE(policy.rules()[0].growing && policy.rules()[0].ignoreNew);
  EXPECT_EQ(policy.rules()[0].ignore, bitOf(Attribute::kMtime));
  EXPECT_EQ(policy.ruleFor("/var/log/syslog"), &policy.rules()[0]);
  EXPECT_EQ(policy.ruleFor("/var/log/auth.log"), &policy.rules()[1]);

  const std::optional<CtlSettings> none = parseCtlSettings("", "k.conf", &error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->policy.excludes().empty() && none->policy.rules().empty());
}

TEST(ParseCtlSettings, RefusesAMalformedSelectionWithTheFileLineAndKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[select]\nexclude = [\n  \"/proc\",\n  \"/tmp[\",\n]\n",
       "k.conf:4: select.exclude: /tmp[ is not a pattern: a \"[\" without its \"]\""},
      {"[select]\nexclude = [\"tmp\"]\n",
       "k.conf:2: select.exclude: tmp is not a pattern: does not start with \"/\""},
      {"[select]\nexclude = \"/tmp\"\n",
       "k.conf:2: select.exclude: expected an array of strings, got a string"},
      {"[select]\nexclude = [1]\n",
       "k.conf:2: select.exclude: expected an array of strings, got an integer in it"},
      {"[select]\nexcludes = []\n", "k.conf:2: unknown setting select.excludes"},
      {"select = 1\n", "k.conf:1: select: expected a table, got an integer"},
      {"[[select.rule]]\npaths = [\"/var/log/**\"]\nignore = [\"size\", \"atime\"]\n",
       "k.conf:3: select.rule.ignore: unknown attribute atime (one of type, mode, owner, size, "
       "mtime, ctime, inode, links, target, device, xattrs, acl, flags, content, growing, new, "
       "missing)"},
      {"[[select.rule]]\npaths = [\"/var/log/\"]\n",
       "k.conf:2: select.rule.paths: /var/log/ is not a pattern: ends in \"/\" (a path as the "
       "verdict shows it never does)"},
      {"[[select.rule]]\nignore = [\"size\"]\n",
       "k.conf:1: select.rule: no paths (a rule needs paths = [\"/...\"])"},
      {"[[select.rule]]\npaths = []\n",
       "k.conf:1: select.rule: no paths (a rule needs paths = [\"/...\"])"},
      {"[[select.rule]]\npaths = [\"/a\"]\nmask = []\n",
       "k.conf:3: unknown setting select.rule.mask"},
      {"[select]\nrule = 1\n",
       "k.conf:2: select.rule: expected an array of tables ([[select.rule]]), got an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseCtlSettings(c.text, "k.conf", &error));
    EXPECT_EQ(error, c.error);
  }
}

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The shipped examples parse, and the Debian one selects what it says.
TEST(ParseCtlSettings, TheExamplesParse) {
  std::string error;
  const std::string plain = sourceFile("examples/korvanectl.conf.example");
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(parseCtlSettings(plain, "korvanectl.conf.example", &error)) << error;

  const std::string debian = sourceFile("examples/debian/korvanectl.conf");
  ASSERT_FALSE(debian.empty());
  const std::optional<CtlSettings> settings =
      parseCtlSettings(debian, "examples/debian/korvanectl.conf", &error);
  ASSERT_TRUE(settings) << error;
  const Policy& policy = settings->policy;
  for (const char* path : {"/proc/self", "/sys", "/run/user/0", "/tmp/x", "/var/cache/apt",
                           "/var/lib/apt/lists/lock", "/dev/pts/0"}) {
    EXPECT_TRUE(isExcluded(policy, path)) << path;
  }
  for (const char* path : {"/", "/etc/passwd", "/tmp", "/usr/bin/su", "/dev/sda", "/var/lib/apt",
                           "/var/spool/cron/crontabs/root", "/var/log/auth.log"}) {
    EXPECT_FALSE(isExcluded(policy, path)) << path;
  }
  EXPECT_EQ(policy.ruleFor("/etc/passwd"), nullptr);
  EXPECT_EQ(policy.ruleFor("/usr/bin/su"), nullptr);
  const SelectRule* log = policy.ruleFor("/var/log/syslog");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->growing && log->ignoreNew && !log->ignoreMissing);
  const SelectRule* rotated = policy.ruleFor("/var/log/apt/history.log.1.gz");
  ASSERT_NE(rotated, nullptr);
  EXPECT_TRUE(rotated->ignoreNew && rotated->ignoreMissing);
  EXPECT_NE(rotated->ignore & bitOf(Attribute::kContent), 0U);
  EXPECT_EQ(rotated->ignore & bitOf(Attribute::kMode), 0U);
  const SelectRule* crontab = policy.ruleFor("/var/spool/cron/crontabs/root");
  ASSERT_NE(crontab, nullptr);
  EXPECT_EQ(crontab->ignore, 0U);
  EXPECT_FALSE(crontab->ignoreNew || crontab->ignoreMissing);
  const SelectRule* status = policy.ruleFor("/var/lib/dpkg/status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->ignore & (bitOf(Attribute::kMode) | bitOf(Attribute::kOwner)), 0U);
  EXPECT_NE(status->ignore & bitOf(Attribute::kContent), 0U);
  EXPECT_EQ(policy.ruleFor("/var/lib/dpkg/info/coreutils.md5sums"), nullptr);
}

}  // namespace
}  // namespace integrity
