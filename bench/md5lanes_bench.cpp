// SPDX-License-Identifier: Apache-2.0

// MD5 throughput on one core: each multi-lane engine, driven the way a scan
// worker drives it, against OpenSSL's single stream fed 16 KiB at a time.
// Built and run by bench/md5lanes.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "lanebench.hpp"
#include "scan/md5lanes.hpp"

namespace {

using integrity::Md5Engine;
using integrity::testing::hashBlocksOnly;
using integrity::testing::hashWithLanes;
using integrity::testing::hashWithOpenssl;
using integrity::testing::Md5LaneHash;

constexpr int kRuns = 5;
constexpr std::size_t kUpdateSize = 16 * 1024;  // OpenSSL's input per update
constexpr std::size_t kLargeStream = 16 << 20;
constexpr std::size_t kLargeTotal = 256 << 20;
constexpr std::size_t kSmallStream = 4 << 10;
constexpr std::size_t kSmallTotal = 64 << 20;

// Median throughput in MB/s of kRuns calls of hash, which returns the bytes it hashed.
double medianRate(const std::function<std::size_t()>& hash) {
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) rates.push_back(integrity::testing::rateOf(hash));
  return integrity::testing::median(std::move(rates));
}

}  // namespace

int main() {
  integrity::testing::fillBenchData();

  const double opensslLarge = medianRate(
      [] { return hashWithOpenssl<Md5LaneHash>(kLargeStream, kLargeTotal, kUpdateSize); });
  const double opensslSmall = medianRate(
      [] { return hashWithOpenssl<Md5LaneHash>(kSmallStream, kSmallTotal, kUpdateSize); });
  std::printf("MD5 on one core, MB/s, median of %d runs; ratio to OpenSSL's single stream\n",
              kRuns);
  std::printf("%-8s %5s  %-20s %-20s %s\n", "engine", "lanes", "16 MiB streams", "4 KiB streams",
              "block function alone");
  std::printf("%-8s %5d  %7.0f (%5.2fx)      %7.0f (%5.2fx)\n", "openssl", 1, opensslLarge, 1.0,
              opensslSmall, 1.0);
  const Md5Engine* best = integrity::bestMd5Engine();
  for (const char* name : {"avx512", "avx2", "scalar"}) {
    const Md5Engine* engine = integrity::findMd5Engine(name);
    if (engine == nullptr) {
      std::printf("%-8s not supported by this processor\n", name);
      continue;
    }
    const double large =
        medianRate([&] { return hashWithLanes<Md5LaneHash>(*engine, kLargeStream, kLargeTotal); });
    const double small =
        medianRate([&] { return hashWithLanes<Md5LaneHash>(*engine, kSmallStream, kSmallTotal); });
    const double blocks =
        medianRate([&] { return hashBlocksOnly<Md5LaneHash>(*engine, kLargeTotal); });
    std::printf("%-8s %5zu  %7.0f (%5.2fx)      %7.0f (%5.2fx)      %7.0f (%5.2fx)%s\n", name,
                engine->lanes, large, large / opensslLarge, small, small / opensslSmall, blocks,
                blocks / opensslLarge, engine == best ? "  <- chosen" : "");
  }
  return integrity::testing::sink == 42 ? 1
                                        : 0;  // keeps the digests alive; the value does not matter
}
