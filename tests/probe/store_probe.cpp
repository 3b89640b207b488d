// SPDX-License-Identifier: Apache-2.0

// store_probe: drives the store of korvanectl's check with entries given as
// JSON, for the end-to-end tests, before the check's scan produces them.
// Run in a directory that holds integrity.conf (reportName, host, path and
// the database, as korvane and korvanectl read it):
//
//   store_probe save FILE [ID]
//                           stores a report of the entries in FILE (one JSON
//                           object per line, below) under the settings'
//                           name, host and path with saveCheckScan, as ID
//                           (24 hex digits) when given; prints the report's
//                           identifier; exit status 1 when something was not
//                           stored
//   store_probe save-scan FILE
//                           stores the regular files of FILE as korvane scan
//                           does (saveScan), for comparison
//   store_probe read ID     prints every entry of report ID (readTreeEntries)
//   store_probe baseline    prints the entries of the group's current
//                           baseline (readBaselineEntries)
//
// An entry: {"path": "tree/a", "md5": "...", "type": "file", "mode": 420,
// "uid": 0, "gid": 0, "size": 1, "mtime": [s, ns], "ctime": [s, ns],
// "inode": 1, "nlink": 1, "major": 0, "minor": 0, "flags": 0, "target": "",
// "xattrs": [[name, value as hex]], "sha256": hex}; all but path optional.
// Printed entries: {"path", "hash", "attrs": the record in hex, "entry": the
// decoded record in the form above, or null when it does not decode}.
// With STORE_PROBE_TIME in the environment, save and save-scan print the
// seconds the store took on a second line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "console.hpp"
#include "ctl/baseline.hpp"
#include "ctl/text.hpp"
#include "ctl/verdict.hpp"
#include "scan/attributes.hpp"
#include "store/attributecodec.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

using nlohmann::json;

constexpr const char* kTypes[] = {"file",        "directory", "symlink", "block-device",
                                  "char-device", "fifo",      "socket"};

std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

std::string bytesOf(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

ScannedEntry entryOf(const json& j) {
  ScannedEntry e;
  e.path = j.at("path").get<std::string>();
  e.md5 = j.value("md5", "");
  EntryAttributes& a = e.attributes;
  const std::string type = j.value("type", "file");
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    if (type == kTypes[i]) a.type = static_cast<EntryType>(i);
  }
  a.mode = j.value("mode", 0u);
  a.uid = j.value("uid", 0u);
  a.gid = j.value("gid", 0u);
  a.size = j.value("size", std::uint64_t{0});
  if (j.contains("mtime")) {
    a.mtimeSec = j["mtime"][0].get<std::int64_t>();
    a.mtimeNsec = j["mtime"][1].get<std::uint32_t>();
  }
  if (j.contains("ctime")) {
    a.ctimeSec = j["ctime"][0].get<std::int64_t>();
    a.ctimeNsec = j["ctime"][1].get<std::uint32_t>();
  }
  a.inode = j.value("inode", std::uint64_t{0});
  a.nlink = j.value("nlink", std::uint64_t{0});
  a.deviceMajor = j.value("major", 0u);
  a.deviceMinor = j.value("minor", 0u);
  a.flags = j.value("flags", 0u);
  a.target = j.value("target", "");
  if (j.contains("xattrs")) {
    for (const json& x : j["xattrs"]) {
      a.xattrs.push_back({x[0].get<std::string>(), bytesOf(x[1].get<std::string>())});
    }
  }
  if (j.contains("sha256")) {
    const std::string digest = bytesOf(j["sha256"].get<std::string>());
    a.hasSha256 = true;
    std::copy_n(digest.begin(), std::min(digest.size(), a.sha256.size()), a.sha256.begin());
  }
  return e;
}

json jsonOf(const EntryAttributes& a) {
  json j = {{"type", kTypes[static_cast<int>(a.type)]},
            {"mode", a.mode},
            {"uid", a.uid},
            {"gid", a.gid},
            {"size", a.size},
            {"mtime", {a.mtimeSec, a.mtimeNsec}},
            {"ctime", {a.ctimeSec, a.ctimeNsec}},
            {"inode", a.inode},
            {"nlink", a.nlink},
            {"major", a.deviceMajor},
            {"minor", a.deviceMinor},
            {"flags", a.flags},
            {"target", a.target}};
  j["xattrs"] = json::array();
  for (const Xattr& x : a.xattrs) j["xattrs"].push_back({x.name, hexOf(x.value)});
  if (a.hasSha256) {
    j["sha256"] = hexOf(std::string_view(reinterpret_cast<const char*>(a.sha256.data()), 32));
  }
  return j;
}

void printEntries(const TreeEntries& entries) {
  std::string out;
  for (const TreeEntry& entry : entries) {
    json j = {{"path", entry.path}, {"hash", entry.hash}, {"attrs", hexOf(entry.attributes)}};
    std::optional<EntryAttributes> decoded = decodeAttributes(entry.attributes);
    j["entry"] = decoded ? jsonOf(*decoded) : json(nullptr);
    out += j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
  printOut(out);
}

int run(int argc, char** argv) {
  const Settings settings = readConfig();
  const std::string command = argc > 1 ? argv[1] : "";
  if (!(command == "save" && (argc == 3 || argc == 4)) &&
      !((command == "read" || command == "save-scan") && argc == 3) &&
      !(command == "baseline" && argc == 2)) {
    std::cerr << "usage: store_probe save FILE [ID] | read ID | baseline\n";
    return 2;
  }
  startDriver();
  if (command == "save" || command == "save-scan") {
    std::vector<ScannedEntry> entries;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(entryOf(json::parse(line)));
    }
    std::optional<bson_oid_t> given;
    if (argc == 4) {
      std::string error;
      given = parseReportID(argv[3], &error);
      if (!given) {
        std::cerr << error << "\n";
        return 2;
      }
    }
    const auto began = std::chrono::steady_clock::now();
    std::string id;
    if (command == "save") {
      id = saveCheckScan(settings.reportName, settings.host, settings.path, entries, settings.db,
                         given ? &*given : nullptr);
    } else {
      SafeFileMap fileMap;
      for (const ScannedEntry& entry : entries) {
        if (entry.attributes.type == EntryType::kFile)
          fileMap.v.emplace_back(entry.path, entry.md5);
      }
      id = saveScan(settings.reportName, settings.host, settings.path, fileMap, settings.db);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!id.empty()) printOut(idHex(id) + "\n");
    if (std::getenv("STORE_PROBE_TIME") != nullptr) printOut(std::to_string(took.count()) + "\n");
  } else {
    ClientPtr client = connectOrLog(settings.db);
    if (client) {
      TreeEntries entries;
      if (command == "read") {
        if (std::optional<Report> report = loadReport(client.get(), settings.db, argv[2])) {
          if (readTreeEntries(client.get(), settings.db, *report, &entries)) printEntries(entries);
        }
      } else {
        const Group group{settings.reportName, settings.host, groupPath(settings.path)};
        bool ok = false;
        if (std::optional<Baseline> baseline =
                currentBaseline(client.get(), settings.db, group, &ok)) {
          if (std::optional<Report> report =
                  loadReport(client.get(), settings.db, idHex(baseline->reportID))) {
            if (readBaselineEntries(client.get(), settings.db, *baseline, *report, &entries)) {
              printEntries(entries);
            }
          }
        } else if (ok) {
          logFailure("no baseline");
        }
      }
    }
  }
  stopDriver();
  flushOut();
  return exitStatus();
}

}  // namespace
}  // namespace integrity

int main(int argc, char** argv) { return integrity::run(argc, argv); }
