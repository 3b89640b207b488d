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
// "unreadable": [{"path", "cause"}], "packaged": [{"path", "package"}]} and
// a line feed.
std::string verdictJson(const Verdict& verdict);

// NDJSON for log shippers: one object per line for each finding,
// {"class": "changed"|"missing"|"new"|"unreadable", "path", "report",
// "baseline", "host"}, with "package" ("NAME VERSION") for a packaged change
// and "cause" for an unreadable entry; then one {"class": "summary",
// "report", "baseline", "host", "name", "path", "counts", "status"}.
// "baseline" is null when there was nothing to compare with.
std::string verdictNdjson(const Verdict& verdict);

// An array of reports, each with "state" and "baseline" beside the report's
// fields, and a line feed.
std::string reportsJson(const std::vector<ListedReport>& listed);

}  // namespace integrity
