// SPDX-License-Identifier: Apache-2.0

// The mail korvanectl check sends: its text, and handing it to sendmail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "ctl/ctl.hpp"
#include "ctl/deliver.hpp"
#include "ctl/settings.hpp"

namespace integrity {

// The first `most` lines of text, then "... and K more lines left out" when
// there were K more. Every line ends with a line feed.
std::string capLines(std::string_view text, std::size_t most);

// "korvanectl check NAME on HOST: 2 changed, 0 missing, 1 new, 0 unreadable
// (status 1)", or with "no verdict" or "first report" in place of the
// counts; names in quoteField's form.
std::string mailSubject(const CheckRun& run);

// The text verdict, its summary line first and then at most `most` lines of
// it, capped as capLines; then the run's log lines, capped the same way.
// Without a verdict, a line saying so and the log lines.
std::string mailBody(const CheckRun& run, std::size_t most);

// The message as sendmail reads it: To, Subject (RFC 2047 encoded when it is
// not ASCII), MIME-Version and a UTF-8 text/plain type in 8 bits, an empty
// line and body.
std::string mailMessage(std::string_view to, std::string_view subject, std::string_view body);

// Runs settings.sendmail with "-oi", "--" and settings.mailTo as its
// arguments (no shell) and writes message to its standard input; its
// standard output goes to standard error. A program that cannot be run, a
// failed write and an exit status other than 0 are each logged in one line;
// none counts as a failure of the run.
void pipeMail(const CtlSettings& settings, std::string_view message);

// The mailMessage of subject and body: through pipeMail, or, when
// settings.mailFile is set (check --mail-file), written there for a later
// send-mail instead. A file that cannot be written is logged in one line and
// is no failure of the run either.
void sendMail(const CtlSettings& settings, const std::string& subject, const std::string& body);

// Replaces the file at path by message at once (a temporary file beside it,
// mode 0600, renamed over path). Logs one line and returns false when a step
// fails, leaving path as it was.
bool writeMailFile(const std::string& path, std::string_view message);

// korvanectl send-mail FILE: hands the message that check --mail-file wrote
// to sendmail (pipeMail) and removes FILE. Without FILE (the check had
// nothing to mail) it does nothing. Every failure is logged in one line and
// the status stays 0: the check's own status was decided before.
int sendStoredMail(const Settings& settings, const CtlOptions& options);

}  // namespace integrity
