// SPDX-License-Identifier: Apache-2.0

// SHA-256 throughput on one core: each multi-lane engine, driven the way a
// scan worker drives it, against OpenSSL's single stream (EVP), on 16 KiB
// messages as `openssl speed -evp sha256 -bytes 16384` hashes them and on
// 4 MiB streams. Every round measures every contender once, so a busy
// moment on the machine falls on all of them; the table gives medians over
// the rounds. Built and run by bench/sha256lanes.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lanebench.hpp"
#include "scan/sha256lanes.hpp"

namespace {

using integrity::Sha256Engine;
using integrity::testing::hashBlocksOnly;
using integrity::testing::hashWithLanes;
using integrity::testing::hashWithOpenssl;
using integrity::testing::kBufferSize;
using integrity::testing::median;
using integrity::testing::rateOf;
using integrity::testing::Sha256LaneHash;

constexpr int kRounds = 7;
constexpr std::size_t kMessage = 16 * 1024;  // openssl speed -bytes 16384
constexpr std::size_t kLargeStream = 4 << 20;
// Bytes per measurement: enough large streams to keep every lane busy.
constexpr std::size_t kTotal = 128 << 20;
constexpr std::size_t kScalarTotal = 16 << 20;

struct Contender {
  std::string name;
  std::size_t lanes;
  std::function<std::size_t()> small, large, blocks;  // blocks is empty for OpenSSL
  std::vector<double> smallRates, largeRates, blockRates;
};

}  // namespace

int main() {
  integrity::testing::fillBenchData();

  std::vector<Contender> contenders;
  contenders.push_back(
      {"openssl",
       1,
       [] { return hashWithOpenssl<Sha256LaneHash>(kMessage, kTotal, kBufferSize); },
       [] { return hashWithOpenssl<Sha256LaneHash>(kLargeStream, kTotal, kBufferSize); },
       nullptr,
       {},
       {},
       {}});
  std::vector<std::string> missing;
  for (const char* name : {"avx512", "avx2", "scalar"}) {
    const Sha256Engine* engine = integrity::findSha256Engine(name);
    if (engine == nullptr) {
      missing.emplace_back(name);
      continue;
    }
    const std::size_t total = engine->lanes > 4 ? kTotal : kScalarTotal;
    contenders.push_back(
        {name,
         engine->lanes,
         [engine, total] { return hashWithLanes<Sha256LaneHash>(*engine, kMessage, total); },
         [engine, total] { return hashWithLanes<Sha256LaneHash>(*engine, kLargeStream, total); },
         [engine, total] { return hashBlocksOnly<Sha256LaneHash>(*engine, total); },
         {},
         {},
         {}});
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Contender& c : contenders) {
      c.smallRates.push_back(rateOf(c.small));
      c.largeRates.push_back(rateOf(c.large));
      if (c.blocks) c.blockRates.push_back(rateOf(c.blocks));
    }
  }

  const char* cap = std::getenv("OPENSSL_ia32cap");
  std::printf("SHA-256 on one core, MB/s, median of %d rounds; ratio to OpenSSL's single stream\n",
              kRounds);
  std::printf("processor SHA extensions: %s; OPENSSL_ia32cap: %s\n",
              integrity::processorHasShaExtensions() ? "yes" : "no",
              cap != nullptr ? cap : "unset");
  std::printf("%-8s %5s  %-20s %-20s %s\n", "engine", "lanes", "16 KiB messages", "4 MiB streams",
              "block function alone");
  const double opensslSmall = median(contenders[0].smallRates);
  const double opensslLarge = median(contenders[0].largeRates);
  const Sha256Engine* best = integrity::bestSha256Engine();
  for (const Contender& c : contenders) {
    const double small = median(c.smallRates);
    const double large = median(c.largeRates);
    std::printf("%-8s %5zu  %7.0f (%5.2fx)      %7.0f (%5.2fx)", c.name.c_str(), c.lanes, small,
                small / opensslSmall, large, large / opensslLarge);
    if (c.blocks) {
      const double blocks = median(c.blockRates);
      std::printf("      %7.0f (%5.2fx)", blocks, blocks / opensslLarge);
    }
    const bool chosen = best != nullptr ? c.name == best->name : c.name == "openssl";
    std::printf("%s\n", chosen ? "  <- chosen" : "");
  }
  for (const std::string& name : missing) {
    std::printf("%-8s not supported by this processor\n", name.c_str());
  }
  return integrity::testing::sink == 42 ? 1
                                        : 0;  // keeps the digests alive; the value does not matter
}
