#include <algorithm>
#include <string>
#include <utility>

#include "console.hpp"
#include "ctl/ctl.hpp"
#include "ctl/deliver.hpp"
#include "ctl/json.hpp"
#include "ctl/text.hpp"
#include "ctl/verdict.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Sorts by path; of a path held twice, the first the server returned stays.
void sortUnique(FileDigests* digests) {
  std::stable_sort(digests->begin(), digests->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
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
      if (o->second != n->second) verdict->changed.push_back(std::move(o->first));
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

int showVerdict(mongoc_client_t* client, const DBConnect& db, Verdict verdict,
                const CtlOptions& options, std::optional<FileDigests> newerDigests) {
  std::optional<std::size_t> files;
  if (newerDigests) files = newerDigests->size();
  if (verdict.older) {
    FileDigests older;
    if (!readFileDigests(client, db, oidOf(verdict.older->Id), &older)) return 2;
    if (!newerDigests) {
      newerDigests.emplace();
      if (!readFileDigests(client, db, oidOf(verdict.newer.Id), &*newerDigests)) return 2;
      files = newerDigests->size();
    }
    compareDigests(std::move(older), std::move(*newerDigests), &verdict);
  }
  if (options.json) {
    printOut(verdictJson(verdict));
  } else if (options.ndjson) {
    printOut(verdictNdjson(verdict));
  } else {
    printOut(verdictText(verdict));
  }
  const int status = verdictStatus(verdict);
  if (options.run != nullptr) {
    options.run->files = files;
    options.run->verdict = std::move(verdict);
  }
  return status;
}

int diffReports(const Settings& settings, const CtlOptions& options) {
  ClientPtr client = connectOrLog(settings.db);
  if (!client) return 2;
  Verdict verdict;
  verdict.older = loadReport(client.get(), settings.db, options.older);
  if (!verdict.older) return 2;
  std::optional<Report> newer = loadReport(client.get(), settings.db, options.newer);
  if (!newer) return 2;
  verdict.newer = std::move(*newer);
  return showVerdict(client.get(), settings.db, std::move(verdict), options);
}

}  // namespace integrity
