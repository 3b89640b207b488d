#include "scan/trouble.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace integrity {
namespace {

// Problems added from many threads at once all arrive, sorted by path,
// whatever order they came in.
TEST(ScanTrouble, SortsWhatManyThreadsAdd) {
  ScanTrouble trouble;
  EXPECT_TRUE(trouble.empty());
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&trouble, thread] {
      for (int i = 99; i >= 0; --i) {
        trouble.add(ScanTroubleKind::kFile, "/r/" + std::to_string(i * 8 + thread), "open", EACCES);
      }
    });
  }
  threads.clear();
  const std::vector<ScanProblem> problems = trouble.problems();
  ASSERT_EQ(problems.size(), 800u);
  for (std::size_t i = 1; i < problems.size(); ++i) {
    EXPECT_LT(problems[i - 1].path, problems[i].path);
  }
  EXPECT_FALSE(trouble.empty());
  EXPECT_FALSE(trouble.rootFailed());
}

TEST(ScanTrouble, KnowsARootThatFailed) {
  ScanTrouble trouble;
  trouble.add(ScanTroubleKind::kDirectory, "/r/d", "open", EACCES);
  EXPECT_FALSE(trouble.rootFailed());
  trouble.add(ScanTroubleKind::kRoot, "/r", "lstat", EACCES);
  EXPECT_TRUE(trouble.rootFailed());
  EXPECT_EQ(trouble.problems(),
            (std::vector<ScanProblem>{{ScanTroubleKind::kRoot, "/r", "lstat", EACCES},
                                      {ScanTroubleKind::kDirectory, "/r/d", "open", EACCES}}));
}

}  // namespace
}  // namespace integrity
