// SPDX-License-Identifier: Apache-2.0

// The JSON forms of korvanectl's output, one document per run. A text that
// is valid UTF-8 is a JSON string; any other is an object {"base64": "..."}
// holding its bytes, so no name is lost or altered.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/text.hpp"
#include "ctl/verdict.hpp"
#include "store/records.hpp"

namespace integrity {

nlohmann::ordered_json jsonText(std::string_view text);

// The base64 form of bytes (RFC 4648, with padding).
std::string base64(std::string_view bytes);

// {"id", "date", "reportName", "host", "path"}.
nlohmann::ordered_json reportJson(const Report& report);

// {"older": report or null, "newer": report, "baseline": {"id",
// "acceptedPaths"} or null, "otherGroup", "counts": {"changed", "missing",
// "new", "unreadable"}, "changed": [...], "missing": [...], "new": [...],
// "unreadable": [{"path", "cause"}], "packaged": [{"path", "package"}],
// "details": [{"path", "changes": [CHANGE...]}], "notable": [{"path",
// "marks": ["setuid", ...]}]} and a line feed. A CHANGE is {"attribute",
// "name" (only for an xattr, an ACL or content: the xattr's or ACL's name,
// "sha256" or "md5"), "from", "to"}, the strings that the text form shows
// (changeText), unquoted. "details" holds every changed path and "notable"
// every new path with marks when both reports recorded attributes; both are
// empty arrays for a content-only verdict.
std::string verdictJson(const Verdict& verdict);

// NDJSON for log shippers: one object per line for each finding,
// {"class": "changed"|"missing"|"new"|"unreadable", "path", "report",
// "baseline", "host"}, with "changes" ([CHANGE...] as in verdictJson) for a
// change when the reports recorded attributes, "package" ("NAME VERSION") for
// a packaged change, "notable" (["setuid", ...]) for a new entry with marks
// and "cause" for an unreadable entry; then one {"class": "summary",
// "report", "baseline", "host", "name", "path", "counts", "status"}.
// "baseline" is null when there was nothing to compare with.
std::string verdictNdjson(const Verdict& verdict);

// An array of reports, each with "state" and "baseline" beside the report's
// fields, and a line feed.
std::string reportsJson(const std::vector<ListedReport>& listed);

}  // namespace integrity
