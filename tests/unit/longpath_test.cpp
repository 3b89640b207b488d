// SPDX-License-Identifier: Apache-2.0

#include "scan/longpath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::ScopedTempDir;

// What a descriptor of a regular file holds, read from its start.
std::string contentOf(int fd) {
  std::string text(64, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// Builds dir/<name>/... `levels` deep with mkdirat, since paths past PATH_MAX
// cannot be created by name; returns the path of the bottom below dir.
std::string makeDeep(const std::string& dir, int levels) {
  const std::string name(200, 'n');
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
  std::string rel;
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
    rel += (rel.empty() ? "" : "/") + name;
  }
  const int bottom = ::openat(fd, ".", O_RDONLY | O_DIRECTORY);
  const int file = ::openat(bottom, "f", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  EXPECT_EQ(::symlinkat("../../../outside", bottom, "up"), 0);
  ::close(bottom);
  ::close(fd);
  return rel;
}

// Every way a path below the root can lead through a symbolic link fails with
// ELOOP, links to inside the tree too; everything else opens as openat would
// open it. The same with openat2 and one component at a time.
TEST(OpenBeneath, FollowsNoLinkInAnyComponent) {
  ScopedTempDir t;
  t.write("tree/d/f", "inside");
  t.write("tree/file", "plain");
  t.write("outside/f", "outside");
  std::filesystem::create_directory_symlink("d", t / "tree/in-link");
  std::filesystem::create_directory_symlink("../outside", t / "tree/out-link");
  std::filesystem::create_directory_symlink(t / "tree/d", t / "tree/d/absolute");
  std::filesystem::create_symlink("d/f", t / "tree/file-link");
  const std::string deep = makeDeep(t / "tree", 25);  // about 5,000 bytes
  ASSERT_GT(deep.size(), std::size_t{PATH_MAX});

  constexpr int kFile = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kDirectory = O_RDONLY | O_CLOEXEC;
  struct Case {
    std::string path;
    int flags;
    int err;  // 0: opens
    std::string content;
  };
  const Case cases[] = {
      {"d/f", kFile, 0, "inside"},
      {"d//f", kFile, 0, "inside"},
      {deep + "/f", kFile, 0, "deep"},
      {"d", kDirectory, 0, ""},
      {"d", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, ""},
      {"file-link", kFile, ELOOP, ""},
      {"in-link/f", kFile, ELOOP, ""},
      {"out-link/f", kFile, ELOOP, ""},
      {"d/absolute/f", kFile, ELOOP, ""},
      {"out-link", kDirectory, ELOOP, ""},
      {"in-link", O_PATH | O_DIRECTORY | O_CLOEXEC, ELOOP, ""},
      {deep + "/up/f", kFile, ELOOP, ""},
      {"file/f", kFile, ENOTDIR, ""},
      {"d/f", O_PATH | O_DIRECTORY | O_CLOEXEC, ENOTDIR, ""},
      {"missing/f", kFile, ENOENT, ""},
  };
  UniqueFd root(::open((t / "tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  for (bool openat2 : {true, false}) {
    allowOpenat2(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE((openat2 ? "openat2: " : "by components: ") + c.path.substr(0, 60));
      errno = 0;
      UniqueFd fd = openBeneath(root.get(), c.path, c.flags);
      EXPECT_EQ(bool(fd) ? 0 : errno, c.err) << std::strerror(errno);
      if (fd && (c.flags & O_PATH) == 0 && !c.content.empty()) {
        EXPECT_EQ(contentOf(fd.get()), c.content);
      }
    }
  }
  allowOpenat2(true);
}

}  // namespace
}  // namespace integrity
