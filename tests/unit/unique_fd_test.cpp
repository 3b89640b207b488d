// SPDX-License-Identifier: Apache-2.0

#include "unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace integrity {
namespace {

// Checks that UniqueFd closes a descriptor exactly when its last owner lets go, asking the kernel
// through fcntl whether the number is still open. One test passes a descriptor along by move
// construction and move assignment; the other separates release, which leaves it open, from reset,
// which closes it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesItsDescriptorOnceWhereverItMoves) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from owner holds none
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFd, ResetClosesAndReleaseGivesUp) {
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(other, 0);
  {
    UniqueFd owner(kept);
    EXPECT_EQ(owner.release(), kept);
    owner.reset(other);
    // A known value set beforehand, so that a reset that disturbed errno would show.
    errno = ENOENT;
    owner.reset();
    EXPECT_EQ(errno, ENOENT);  // the clean-up after a failure keeps its error
    EXPECT_FALSE(isOpen(other));
  }
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

}  // namespace
}  // namespace integrity
