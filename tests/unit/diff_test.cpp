#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace integrity
