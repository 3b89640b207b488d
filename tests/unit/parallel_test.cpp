#include "scan/parallel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <random>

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

// Drops file's pages from the page cache; false when some stay (a file
// system that keeps every file in memory).
bool evict(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  ::fdatasync(fd);  // dirty pages stay
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  bool gone = true;
  if (size > 0) {
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident((static_cast<std::size_t>(size) + 4095) / 4096);
    ::mincore(map, static_cast<std::size_t>(size), resident.data());
    for (unsigned char page : resident) gone = gone && (page & 1) == 0;
    ::munmap(map, static_cast<std::size_t>(size));
  }
  ::close(fd);
  return gone;
}

// A tree that is not in the page cache wakes the read-ahead, which must not
// change a digest or the order of anything printed.
TEST(ParallelFileCheck, AColdTreeGivesTheSameOutput) {
  ScopedTempDir t;
  std::mt19937 rng(3);
  std::vector<std::string> files;
  for (int i = 0; i < 400; ++i) {
    std::string content(i % 50 == 0 ? std::size_t{3} << 20 : rng() % 9000, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    files.push_back(t.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), content));
  }
  SafeFileMap warm;
  const std::string want = check(warm, 2, t.path);
  for (std::int64_t paraCount : {std::int64_t{1}, std::int64_t{2}, std::int64_t{16}}) {
    SCOPED_TRACE(paraCount);
    for (const std::string& f : files) {
      if (!evict(f)) GTEST_SKIP() << "the files of " << t.path << " stay in memory";
    }
    SafeFileMap cold;
    EXPECT_EQ(check(cold, paraCount, t.path), want);
  }
}

}  // namespace
}  // namespace integrity
