// SPDX-License-Identifier: Apache-2.0

// The plain-text forms of korvanectl's output. Fields that a name could
// forge (a path, a report's name, host, path or date) are written by
// quoteField, or quoteWord on space-separated lines, so a line feed, tab or
// space inside a name never starts a new line or field of the output, and no
// invisible character hides in one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctl/baseline.hpp"
#include "ctl/verdict.hpp"
#include "store/records.hpp"

namespace integrity {

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool isUtf8(std::string_view text);

// text as it is when it is plain; otherwise in the shell's $'...' form: \n,
// \t, \r, \\ and \' for those bytes, \xHH for bytes that are not UTF-8 and
// for the bytes of every character that is not visible text (the table of
// unicode_hidden.hpp: controls, format characters, line and paragraph
// separators, spaces other than U+0020, default-ignorable, private-use and
// unassigned code points). Plain: not empty, none of those, no backslash or
// single quote, no leading or trailing space. So a plain field never holds
// a single quote, and one that starts with $' is always quoted. For a field
// of a tab-separated line.
std::string quoteField(std::string_view text);

// quoteField for a field of a space-separated line: a space also makes the
// text quoted, and is written \x20, so the result holds no space.
std::string quoteWord(std::string_view text);

// The hexadecimal digits of an identifier's bytes.
std::string idHex(std::string_view id);

// A report as `korvanectl reports` lists it.
struct ListedReport {
  Report report;
  ReportState state = ReportState::kNone;
  bool baseline = false;  // it is the report of a group's current baseline
};

// "ID\tDATE\tNAME\tHOST\tPATH\tSTATE" with the fields quoted, and "\tbaseline"
// after them for a baseline's report.
std::string reportLine(const ListedReport& listed);

// "ATTRIBUTE [NAME] FROM -> TO", name, from and to by quoteWord: "mode 0755 -> 4755",
// "xattr security.selinux system_u:object_r:etc_t:s0 -> absent".
std::string changeText(const Change& change);

// The summary line (its report fields by quoteWord) and the lists, each path on a line of its own
// behind "changed\t" (with each change as a field of its own, changeText, when the reports
// recorded attributes, then "\tpackage NAME VERSION" when its package records the new digest),
// "missing\t", "new\t" (with each notable mark as a field of its own) or "unreadable\t" (with
// "\tCAUSE"), after a "note\t" line when the reports are of different groups; or the one line
// saying that there was nothing to compare with.
std::string verdictText(const Verdict& verdict);

}  // namespace integrity
