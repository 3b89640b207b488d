// The plain-text forms of korvanectl's output. Fields that a name could
// forge (a path, a report's name, host, path or date) are written by
// quoteField, so a line feed or tab inside a name never starts a new line or
// field of the output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctl/verdict.hpp"
#include "store/records.hpp"

namespace integrity {

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool isUtf8(std::string_view text);

// text as it is when it is plain; otherwise in the shell's $'...' form: \n,
// \t, \r, \\ and \' for those bytes, \xHH for every other control byte, for
// bytes that are not UTF-8 and for the bytes of U+0080-U+009F, U+200E,
// U+200F, U+2028-U+202E and U+2066-U+2069 (line separators and the controls
// that reorder text). Plain: not empty, none of those bytes, no backslash or
// single quote, no leading or trailing space. So a plain field never holds
// a single quote, and one that starts with $' is always quoted.
std::string quoteField(std::string_view text);

// The hexadecimal digits of an identifier's bytes.
std::string idHex(std::string_view id);

// "ID\tDATE\tNAME\tHOST\tPATH" with the fields quoted.
std::string reportLine(const Report& report);

// The summary line and the lists, each path on a line of its own behind
// "changed\t" (with "\tpackage NAME VERSION" when its package records the
// new digest), "missing\t", "new\t" or "unreadable\t" (with "\tCAUSE"),
// after a "note\t" line when the reports are of different groups; or the
// one line saying that there was nothing to compare with.
std::string verdictText(const Verdict& verdict);

}  // namespace integrity
