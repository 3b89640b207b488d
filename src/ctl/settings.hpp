// SPDX-License-Identifier: Apache-2.0

// korvanectl.conf: korvanectl's own settings, in TOML, read from the same
// directory as integrity.conf. korvane never reads this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/policy.hpp"

namespace integrity {

// Each member names its table and key in the file.
struct CtlSettings {
  std::string mailTo;                           // [mail] to: empty sends no mail
  bool mailEveryRun = false;                    // [mail] every_run: else only on status 1 or 2
  std::string sendmail = "/usr/sbin/sendmail";  // [mail] sendmail: an absolute path
  std::int64_t mailMaxLines = 200;              // [mail] max_lines: verdict lines in the body
  std::string metricsFile;                      // [metrics] file: empty writes none
  // Not in the file: check --mail-file, and send-mail's FILE, where the
  // message waits between the two; empty pipes it to sendmail at once.
  std::string mailFile;
  bool ndjson = false;  // [output] ndjson: check and diff write NDJSON
  Policy policy;        // [select] exclude and [[select.rule]]: what the verdict looks at
};

// Whether address can be handed to sendmail as its recipient: not empty, no
// leading "-", no spaces or control bytes.
bool isMailAddress(std::string_view address);

// The settings in text, a TOML document read from `file`. Returns nothing on
// malformed TOML, an unknown table or key, a value of the wrong type or out
// of range, with *error set to one line naming the file, line and key.
std::optional<CtlSettings> parseCtlSettings(std::string_view text, std::string_view file,
                                            std::string* error);

// Reads ./korvanectl.conf; a missing file gives the defaults. Ends the run
// through the fatal log when the file cannot be read or parseCtlSettings
// refuses it.
CtlSettings readCtlSettings();

}  // namespace integrity
