// SPDX-License-Identifier: Apache-2.0

#include "ctl/baseline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace integrity {
namespace {

// Checks the steps that turn stored report entries into a baseline for one root. entriesBelow
// makes paths relative to the root and sorts them, applyBaselineEntries lays accepted entries over
// that list, and fileDigestsOf takes the file digests out of it. pathUnder goes the other way and
// joins a relative path to its root for display.
TEST(EntriesBelow, PathsBelowTheRootWithTheRootAsEmptySortedFirstKept) {
  // As readReportEntries gives them: file hashes, then check entries.
  const TreeEntries stored{{"tree/b", "2", "B"}, {"tree/a", "1", "A"}, {"tree/b", "9", "second"},
                           {"tree", "", "root"}, {"tree/d", "", "D"},  {"elsewhere", "", "E"}};
  // Of the two "tree/b" entries the first in the input wins, so "second" is dropped. "elsewhere"
  // does not lie below the root and keeps its path unchanged.
  EXPECT_EQ(entriesBelow(stored, "tree"), (TreeEntries{{"", "", "root"},
                                                       {"a", "1", "A"},
                                                       {"b", "2", "B"},
                                                       {"d", "", "D"},
                                                       {"elsewhere", "", "E"}}));
  // A root given with a trailing "/" (the walk writes "tree//a"), and "/".
  EXPECT_EQ(entriesBelow({{"tree//a", "1", ""}, {"tree/", "", "r"}}, "tree/"),
            (TreeEntries{{"", "", "r"}, {"a", "1", ""}}));
  EXPECT_EQ(entriesBelow({{"//etc", "", "e"}, {"/", "", "r"}, {"//etc/passwd", "p", ""}}, "/"),
            (TreeEntries{{"", "", "r"}, {"etc", "", "e"}, {"etc/passwd", "p", ""}}));
  EXPECT_EQ(entriesBelow({}, "tree"), TreeEntries{});
}

TEST(ApplyBaselineEntries, EntriesReplaceAddOrRemoveTheirPathWhole) {
  const TreeEntries stored{{"", "", "root"}, {"a", "1", "A"}, {"b", "2", "B"}, {"d", "", "D"}};
  // A digest of nullopt removes the path, while an empty digest is a real entry without one, such
  // as "e". Removing "zz", which is not stored, changes nothing, and "c" is put in at its sorted
  // place.
  const std::vector<BaselineEntry> entries{{"a", "7", "A7"},
                                           {"c", "3", "C"},
                                           {"d", std::nullopt, {}},
                                           {"e", "", "E"},
                                           {"zz", std::nullopt, {}}};
  EXPECT_EQ(
      applyBaselineEntries(stored, entries),
      (TreeEntries{
          {"", "", "root"}, {"a", "7", "A7"}, {"b", "2", "B"}, {"c", "3", "C"}, {"e", "", "E"}}));
  EXPECT_EQ(applyBaselineEntries(stored, {}), stored);
  // An entry accepted before attributes were kept has none: the report's
  // attributes are not kept beside a digest accepted later.
  EXPECT_EQ(applyBaselineEntries({{"a", "1", "A"}}, {{"a", "2", {}}}),
            (TreeEntries{{"a", "2", ""}}));
}

TEST(FileDigestsOf, TheRegularFilesOnly) {
  // An empty digest is what marks an entry as not a regular file, so the root and "d" drop out.
  EXPECT_EQ(fileDigestsOf({{"", "", "root"}, {"a", "1", "A"}, {"d", "", "D"}, {"d/f", "2", ""}}),
            (FileDigests{{"a", "1"}, {"d/f", "2"}}));
}

TEST(PathUnder, TheRootItselfIsShownAsTheRoot) {
  EXPECT_EQ(pathUnder("tree", ""), "tree");
  EXPECT_EQ(pathUnder("/", ""), "/");
  EXPECT_EQ(pathUnder("tree", "a"), "tree/a");
  // A root that already ends in "/" gets no second one.
  EXPECT_EQ(pathUnder("/", "etc"), "/etc");
}

}  // namespace
}  // namespace integrity
