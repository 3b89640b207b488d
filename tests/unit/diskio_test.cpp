// SPDX-License-Identifier: Apache-2.0

#include "scan/diskio.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::ScopedTempDir;
using namespace std::chrono_literals;

// Waits up to ten seconds for done(); false if it never came.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Voluntary context switches of the thread tid of this process: each time it
// went to sleep.
long sleepsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

std::atomic<int> warmings{0};

// The stop of the read-ahead arrives just as a read-ahead thread finds the
// files cached again and turns the scan warm: the thread must still end,
// rather than go back to sleep until the scan turns cold, which it never
// does once the workers are gone.
TEST(ReadAhead, EndsWhenStoppedJustAsTheFilesAreFoundCached) {
  ScopedTempDir t;
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) files.push_back(t.write("f" + std::to_string(i), "cached"));
  DiskIo io;
  io.root = openScanRoot(t.path, t.path.size() + 1);
  io.files = files;
  io.beforeGoingWarm = [](DiskIo& d) {
    ++warmings;
    stopReadAhead(d);
  };
  noteDiskRead(io);
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    readAhead(io);
    ended = true;
  });
  if (!eventually([&] { return ended.load(); })) {
    ADD_FAILURE() << "the read-ahead thread did not end";
    stopReadAhead(io);  // to join it
  }
  reader.join();
  if (warmings == 0) GTEST_SKIP() << t.path << " tells no cached file by a read that may not wait";
}

// A read-ahead thread that is 1,024 files ahead of the claims sleeps until
// they move on instead of waking again and again to look, and goes on once
// they have.
TEST(ReadAhead, FarAheadSleepsUntilTheClaimsMoveOn) {
  // Files that do not exist: the read-ahead gives up on each at once.
  const std::vector<std::string> files(3000, "/nonexistent/f");
  DiskIo io;
  io.root = openScanRoot("/nonexistent", 14);
  io.files = files;
  noteDiskRead(io);
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = ::gettid();
    readAhead(io);
  });
  ASSERT_TRUE(eventually([&] { return io.nextAhead.load() == 1025; }));
  std::this_thread::sleep_for(50ms);  // into its sleep
  const long before = sleepsOf(tid);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(sleepsOf(tid) - before, 2) << "the read-ahead thread keeps waking up";
  EXPECT_EQ(io.nextAhead.load(), 1025u);
  for (int i = 0; i < 64; ++i) claimFile(io);
  EXPECT_TRUE(eventually([&] { return io.nextAhead.load() == 64 + 1025; }));
  stopReadAhead(io);
  reader.join();
}

}  // namespace
}  // namespace integrity
