// SPDX-License-Identifier: Apache-2.0

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "ctl/changes.hpp"
#include "ctl/ctl.hpp"
#include "ctl/deliver.hpp"
#include "ctl/json.hpp"
#include "ctl/packages.hpp"
#include "ctl/text.hpp"
#include "ctl/verdict.hpp"
#include "store/attributecodec.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Sorts by path; of a path held twice, the first the server returned stays.
// Digests that digestsBelow already sorted are only checked, not sorted again.
void sortUnique(FileDigests* digests) {
  const auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(digests->begin(), digests->end(), byPath)) {
    // Stability matters here: std::unique below keeps the first of each run of equal paths, so a
    // plain sort could let the later digest of a doubled path win.
    std::stable_sort(digests->begin(), digests->end(), byPath);
  }
  digests->erase(std::unique(digests->begin(), digests->end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 digests->end());
}

}  // namespace

// Takes both lists by value and moves paths and digests out of them in a single merge walk. With
// older a=1, b=2 and newer b=3, c=4, a goes to missing, b to changed with 3 in changedTo, and c to
// added. The walk relies on both lists being sorted and free of duplicates.
void compareDigests(FileDigests older, FileDigests newer, Verdict* verdict) {
  sortUnique(&older);
  sortUnique(&newer);
  auto o = older.begin();
  auto n = newer.begin();
  while (o != older.end() || n != newer.end()) {
    // The end tests come before any dereference: once newer is used up, whatever older still holds
    // is missing, and o is read only when it is not at its end.
    if (n == newer.end() || (o != older.end() && o->first < n->first)) {
      verdict->missing.push_back(std::move(o->first));
      ++o;
    } else if (o == older.end() || n->first < o->first) {
      verdict->added.push_back(std::move(n->first));
      ++n;
    } else {
      if (o->second != n->second) {
        // changed and changedTo grow together, so the same index in both describes one file.
        verdict->changed.push_back(std::move(o->first));
        verdict->changedTo.push_back(std::move(n->second));
      }
      ++o;
      ++n;
    }
  }
}

// Unreadable entries outrank differences: a verdict with one unreadable entry gives 2 whether or
// not anything else changed, since the comparison is incomplete.
int verdictStatus(const Verdict& verdict) {
  if (!verdict.unreadable.empty()) return 2;
  return verdict.changed.empty() && verdict.missing.empty() && verdict.added.empty() ? 0 : 1;
}

// Returns nothing in three cases: idText does not parse as a report ID, the query fails, or no
// report has that ID. The text is parsed first, so a malformed ID never leads to a query.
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

// The empty attributes are what make compareTrees choose its content-only verdict for these
// entries. Order is kept, and the strings are moved, not copied.
TreeEntries treeEntriesOf(FileDigests digests) {
  TreeEntries entries;
  entries.reserve(digests.size());
  for (auto& digest : digests) {
    entries.push_back({std::move(digest.first), std::move(digest.second), {}});
  }
  return entries;
}

void compareTrees(FileDigests older, FileDigests newer, std::vector<Unreadable> unreadable,
                  const std::string& groupRoot, Verdict* verdict) {
  compareTrees(treeEntriesOf(std::move(older)), treeEntriesOf(std::move(newer)),
               std::move(unreadable), groupRoot, Policy{}, verdict);
}

void compareTrees(TreeEntries older, TreeEntries newer, std::vector<Unreadable> unreadable,
                  const std::string& groupRoot, const Policy& policy, Verdict* verdict) {
  const auto byPath = [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; };
  const auto samePath = [](const TreeEntry& a, const TreeEntry& b) { return a.path == b.path; };
  for (TreeEntries* entries : {&older, &newer}) {
    if (!std::is_sorted(entries->begin(), entries->end(), byPath)) {
      // Sorting must come before the erase, which drops only neighbours with equal paths, and must
      // be stable so that the first of them stays.
      std::stable_sort(entries->begin(), entries->end(), byPath);
    }
    entries->erase(std::unique(entries->begin(), entries->end(), samePath), entries->end());
  }
  // A report of `korvane scan` records no attributes: against it, only the
  // content of regular files counts, as it always did.
  const auto recordsAttributes = [](const TreeEntries& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const TreeEntry& e) { return !e.attributes.empty(); });
  };
  // One entry with attributes is enough for a side to count as recording them, but both sides
  // must. A report without entries counts as recording none, so comparing against it looks at
  // regular files only.
  const bool attributes = recordsAttributes(older) && recordsAttributes(newer);
  const auto shownOf = [&](const std::string& below) {
    return below.empty() ? groupRoot : pathUnder(groupRoot, below);
  };
  // Entries that take no part: excluded ones, and in a content-only verdict
  // any but regular files.
  const auto leftOut = [&](const TreeEntry& entry, const std::string& shown) {
    // An empty hash marks an entry that is no regular file. Excludes are tested on the shown path,
    // not on the path below the root.
    return (!attributes && entry.hash.empty()) || policy.excluded(shown);
  };

  std::sort(unreadable.begin(), unreadable.end(),
            [](const Unreadable& a, const Unreadable& b) { return a.path < b.path; });
  unreadable.erase(
      std::remove_if(unreadable.begin(), unreadable.end(),
                     [&](const Unreadable& e) { return policy.excluded(shownOf(e.path)); }),
      unreadable.end());
  // Whether path is an unreadable entry or lies below one: what it holds now
  // is unknown, so it is neither changed nor missing.
  std::set<std::string_view> unknownPaths;
  // The set holds views into the strings of unreadable, so that vector must be filtered before
  // this point and its paths left untouched until the walk below is done.
  for (const Unreadable& entry : unreadable) unknownPaths.insert(entry.path);
  const auto unknown = [&](const std::string& path) {
    if (unknownPaths.empty()) return false;
    // Tests each parent in turn, then the path itself: for a/b/c it looks up a, a/b and a/b/c.
    // Cutting only at slashes keeps an unreadable a from covering a sibling named ab.
    for (std::size_t end = path.find('/'); end != std::string::npos;
         end = path.find('/', end + 1)) {
      if (unknownPaths.count(std::string_view(path).substr(0, end)) > 0) return true;
    }
    return unknownPaths.count(path) > 0;
  };

  const auto reportMissing = [&](const TreeEntry& entry, std::string shown) {
    if (unknown(entry.path)) return;
    const SelectRule* rule = policy.ruleFor(shown);
    if (rule == nullptr || !rule->ignoreMissing) verdict->missing.push_back(std::move(shown));
  };
  // Does not ask unknown(): an entry present in the newer report is listed as new even below an
  // unreadable one. Attributes that do not decode cost the entry its marks, not its place in
  // added.
  const auto reportNew = [&](const TreeEntry& entry, std::string shown) {
    const SelectRule* rule = policy.ruleFor(shown);
    if (rule != nullptr && rule->ignoreNew) return;
    if (attributes) {
      if (std::optional<EntryAttributes> a = decodeAttributes(entry.attributes)) {
        std::vector<std::string> marks = notableMarks(*a, shown);
        if (!marks.empty()) verdict->notable.emplace(shown, std::move(marks));
      }
    }
    verdict->added.push_back(std::move(shown));
  };
  // Both entries have the same path, so testing was.path covers the two. An entry whose list of
  // changes stays empty leaves no trace in the verdict.
  const auto compare = [&](const TreeEntry& was, const TreeEntry& is, std::string shown) {
    if (unknown(was.path)) return;
    const SelectRule* rule = policy.ruleFor(shown);
    std::optional<EntryAttributes> a;
    std::optional<EntryAttributes> b;
    if (attributes) {
      a = decodeAttributes(was.attributes);
      b = decodeAttributes(is.attributes);
    }
    std::vector<Change> changes;
    std::string newMd5 = is.hash;
    if (a && b) {
      changes = attributeChanges(*a, was.hash, *b, is.hash, rule);
      // The same MD5 of different contents vouches for nothing.
      if (a->hasSha256 && b->hasSha256 && a->sha256 != b->sha256 && was.hash == is.hash) {
        // An empty digest in changedTo makes markPackaged pass the file over, while it still
        // counts as changed.
        newMd5.clear();
      }
    } else if (was.hash != is.hash &&
               (rule == nullptr || (rule->ignore & bitOf(Attribute::kContent)) == 0)) {
      // Content only: a report without attributes, or a record that cannot
      // be read, is compared by its MD5.
      changes.push_back({"content", "md5", was.hash.empty() ? "none" : was.hash,
                         is.hash.empty() ? "none" : is.hash});
    }
    if (changes.empty()) return;
    // shown is copied here because the last step may still move it into the map as the key.
    verdict->changed.push_back(shown);
    verdict->changedTo.push_back(std::move(newMd5));
    if (attributes) verdict->changes.emplace(std::move(shown), std::move(changes));
  };

  auto o = older.begin();
  auto n = newer.begin();
  while (o != older.end() || n != newer.end()) {
    if (n == newer.end() || (o != older.end() && o->path < n->path)) {
      std::string shown = shownOf(o->path);
      if (!leftOut(*o, shown)) reportMissing(*o, std::move(shown));
      ++o;
    } else if (o == older.end() || n->path < o->path) {
      std::string shown = shownOf(n->path);
      if (!leftOut(*n, shown)) reportNew(*n, std::move(shown));
      ++n;
    } else {
      std::string shown = shownOf(n->path);
      // In a content-only verdict a file that is no file on the other side
      // is missing or new there, as when only files were recorded.
      const bool wasIn = !leftOut(*o, shown);
      // With attributes on both sides leftOut depends on the shown path alone, so wasIn and isIn
      // agree; they can differ only in a content-only verdict.
      const bool isIn = !leftOut(*n, shown);
      if (wasIn && isIn) {
        compare(*o, *n, std::move(shown));
      } else if (wasIn) {
        reportMissing(*o, std::move(shown));
      } else if (isIn) {
        reportNew(*n, std::move(shown));
      }
      ++o;
      ++n;
    }
  }
  // Only now may the paths be rewritten to their shown form, as the views in unknownPaths are no
  // longer used.
  for (Unreadable& entry : unreadable) entry.path = shownOf(entry.path);
  verdict->unreadable = std::move(unreadable);
}

void markPackaged(const CtlOptions& options, Verdict* verdict) {
  // dpkg records absolute paths; a relative root says nothing of where the
  // files lie.
  if (verdict->changed.empty() || !verdict->newer.Path.starts_with('/')) return;
  const PackagedFiles packaged = findPackagedFiles(verdict->changed, options.dpkgDir);
  for (std::size_t i = 0; i < verdict->changed.size(); ++i) {
    // Attributes that no package upgrade changes (mode, owner, ...) are
    // not explained by it, whatever the content.
    const auto changes = verdict->changes.find(verdict->changed[i]);
    // A content-only verdict has no entry in changes, so there the digest alone decides.
    if (changes != verdict->changes.end() && !packageExplains(changes->second)) continue;
    if (verdict->changedTo[i].empty()) continue;
    if (std::optional<std::string> package =
            matchingPackage(packaged, verdict->changed[i], verdict->changedTo[i])) {
      verdict->packaged.emplace(verdict->changed[i], std::move(*package));
    }
  }
}

// json wins when both flags are set.
void printVerdict(const Verdict& verdict, const CtlOptions& options) {
  if (options.json) {
    printOut(verdictJson(verdict));
  } else if (options.ndjson) {
    printOut(verdictNdjson(verdict));
  } else {
    printOut(verdictText(verdict));
  }
}

// Each failure returns 2 before anything is printed, so output appears only for a finished
// verdict.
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
  TreeEntries older;
  TreeEntries newerEntries;
  if (!readTreeEntries(c, settings.db, *verdict.older, &older) ||
      !readTreeEntries(c, settings.db, verdict.newer, &newerEntries)) {
    return 2;
  }
  // What the newer report's scan could not read, as its record says.
  std::vector<CheckRecord> records;
  const std::vector<std::string> ids{verdict.newer.Id};
  if (!readCheckRecords(c, settings.db, &ids, &records)) return 2;
  std::vector<Unreadable> unreadable;
  // Without a record for the newer report, the list stays empty and no path is treated as unknown.
  if (!records.empty()) unreadable = std::move(records.front().unreadable);
  // Entries are matched by their path below their own root, so reports of different roots can be
  // compared: x below one root pairs with x below the other, and both are shown under the newer
  // report's root.
  compareTrees(std::move(older), std::move(newerEntries), std::move(unreadable),
               groupPath(verdict.newer.Path), options.settings.policy, &verdict);
  // Must follow compareTrees, whose changed, changedTo and changes it reads, and precede printing,
  // so that the marks are part of the output.
  markPackaged(options, &verdict);
  printVerdict(verdict, options);
  return verdictStatus(verdict);
}

}  // namespace integrity
