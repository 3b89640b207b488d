// SPDX-License-Identifier: Apache-2.0

#include "ctl/json.hpp"

#include <openssl/evp.h>

#include "ctl/text.hpp"

namespace integrity {
namespace {

// Builds the JSON output as text: one document for a verdict, one object per line for the same
// verdict, or an array of listed reports. Small builders turn lists and records into JSON values;
// the three functions that return finished output assemble these and end with a line feed. Paths,
// names and hosts go through jsonText first, because nlohmann's dump() throws on a string that is
// not valid UTF-8. The values are ordered_json, so keys print in the order they are inserted.
nlohmann::ordered_json pathList(const std::vector<std::string>& paths) {
  // Starting from array() makes an empty list print as []; a default-constructed value would print
  // as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& path : paths) list.push_back(jsonText(path));
  return list;
}

nlohmann::ordered_json changesJson(const std::vector<Change>& changes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Change& change : changes) {
    nlohmann::ordered_json item = {{"attribute", change.attribute}};
    // Inserted only when the change has a name, so a reader has to test for the key, not for an
    // empty string.
    if (!change.name.empty()) item["name"] = jsonText(change.name);
    item["from"] = jsonText(change.from);
    item["to"] = jsonText(change.to);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra 1. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
  // cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

nlohmann::ordered_json jsonText(std::string_view text) {
  if (isUtf8(text)) return std::string(text);
  return {{"base64", base64(text)}};
}

nlohmann::ordered_json reportJson(const Report& report) {
  return {{"id", idHex(report.Id)},
          {"date", jsonText(report.Date)},
          {"reportName", jsonText(report.ReportName)},
          {"host", jsonText(report.Host)},
          {"path", jsonText(report.Path)}};
}

std::string verdictJson(const Verdict& verdict) {
  // Stays null while baselineID is empty. Here the key holds a baseline's id and its accepted
  // paths, whereas verdictNdjson uses the same key for the older report's id.
  nlohmann::ordered_json baseline = nullptr;
  if (!verdict.baselineID.empty()) {
    baseline = {{"id", idHex(verdict.baselineID)}, {"acceptedPaths", verdict.acceptedEntries}};
  }
  nlohmann::ordered_json unreadable = nlohmann::ordered_json::array();
  for (const Unreadable& entry : verdict.unreadable) {
    unreadable.push_back({{"path", jsonText(entry.path)}, {"cause", jsonText(entry.cause)}});
  }
  nlohmann::ordered_json packaged = nlohmann::ordered_json::array();
  for (const auto& [path, package] : verdict.packaged) {
    packaged.push_back({{"path", jsonText(path)}, {"package", jsonText(package)}});
  }
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (const auto& [path, changes] : verdict.changes) {
    details.push_back({{"path", jsonText(path)}, {"changes", changesJson(changes)}});
  }
  nlohmann::ordered_json notable = nlohmann::ordered_json::array();
  for (const auto& [path, marks] : verdict.notable) {
    notable.push_back({{"path", jsonText(path)}, {"marks", marks}});
  }
  // A missing older report prints as null and empty lists stay in place, so the top-level keys are
  // the same for every verdict.
  nlohmann::ordered_json document = {
      {"older", verdict.older ? reportJson(*verdict.older) : nlohmann::ordered_json(nullptr)},
      {"newer", reportJson(verdict.newer)},
      {"baseline", baseline},
      {"otherGroup", verdict.otherGroup},
      {"counts",
       {{"changed", verdict.changed.size()},
        {"missing", verdict.missing.size()},
        {"new", verdict.added.size()},
        {"unreadable", verdict.unreadable.size()}}},
      {"changed", pathList(verdict.changed)},
      {"missing", pathList(verdict.missing)},
      {"new", pathList(verdict.added)},
      {"unreadable", unreadable},
      {"packaged", packaged},
      {"details", details},
      {"notable", notable},
  };
  return document.dump() + "\n";
}

std::string verdictNdjson(const Verdict& verdict) {
  const nlohmann::ordered_json report = idHex(verdict.newer.Id);
  const nlohmann::ordered_json baseline =
      verdict.older ? nlohmann::ordered_json(idHex(verdict.older->Id)) : nullptr;
  const nlohmann::ordered_json host = jsonText(verdict.newer.Host);
  std::string out;
  // The keys common to all findings. Callers add their own to the result, so those come after
  // "host".
  const auto finding = [&](const char* kind, const std::string& path) {
    return nlohmann::ordered_json{{"class", kind},
                                  {"path", jsonText(path)},
                                  {"report", report},
                                  {"baseline", baseline},
                                  {"host", host}};
  };
  for (const std::string& path : verdict.changed) {
    nlohmann::ordered_json line = finding("changed", path);
    // A changed path without an entry in either map still gets its line, just without "changes" or
    // "package".
    const auto changes = verdict.changes.find(path);
    if (changes != verdict.changes.end()) line["changes"] = changesJson(changes->second);
    const auto packaged = verdict.packaged.find(path);
    if (packaged != verdict.packaged.end()) line["package"] = jsonText(packaged->second);
    // dump() without an indent escapes line feeds inside strings, so even a path that holds one
    // stays on a single line.
    out += line.dump() + "\n";
  }
  for (const std::string& path : verdict.missing) out += finding("missing", path).dump() + "\n";
  for (const std::string& path : verdict.added) {
    nlohmann::ordered_json line = finding("new", path);
    const auto marks = verdict.notable.find(path);
    if (marks != verdict.notable.end()) line["notable"] = marks->second;
    out += line.dump() + "\n";
  }
  for (const Unreadable& entry : verdict.unreadable) {
    nlohmann::ordered_json line = finding("unreadable", entry.path);
    line["cause"] = jsonText(entry.cause);
    out += line.dump() + "\n";
  }
  // Written last, and also when there are no findings. With 2 changed, 0 missing, 1 new and 0
  // unreadable entries the output has 4 lines. The counts here include "packaged", which
  // verdictJson's do not.
  const nlohmann::ordered_json summary = {
      {"class", "summary"},
      {"report", report},
      {"baseline", baseline},
      {"host", host},
      {"name", jsonText(verdict.newer.ReportName)},
      {"path", jsonText(verdict.newer.Path)},
      {"counts",
       {{"changed", verdict.changed.size()},
        {"missing", verdict.missing.size()},
        {"new", verdict.added.size()},
        {"unreadable", verdict.unreadable.size()},
        {"packaged", verdict.packaged.size()}}},
      {"status", verdictStatus(verdict)},
  };
  return out + summary.dump() + "\n";
}

std::string reportsJson(const std::vector<ListedReport>& listed) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ListedReport& entry : listed) {
    nlohmann::ordered_json report = reportJson(entry.report);
    report["state"] = stateName(entry.state);
    report["baseline"] = entry.baseline;
    list.push_back(std::move(report));
  }
  return list.dump() + "\n";
}

}  // namespace integrity
