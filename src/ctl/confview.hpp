// SPDX-License-Identifier: Apache-2.0

// What `korvanectl config` shows: the settings in effect of integrity.conf
// and korvanectl.conf, and what of them looks wrong on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "ctl/settings.hpp"

namespace integrity {

// Why the exclude pattern (a valid one) matches nothing on this machine, or
// nothing when it matches something or that cannot be told. A pattern without
// wildcards names one path, which must exist (a link as itself); one with
// wildcards but no "**" is expanded by glob(3), each name then matched as the
// verdict matches it; of one with "**" only the directory before its first
// wildcard is looked at: it must exist.
std::optional<std::string> unmatchedExclude(std::string_view pattern);

// One line per setting, "NAME\tVALUE" with the value by quoteField ($'' when
// empty): integrity.conf's eight (reportName, host, path, paraCount as the
// number in effect, databaseHost with its passwords as "***", or "***" whole
// when it does not parse, database, reportCollection, fileHashCollection),
// then korvanectl.conf's (mail.to, mail.every_run, mail.sendmail,
// mail.max_lines, metrics.file, output.ndjson), a line "select.exclude\tPATTERN"
// per exclude, and per rule N (from 1) "select.rule\tN\tpaths" and
// "select.rule\tN\tignore", each followed by a field per pattern or name.
std::string configText(const Settings& settings, const CtlSettings& ctl);

// The same as one JSON document and a line feed: {"integrity.conf": {KEY:
// VALUE...}, "korvanectl.conf": {"mail": {...}, "metrics": {...}, "output":
// {...}, "select": {"exclude": [...], "rule": [{"paths", "ignore"}...]}}},
// paraCount, max_lines as numbers, the flags as true or false.
std::string configJson(const Settings& settings, const CtlSettings& ctl);

}  // namespace integrity
