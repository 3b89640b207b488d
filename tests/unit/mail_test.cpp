// SPDX-License-Identifier: Apache-2.0

#include "ctl/mail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.hpp"
#include "ctl/json.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

// The note about left-out lines comes on top of the cap and appears only when something was cut:
// two lines under a cap of two pass unchanged. Blank lines count too.
TEST(CapLines, KeepsTheFirstLinesAndCountsTheRest) {
  struct Case {
    const char* text;
    std::size_t most;
    const char* want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"a\nb\n", 2, "a\nb\n"},
      {"a\nb\nc\n", 2, "a\nb\n... and 1 more line left out\n"},
      {"a\nb\nc\nd\n", 1, "a\n... and 3 more lines left out\n"},
      {"a\nb", 5, "a\nb\n"},  // an unfinished last line is a line
      {"a\n\nb\n", 0, "... and 3 more lines left out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capLines(c.text, c.most), c.want);
  }
}

// A run with four verdict lines: two changed, one missing and one new. The new path ends in a
// newline, to show that such a path still takes one line.
CheckRun changedRun() {
  CheckRun run;
  run.host = "web 1";
  run.name = "nightly";
  run.path = "/srv";
  run.status = 1;
  Verdict verdict;
  verdict.older = Report{std::string(12, '\x01'), "nightly", "web 1", "/srv", "2026-12-14"};
  verdict.newer = Report{std::string(12, '\x02'), "nightly", "web 1", "/srv", "2026-12-15"};
  verdict.changed = {"/srv/a", "/srv/b"};
  verdict.missing = {"/srv/c"};
  verdict.added = {"/srv/d\n"};
  run.verdict = verdict;
  return run;
}

TEST(MailBody, TheSummaryThenAtMostTheCapOfVerdictLinesThenTheLogLines) {
  CheckRun run = changedRun();
  EXPECT_EQ(mailSubject(run),
            "korvanectl check nightly on web 1: 2 changed, 1 missing, 1 new, 0 unreadable "
            "(status 1)");
  // The summary stands outside the cap, so it is expected whole at each cap below, even at 0.
  const std::string summary =
      "compared 010101010101010101010101 2026-12-14 with 020202020202020202020202 2026-12-15: "
      "2 changed, 1 missing, 1 new, 0 unreadable\n";
  EXPECT_EQ(mailBody(run, 2),
            summary + "changed\t/srv/a\nchanged\t/srv/b\n... and 2 more lines left out\n");
  // The cap equals the number of lines, so no note follows. The newline in the last path is
  // written as an escape inside $'...'. Without trouble lines, the log section is absent.
  EXPECT_EQ(mailBody(run, 4), summary +
                                  "changed\t/srv/a\nchanged\t/srv/b\nmissing\t/srv/c\n"
                                  "new\t$'/srv/d\\n'\n");

  // The cap applies to the verdict lines and the log lines separately: at 0 each section reports
  // its own remainder, four and two.
  run.trouble = {"open /srv/x: permission denied", "open /srv/\xff: permission denied"};
  EXPECT_EQ(mailBody(run, 0), summary +
                                  "... and 4 more lines left out\n\nlog lines of this run:\n"
                                  "... and 2 more lines left out\n");
  // A byte that is not UTF-8 is escaped inside $'...', so the body stays valid for the charset its
  // header declares.
  EXPECT_TRUE(
      mailBody(run, 9).ends_with("\nlog lines of this run:\nopen /srv/x: permission denied\n"
                                 "$'open /srv/\\xff: permission denied'\n"));
}

// The tab in the host is there to be quoted: the subject shows it as an escape instead of a raw
// control character.
TEST(MailBody, ARunWithoutAVerdictSaysSoAndCarriesItsLogLines) {
  CheckRun run;
  run.host = "web\t1";
  run.name = "nightly";
  run.path = "/srv";
  run.status = 2;
  run.trouble = {"no reachable servers"};
  EXPECT_EQ(mailSubject(run), "korvanectl check nightly on $'web\\t1': no verdict (status 2)");
  EXPECT_EQ(mailBody(run, 10),
            "no verdict: the check of /srv ended with status 2 before it compared reports\n"
            "\nlog lines of this run:\nno reachable servers\n");

  // A verdict without an older report is a different case from no verdict at all: the subject
  // calls it a first report and gives no counts, even though the lists are still filled.
  run.verdict = changedRun().verdict;
  run.verdict->older.reset();
  run.status = 0;
  EXPECT_EQ(mailSubject(run),
            "korvanectl check nightly on $'web\\t1': first report, nothing to compare with "
            "(status 0)");
}

TEST(MailMessage, HeadersThenTheBodyWithAnEncodedSubjectWhenItIsNotAscii) {
  // A subject in plain ASCII is left readable, and an empty line separates the headers from the
  // body.
  EXPECT_EQ(
      mailMessage("ops@example.org", "korvanectl check n on h: no verdict (status 2)", "body\n"),
      "To: ops@example.org\n"
      "Subject: korvanectl check n on h: no verdict (status 2)\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: 8bit\n"
      "\n"
      "body\n");

  // 44 ASCII bytes and then a two-byte character: the first word stops
  // before the character instead of splitting it.
  const std::string subject = std::string(44, 'x') + "\xc3\xa9" + "z";
  // An encoded word may be 75 characters long, 12 of them its frame, which leaves room for 60
  // base64 characters or 45 bytes. The 44 letters fit, but the two-byte character would make 46.
  const std::string message = mailMessage("a", subject, "");
  // The second word begins on a line that starts with a space, which marks it as a continuation of
  // the Subject header.
  const std::string want = "Subject: =?UTF-8?B?" + base64(std::string(44, 'x')) +
                           "?=\n =?UTF-8?B?" + base64("\xc3\xa9z") + "?=\n";
  EXPECT_NE(message.find(want), std::string::npos) << message;
}

// The sandboxed check leaves its mail in a file for send-mail, outside the
// sandbox: sendmail is not run, and the file, root's alone, takes the place
// of one left before.
TEST(SendMail, WithAMailFileWritesTheMessageThereInsteadOfRunningSendmail) {
  testing::ScopedTempDir dir;
  CtlSettings settings;
  settings.mailTo = "ops@example.org";
  // Names a program that does not exist, so trying to run it could not deliver anything.
  settings.sendmail = dir / "no-such-sendmail";
  settings.mailFile = dir.write("mail", "an older message\n");
  // Captures standard error from here on, to check that sendMail reports no trouble.
  testing::CapturedFd err(2);
  sendMail(settings, "the subject", "the body\n");
  EXPECT_EQ(err.text(), "");
  std::stringstream text;
  text << std::ifstream(settings.mailFile).rdbuf();
  EXPECT_EQ(text.str(), mailMessage("ops@example.org", "the subject", "the body\n"));
  struct stat st {};
  ASSERT_EQ(::stat(settings.mailFile.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-ID and sticky bits, so the mode
  // must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // One entry means that the new message replaced the old one and no temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace integrity
