// SPDX-License-Identifier: Apache-2.0

// The floor that system calls and the page cache set for a scan: walks a
// tree with korvane's walk, then reads every file with open/fstat/read/close
// in N threads (relative to a held directory descriptor, as korvane does),
// hashing nothing. Prints the elapsed seconds of the whole run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "scan/walk.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: io_floor ROOT THREADS\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> files;
  integrity::walkFiles(argv[1], files);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  auto work = [&] {
    std::vector<unsigned char> buffer(64 * 1024);
    std::string dir;
    int dirfd = -1;
    std::uint64_t total = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      const std::string& f = files[i];
      std::size_t slash = f.rfind('/');
      if (f.compare(0, slash, dir) != 0 || dir.size() != slash) {
        if (dirfd >= 0) ::close(dirfd);
        dir.assign(f, 0, slash);
        dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      int fd =
          ::openat(dirfd, f.c_str() + slash + 1, O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      ::fstat(fd, &st);
      off_t got = 0;
      for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        got += n;
        if (static_cast<std::size_t>(n) < buffer.size() && got == st.st_size) break;
      }
      total += static_cast<std::uint64_t>(got);
      ::close(fd);
    }
    bytes += total;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::atoi(argv[2]); ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %zu %llu\n", s, files.size(), static_cast<unsigned long long>(bytes.load()));
}
