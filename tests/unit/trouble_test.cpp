// SPDX-License-Identifier: Apache-2.0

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
  EXPECT_TRUE(scanProblems(trouble).empty());
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&trouble, thread] {
      // Each thread counts down, and i * 8 + thread gives every problem its own number, from 0 to
      // 99 * 8 + 7 = 799.
      for (int i = 99; i >= 0; --i) {
        addScanProblem(trouble, ScanTroubleKind::kFile, "/r/" + std::to_string(i * 8 + thread),
                       "open", EACCES);
      }
    });
  }
  // Destroying a jthread joins it, so all additions are finished before the problems are read.
  threads.clear();
  const std::vector<ScanProblem> problems = scanProblems(trouble);
  ASSERT_EQ(problems.size(), 800u);
  for (std::size_t i = 1; i < problems.size(); ++i) {
    // Paths compare as strings, so /r/10 comes before /r/2. The strict comparison also rules out
    // duplicates.
    EXPECT_LT(problems[i - 1].path, problems[i].path);
  }
  // Reading the problems does not use them up.
  EXPECT_FALSE(scanProblems(trouble).empty());
  EXPECT_FALSE(scanRootFailed(trouble));
}

TEST(ScanTrouble, KnowsARootThatFailed) {
  ScanTrouble trouble;
  addScanProblem(trouble, ScanTroubleKind::kDirectory, "/r/d", "open", EACCES);
  EXPECT_FALSE(scanRootFailed(trouble));
  addScanProblem(trouble, ScanTroubleKind::kRoot, "/r", "lstat", EACCES);
  EXPECT_TRUE(scanRootFailed(trouble));
  // The root was added last but comes first, because "/r" sorts before "/r/d".
  EXPECT_EQ(scanProblems(trouble),
            (std::vector<ScanProblem>{{ScanTroubleKind::kRoot, "/r", "lstat", EACCES},
                                      {ScanTroubleKind::kDirectory, "/r/d", "open", EACCES}}));
}

}  // namespace
}  // namespace integrity
