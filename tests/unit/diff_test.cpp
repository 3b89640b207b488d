#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/baseline.hpp"
#include "ctl/ctl.hpp"
#include "ctl/verdict.hpp"

namespace integrity {
namespace {

using Paths = std::vector<std::string>;

TEST(CompareDigests, ChangedMissingAndNewInByteOrder) {
  Verdict verdict;
  compareDigests({{"z", "1"}, {"same", "s"}, {"changes", "old"}, {"goes", "g"}, {"\xff", "x"}},
                 {{"same", "s"}, {"arrives", "a"}, {"changes", "new"}, {"\xfe", "y"}, {"z", "2"}},
                 &verdict);
  EXPECT_EQ(verdict.changed, (Paths{"changes", "z"}));
  EXPECT_EQ(verdict.missing, (Paths{"goes", "\xff"}));
  EXPECT_EQ(verdict.added, (Paths{"arrives", "\xfe"}));
  EXPECT_EQ(verdictStatus(verdict), 1);
}

TEST(CompareDigests, APathHeldTwiceKeepsTheDigestReturnedFirst) {
  Verdict verdict;
  compareDigests({{"a", "1"}, {"a", "2"}}, {{"a", "1"}}, &verdict);
  EXPECT_TRUE(verdict.changed.empty() && verdict.missing.empty() && verdict.added.empty());
  EXPECT_EQ(verdictStatus(verdict), 0);

  compareDigests({{"a", "1"}}, {{"a", "2"}, {"a", "1"}}, &verdict);
  EXPECT_EQ(verdict.changed, Paths{"a"});
}

TEST(CompareDigests, EmptyReports) {
  Verdict verdict;
  compareDigests({}, {}, &verdict);
  EXPECT_EQ(verdictStatus(verdict), 0);
  compareDigests({}, {{"a", "1"}}, &verdict);
  EXPECT_EQ(verdict.added, Paths{"a"});
  EXPECT_TRUE(verdict.missing.empty());
}

// Paths are compared below each report's root, whatever way the root was
// written, and shown under the group's root; what could not be read, and
// what lies below it, is neither changed nor missing.
TEST(CompareTrees, BelowTheRootWithUnreadableEntriesSetApart) {
  const FileDigests older = digestsBelow({{"/srv/a", "1"},
                                          {"/srv/d/x", "2"},
                                          {"/srv/d/y", "3"},
                                          {"/srv/dz", "4"},
                                          {"/srv/f", "5"},
                                          {"/srv/g", "6"}},
                                         "/srv");
  const FileDigests newer = digestsBelow(
      {{"/srv//a", "1"}, {"/srv//dz", "changed"}, {"/srv//g", "changed"}, {"/srv//new", "7"}},
      "/srv/");
  Verdict verdict;
  compareTrees(older, newer, {{"f", "open: permission denied"}, {"d", "list: permission denied"}},
               "/srv", &verdict);
  EXPECT_EQ(verdict.changed, (Paths{"/srv/dz", "/srv/g"}));
  EXPECT_EQ(verdict.changedTo, (Paths{"changed", "changed"}));
  EXPECT_EQ(verdict.missing, Paths{});
  EXPECT_EQ(verdict.added, Paths{"/srv/new"});
  EXPECT_EQ(verdict.unreadable, (std::vector<Unreadable>{{"/srv/d", "list: permission denied"},
                                                         {"/srv/f", "open: permission denied"}}));
  EXPECT_EQ(verdictStatus(verdict), 2);

  Verdict whole;
  compareTrees(digestsBelow({{"//etc/passwd", "1"}}, "/"), digestsBelow({}, "/"), {}, "/", &whole);
  EXPECT_EQ(whole.missing, Paths{"/etc/passwd"});
  EXPECT_EQ(verdictStatus(whole), 1);
}

}  // namespace
}  // namespace integrity
