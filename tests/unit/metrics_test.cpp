// SPDX-License-Identifier: Apache-2.0

#include "ctl/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

TEST(MetricsText, OneRunInTheTextFormat) {
  CheckRun run;
  run.host = "web 1";
  run.name = "nightly";
  run.path = "/srv";
  run.status = 1;
  // Comes out as 12.346: three decimals, rounded and not cut off.
  run.seconds = 12.3456;
  run.endedAt = 1765765800;
  run.files = 1234;
  Verdict verdict;
  verdict.older = Report{};
  verdict.changed = {"/srv/a", "/srv/b"};
  verdict.added = {"/srv/c"};
  run.verdict = verdict;
  const std::string labels = R"(host="web 1",name="nightly",path="/srv")";
  // The whole text is compared, which fixes the order of the metrics and labels too. The counts
  // are the sizes of the verdict's lists, and the empty ones, missing and unreadable, still get a
  // line with 0.
  EXPECT_EQ(metricsText(run),
            "# HELP korvane_check_last_run_timestamp_seconds When the last korvanectl check "
            "ended, in seconds since the epoch.\n"
            "# TYPE korvane_check_last_run_timestamp_seconds gauge\n"
            "korvane_check_last_run_timestamp_seconds{" +
                labels +
                "} 1765765800\n"
                "# HELP korvane_check_status Exit status of the last check: 0 unchanged, 1 "
                "changed, 2 trouble.\n"
                "# TYPE korvane_check_status gauge\n"
                "korvane_check_status{" +
                labels +
                "} 1\n"
                "# HELP korvane_check_duration_seconds How long the last check took.\n"
                "# TYPE korvane_check_duration_seconds gauge\n"
                "korvane_check_duration_seconds{" +
                labels +
                "} 12.346\n"
                "# HELP korvane_check_files Files in the last check's report.\n"
                "# TYPE korvane_check_files gauge\n"
                "korvane_check_files{" +
                labels +
                "} 1234\n"
                "# HELP korvane_check_findings Findings of the last check's verdict, by class.\n"
                "# TYPE korvane_check_findings gauge\n"
                "korvane_check_findings{" +
                labels +
                ",class=\"changed\"} 2\n"
                "korvane_check_findings{" +
                labels +
                ",class=\"missing\"} 0\n"
                "korvane_check_findings{" +
                labels +
                ",class=\"new\"} 1\n"
                "korvane_check_findings{" +
                labels + ",class=\"unreadable\"} 0\n");

  // Without a verdict the counts are unknown, so they are left out.
  run.verdict.reset();
  // The number of files is an optional of its own, so it is cleared apart from the verdict.
  run.files.reset();
  run.status = 2;
  const std::string text = metricsText(run);
  EXPECT_NE(text.find("korvane_check_status{" + labels + "} 2\n"), std::string::npos);
  // Searching for the bare name also catches the HELP and TYPE lines, so the whole metric has to
  // be gone.
  EXPECT_EQ(text.find("korvane_check_findings"), std::string::npos);
  EXPECT_EQ(text.find("korvane_check_files"), std::string::npos);
}

TEST(LabelValue, EscapesWhatTheFormatAsksAndQuotesBytesThatAreNotUtf8) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Backslash, double quote and newline get a backslash; the tab and the two-byte UTF-8 letter
  // pass unchanged. The byte 0xff is first written as $'caf\xff', and the backslash of that form
  // is then escaped in turn, which gives two.
  const Case cases[] = {
      {"web 1", "web 1"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"caf\xc3\xa9\t", "caf\xc3\xa9\t"},
      {"caf\xff", "$'caf\\\\xff'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(labelValue(c.text), c.want);
  }
}

TEST(WriteMetrics, ReplacesTheFileWholeWithMode0644AndLeavesNothingBehind) {
  testing::ScopedTempDir dir;
  const std::string file = dir / "korvane.prom";
  dir.write("korvane.prom", "old\n");
  ::umask(077);
  // Under umask 077 a file created with mode 0644 comes out as 0600, so the mode checked below has
  // to be reached in spite of the mask.
  ASSERT_TRUE(writeMetrics(file, "new 1\n"));
  ::umask(022);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "new 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  // The iterator leaves out the dot entries, so 1 means that only korvane.prom is there; a
  // leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WriteMetrics, AFileThatCannotBeWrittenIsLoggedOnce) {
  testing::ScopedTempDir dir;
  // The directory gone does not exist, so creating the temporary file beside the target fails, and
  // the message shows its name with the XXXXXX still unfilled.
  const std::string file = dir / "gone/korvane.prom";
  testing::CapturedFd err(2);
  EXPECT_FALSE(writeMetrics(file, "x 1\n"));
  EXPECT_EQ(err.logMessages(),
            std::vector<std::string>{"metrics " + file + ": not written: create " + file +
                                     ".XXXXXX: no such file or directory"});
}

}  // namespace
}  // namespace integrity
