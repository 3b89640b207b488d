// SPDX-License-Identifier: Apache-2.0

#include "scan/md5lanes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lanetest.hpp"

namespace integrity {
namespace {

using testing::Driving;
using testing::expectOpensslDigests;
using testing::hashStreams;
using testing::Md5LaneHash;
using testing::randomStreams;
using Md5LanesEngine = testing::LanesEngineTest<Md5LaneHash>;

// Sizes that leave, fill and overrun a partial block in every combination.
std::size_t oddChunks(std::mt19937_64& random) {
  // A 63-byte chunk followed by a 65-byte one fills the open block with 1 byte and then brings
  // exactly one whole block: 63 + 65 = 128 = 2 * 64.
  static constexpr std::size_t kSizes[] = {1, 3, 55, 63, 64, 65, 127, 129, 1000, 4097};
  return kSizes[random() % std::size(kSizes)];
}

INSTANTIATE_TEST_SUITE_P(Engines, Md5LanesEngine, ::testing::ValuesIn(testing::kEngineNames),
                         testing::engineTestName);

TEST_P(Md5LanesEngine, EveryLengthUpTo300BytesMatchesOpenssl) {
  std::vector<std::size_t> sizes;
  // MD5 pads with one 0x80 byte and an 8-byte length, so a last part of up to 55 bytes is padded
  // within its block and one of 56 to 63 spills into another. 300 is 4 * 64 + 44, so each
  // remainder comes up at least four times.
  for (std::size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  expectHashedLikeOpenssl(randomStreams(sizes));
}

TEST_P(Md5LanesEngine, LengthsAroundBlockMultiplesUpTo200KiBMatchOpenssl) {
  // Every multiple up to 4 KiB, then a sample; the padding only sees the length
  // modulo 64, the long ones exercise many blocks per run.
  std::vector<std::size_t> sizes;
  for (std::size_t blocks = 1; blocks <= 3200; blocks += blocks < 64 ? 1 : 97) {
    for (std::size_t size : {blocks * 64 - 1, blocks * 64, blocks * 64 + 1}) sizes.push_back(size);
  }
  expectHashedLikeOpenssl(randomStreams(sizes));
}

TEST_P(Md5LanesEngine, RandomLengthsUpTo4MiBMatchOpenssl) {
  std::mt19937_64 random(5);
  std::vector<std::size_t> sizes;
  // Three more streams than lanes, so some have to start in a lane that another stream has used.
  // The fixed seed gives the same lengths on each run.
  for (std::size_t i = 0; i < engine_->lanes + 3; ++i) sizes.push_back(random() % (4 << 20));
  expectHashedLikeOpenssl(randomStreams(sizes));
}

TEST_P(Md5LanesEngine, LanesEndingInTheSameOrDifferentBlocksMatchOpenssl) {
  const std::size_t lanes = engine_->lanes;
  struct Case {
    const char* name;
    std::size_t step;  // lane i hashes 1000 + i * step bytes
  } cases[] = {{"same length", 0}, {"same last block", 1}, {"different blocks", 7 * 64 + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    // 1000 is 15 * 64 + 40. With step 1 and up to 16 lanes the remainders run from 40 to 55, so
    // the 9 padding bytes still fit and the streams end in block 16. With step 453 each length
    // ends at least seven blocks after the one before. The modulo repeats the lengths for three
    // rounds.
    for (std::size_t i = 0; i < 3 * lanes; ++i) sizes.push_back(1000 + (i % lanes) * c.step);
    expectHashedLikeOpenssl(randomStreams(sizes));
  }
}

TEST_P(Md5LanesEngine, LongStreamAmongManyShortOnesMatchesOpenssl) {
  std::mt19937_64 random(3);
  std::vector<std::size_t> sizes{3 << 20};
  for (int i = 0; i < 600; ++i) sizes.push_back(random() % 3000);
  sizes.push_back(1 << 20);  // a second long one, started while the first still runs
  for (int i = 0; i < 300; ++i) sizes.push_back(random() % 200);
  expectHashedLikeOpenssl(randomStreams(sizes));
}

TEST_P(Md5LanesEngine, OddSizedChunksMatchOpenssl) {
  std::mt19937_64 random(9);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 60; ++i) sizes.push_back(random() % 20000);
  expectHashedLikeOpenssl(randomStreams(sizes), Driving{.chunk = oddChunks});
}

TEST_P(Md5LanesEngine, LanesWithoutInputKeepTheirStreams) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    Driving driving;
  } cases[] = {
      {"one stream", {300000}, {}},
      {"fewer streams than lanes", {70000, 5, 129000}, {}},
      {"one lane fed per run",
       {70000, 5, 129000, 64, 0, 640, 200000, 9, 3000, 100000},
       {.oneFeedPerRun = true}},
      {"one lane fed per run, odd chunks",
       {7000, 5, 12900, 64, 0, 640, 20000, 9, 3000, 10000},
       {.chunk = oddChunks, .oneFeedPerRun = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectHashedLikeOpenssl(randomStreams(c.sizes), c.driving);
  }
}

TEST_P(Md5LanesEngine, FeedingOrFinishingALaneThatStillHoldsInputHashesItFirst) {
  testing::expectPendingInputHashedFirst<Md5LaneHash>(*engine_);
}

// Counts how many lane-blocks the block function is asked for, to see whether
// runMd5Lanes keeps the lanes busy.
std::size_t countedLaneBlocks = 0;

void countingBlocks(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks) {
  // The block function has no argument for a counter, hence the global. A call works on nblocks in
  // each of the four lanes, idle ones included, so the 4 has to equal the lane count given to the
  // counting engine below.
  countedLaneBlocks += 4 * nblocks;
  md5BlocksScalar(state, data, nblocks);
}

TEST(Md5Lanes, ALongStreamDoesNotHoldBackTheLanesThatCycleThroughShortOnes) {
  std::mt19937_64 random(13);
  std::vector<std::size_t> sizes{1 << 20};
  // About 3.7 MB in short streams, or 1.25 MB for each of the three other lanes, outlasts the 1
  // MiB stream, so there is work for four lanes until near the end.
  for (int i = 0; i < 3000; ++i) sizes.push_back(random() % 2500);
  const std::vector<std::string> streams = randomStreams(sizes);
  std::size_t dataBlocks = 0;
  // Rounds down to whole data blocks: a 1250-byte stream counts as 19, and its last 34 bytes are
  // not counted.
  for (std::size_t size : sizes) dataBlocks += size / kMd5BlockSize;

  const Md5Engine counting{"counting", 4, countingBlocks};
  countedLaneBlocks = 0;
  expectOpensslDigests<Md5LaneHash>(streams, hashStreams<Md5LaneHash>(counting, streams));
  // Runs that wait for the long stream, or that go on after a short one ended,
  // leave lanes idle; only the tail end of the work should.
  EXPECT_GT(static_cast<double>(dataBlocks) / static_cast<double>(countedLaneBlocks), 0.9)
      << dataBlocks << " data blocks took " << countedLaneBlocks << " lane-blocks";
}

TEST(Md5Lanes, EnginesAreFoundByNameWhenTheProcessorRunsThem) {
  const testing::WideEngines wide = testing::wideEnginesHere();
  ASSERT_NO_FATAL_FAILURE(testing::expectEnginesFoundByName<Md5LaneHash>(wide, "sse"));
  // Compares pointers, so both calls have to give the same engine. Where bestMd5Engine returns
  // null, which the next test allows for, the lookup by name has to return null as well.
  EXPECT_EQ(bestMd5Engine(), findMd5Engine(wide.avx512 ? "avx512" : "avx2"));
}

TEST(Md5Lanes, WorkersHashWithTheirOwnLanesAtTheSameTime) {
  const std::vector<std::string> streams = randomStreams({100000, 3, 64, 70000, 129, 5000, 0});
  std::vector<testing::LaneDigest<Md5LaneHash>> results[2];
  std::thread workers[2];
  for (int i = 0; i < 2; ++i) {
    // The reference result is bound to this worker's own slot when the lambda is made, so the
    // workers share only the streams, which they read, and need no lock. The results are read
    // after both joins.
    workers[i] = std::thread([&streams, &result = results[i]] {
      const Md5Engine* engine = bestMd5Engine();
      result =
          hashStreams<Md5LaneHash>(engine != nullptr ? *engine : *findMd5Engine("scalar"), streams);
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const auto& result : results) expectOpensslDigests<Md5LaneHash>(streams, result);
}

}  // namespace
}  // namespace integrity
