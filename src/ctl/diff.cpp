#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "ctl/ctl.hpp"
#include "ctl/deliver.hpp"
#include "ctl/json.hpp"
#include "ctl/packages.hpp"
#include "ctl/text.hpp"
#include "ctl/verdict.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Sorts by path; of a path held twice, the first the server returned stays.
// Digests that digestsBelow already sorted are only checked, not sorted again.
void sortUnique(FileDigests* digests) {
  const auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(digests->begin(), digests->end(), byPath)) {
    std::stable_sort(digests->begin(), digests->end(), byPath);
  }
  digests->erase(std::unique(digests->begin(), digests->end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 digests->end());
}

}  // namespace

void compareDigests(FileDigests older, FileDigests newer, Verdict* verdict) {
  sortUnique(&older);
  sortUnique(&newer);
  auto o = older.begin();
  auto n = newer.begin();
  while (o != older.end() || n != newer.end()) {
    if (n == newer.end() || (o != older.end() && o->first < n->first)) {
      verdict->missing.push_back(std::move(o->first));
      ++o;
    } else if (o == older.end() || n->first < o->first) {
      verdict->added.push_back(std::move(n->first));
      ++n;
    } else {
      if (o->second != n->second) {
        verdict->changed.push_back(std::move(o->first));
        verdict->changedTo.push_back(std::move(n->second));
      }
      ++o;
      ++n;
    }
  }
}

int verdictStatus(const Verdict& verdict) {
  if (!verdict.unreadable.empty()) return 2;
  return verdict.changed.empty() && verdict.missing.empty() && verdict.added.empty() ? 0 : 1;
}

std::optional<Report> loadReport(mongoc_client_t* client, const DBConnect& db,
                                 const std::string& idText) {
  std::string error;
  std::optional<bson_oid_t> oid = parseReportID(idText, &error);
  if (!oid) {
    logFailure(error);
    return std::nullopt;
  }
  BsonPtr filter(BCON_NEW("_id", BCON_OID(&*oid)), bson_destroy);
  std::vector<Report> found;
  if (!findReports(client, db, filter.get(), 1, &found)) return std::nullopt;
  if (found.empty()) {
    logFailure("no report " + idText);
    return std::nullopt;
  }
  return found.front();
}

std::string groupText(const Group& group) {
  return quoteWord(group.reportName) + " " + quoteWord(group.host) + " " + quoteWord(group.path);
}

void compareTrees(FileDigests older, FileDigests newer, std::vector<Unreadable> unreadable,
                  const std::string& groupRoot, Verdict* verdict) {
  compareDigests(std::move(older), std::move(newer), verdict);
  std::sort(unreadable.begin(), unreadable.end(),
            [](const Unreadable& a, const Unreadable& b) { return a.path < b.path; });
  // Whether path is an unreadable entry or lies below one: what it holds now
  // is unknown, so it is neither changed nor missing.
  std::set<std::string_view> unknownPaths;
  for (const Unreadable& entry : unreadable) unknownPaths.insert(entry.path);
  const auto unknown = [&](const std::string& path) {
    for (std::size_t end = path.find('/'); end != std::string::npos;
         end = path.find('/', end + 1)) {
      if (unknownPaths.count(std::string_view(path).substr(0, end)) > 0) return true;
    }
    return unknownPaths.count(path) > 0;
  };
  const auto drop = [&](std::vector<std::string>* paths) {
    if (unreadable.empty()) return;
    paths->erase(std::remove_if(paths->begin(), paths->end(), unknown), paths->end());
  };
  drop(&verdict->missing);
  if (!unreadable.empty()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < verdict->changed.size(); ++i) {
      if (unknown(verdict->changed[i])) continue;
      if (kept != i) {
        verdict->changed[kept] = std::move(verdict->changed[i]);
        verdict->changedTo[kept] = std::move(verdict->changedTo[i]);
      }
      ++kept;
    }
    verdict->changed.resize(kept);
    verdict->changedTo.resize(kept);
  }
  const auto shown = [&](std::vector<std::string>* paths) {
    for (std::string& path : *paths) path = pathUnder(groupRoot, path);
  };
  shown(&verdict->changed);
  shown(&verdict->missing);
  shown(&verdict->added);
  for (Unreadable& entry : unreadable) entry.path = pathUnder(groupRoot, entry.path);
  verdict->unreadable = std::move(unreadable);
}

void markPackaged(const CtlOptions& options, Verdict* verdict) {
  // dpkg records absolute paths; a relative root says nothing of where the
  // files lie.
  if (verdict->changed.empty() || !verdict->newer.Path.starts_with('/')) return;
  const PackagedFiles packaged = findPackagedFiles(verdict->changed, options.dpkgDir);
  for (std::size_t i = 0; i < verdict->changed.size(); ++i) {
    if (std::optional<std::string> package =
            matchingPackage(packaged, verdict->changed[i], verdict->changedTo[i])) {
      verdict->packaged.emplace(verdict->changed[i], std::move(*package));
    }
  }
}

void printVerdict(const Verdict& verdict, const CtlOptions& options) {
  if (options.json) {
    printOut(verdictJson(verdict));
  } else if (options.ndjson) {
    printOut(verdictNdjson(verdict));
  } else {
    printOut(verdictText(verdict));
  }
}

int diffReports(const Settings& settings, const CtlOptions& options) {
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  mongoc_client_t* c = client.get();
  Verdict verdict;
  verdict.older = loadReport(c, settings.db, options.older);
  if (!verdict.older) return 2;
  std::optional<Report> newer = loadReport(c, settings.db, options.newer);
  if (!newer) return 2;
  verdict.newer = std::move(*newer);
  verdict.otherGroup = groupOf(*verdict.older) != groupOf(verdict.newer);
  FileDigests older;
  FileDigests newerDigests;
  if (!readFileDigests(c, settings.db, oidOf(verdict.older->Id), &older) ||
      !readFileDigests(c, settings.db, oidOf(verdict.newer.Id), &newerDigests)) {
    return 2;
  }
  // What the newer report's scan could not read, as its record says.
  std::vector<CheckRecord> records;
  const std::vector<std::string> ids{verdict.newer.Id};
  if (!readCheckRecords(c, settings.db, &ids, &records)) return 2;
  std::vector<Unreadable> unreadable;
  if (!records.empty()) unreadable = std::move(records.front().unreadable);
  compareTrees(digestsBelow(std::move(older), verdict.older->Path),
               digestsBelow(std::move(newerDigests), verdict.newer.Path), std::move(unreadable),
               groupPath(verdict.newer.Path), &verdict);
  markPackaged(options, &verdict);
  printVerdict(verdict, options);
  return verdictStatus(verdict);
}

}  // namespace integrity
