#include "ctl/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace integrity
