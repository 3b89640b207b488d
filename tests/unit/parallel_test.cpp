#include "scan/parallel.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "capture.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::ScopedTempDir;

std::string check(SafeFileMap& map, std::int64_t paraCount, const std::string& root) {
  CapturedFd out(1);
  parallelFileCheck(map, paraCount, root);
  return out.text();
}

TEST(ParallelFileCheck, OutputDoesNotDependOnTheNumberOfWorkers) {
  ScopedTempDir t;
  std::string want;
  for (int i = 0; i < 10; ++i) {
    std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    t.write(name, std::string(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i)));
  }
  SafeFileMap first;
  const std::string baseline = check(first, 1, t.path);
  ASSERT_NE(baseline.find(t / "d0/f0"), std::string::npos);
  EXPECT_EQ(baseline.substr(0, 33), "d41d8cd98f00b204e9800998ecf8427e ");
  EXPECT_TRUE(baseline.ends_with("\n\nNumber of files found: 10\nNumber of files checked: 10\n"));
  for (std::int64_t paraCount :
       {std::int64_t{2}, std::int64_t{4}, std::int64_t{8}, std::int64_t{10}, std::int64_t{11},
        std::int64_t{1000}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(paraCount);
    SafeFileMap map;
    EXPECT_EQ(check(map, paraCount, t.path), baseline);
    EXPECT_EQ(map.v.size(), 10u);
    EXPECT_EQ(map.v, first.v);
  }
}

TEST(ParallelFileCheck, EmptyOrMissingRootPrintsOnlyTheCounts) {
  ScopedTempDir t;
  for (const std::string& root : {t.path, t / "missing"}) {
    SCOPED_TRACE(root);
    SafeFileMap map;
    CapturedFd err(2);
    EXPECT_EQ(check(map, 3, root), "\nNumber of files found: 0\nNumber of files checked: 0\n");
    EXPECT_TRUE(map.v.empty());
  }
}

}  // namespace
}  // namespace integrity
