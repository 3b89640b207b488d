#include "scan/md5lanes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace integrity {
namespace {

using Digest = std::array<unsigned char, kMd5DigestSize>;

std::string hexText(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string referenceMd5(const std::string& data) {
  Digest digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_md5(), nullptr);
  return hexText(digest);
}

std::string randomBytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  bytes.resize(size);
  return bytes;
}

std::vector<std::string> randomStreams(const std::vector<std::size_t>& sizes) {
  std::mt19937_64 random(sizes.size());
  std::vector<std::string> streams;
  for (std::size_t size : sizes) streams.push_back(randomBytes(random, size));
  return streams;
}

constexpr std::size_t kBufferSize = 64 * 1024;

using ChunkSize = std::size_t (*)(std::mt19937_64&);

std::size_t wholeBuffers(std::mt19937_64&) { return kBufferSize; }

// Sizes that leave, fill and overrun a partial block in every combination.
std::size_t oddChunks(std::mt19937_64& random) {
  static constexpr std::size_t kSizes[] = {1, 3, 55, 63, 64, 65, 127, 129, 1000, 4097};
  return kSizes[random() % std::size(kSizes)];
}

struct Driving {
  ChunkSize chunk = wholeBuffers;
  // Feed at most one lane before each run, so most runs find lanes without
  // input whose state must survive the block function.
  bool oneFeedPerRun = false;
};

// Hashes streams the way a scan worker does: each lane reads its stream
// through its own buffer, overwritten at every refill, and takes the next
// stream as soon as its own has ended.
std::vector<Digest> hashStreams(const Md5Engine& engine, const std::vector<std::string>& streams,
                                Driving driving = {}) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::mt19937_64 random(11);
  Md5Lanes lanes = makeMd5Lanes(engine);
  std::vector<std::vector<unsigned char>> buffers(engine.lanes,
                                                  std::vector<unsigned char>(kBufferSize));
  std::vector<std::size_t> current(engine.lanes, kNone);
  std::vector<std::size_t> offset(engine.lanes, 0);
  std::vector<Digest> digests(streams.size());
  std::size_t nextStream = 0;
  std::size_t finished = 0;
  // Lanes are visited from a rotating start, so with one feed per run every
  // lane gets its turn while the others wait with input pending or none.
  for (std::size_t round = 0; finished < streams.size(); ++round) {
    bool fed = false;
    for (std::size_t turn = 0; turn < engine.lanes; ++turn) {
      const std::size_t lane = (round + turn) % engine.lanes;
      if (fed && driving.oneFeedPerRun) break;
      while (md5LaneNeedsInput(lanes, lane)) {
        if (current[lane] == kNone) {
          if (nextStream == streams.size()) break;
          current[lane] = nextStream++;
          offset[lane] = 0;
        }
        const std::string& stream = streams[current[lane]];
        if (offset[lane] == stream.size()) {
          finishMd5Lane(lanes, lane, digests[current[lane]].data());
          ++finished;
          current[lane] = kNone;
          continue;
        }
        const std::size_t size = std::min(driving.chunk(random), stream.size() - offset[lane]);
        std::memcpy(buffers[lane].data(), stream.data() + offset[lane], size);
        feedMd5Lane(lanes, lane, buffers[lane].data(), size);
        offset[lane] += size;
        fed = true;
        if (driving.oneFeedPerRun) break;
      }
    }
    runMd5Lanes(lanes);
  }
  return digests;
}

void expectOpensslDigests(const std::vector<std::string>& streams,
                          const std::vector<Digest>& digests) {
  ASSERT_EQ(streams.size(), digests.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(hexText(digests[i]), referenceMd5(streams[i]))
        << "stream " << i << " of " << streams.size() << ", " << streams[i].size() << " bytes";
  }
}

class Md5LanesEngine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    engine_ = findMd5Engine(GetParam());
    if (engine_ == nullptr) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam() << " engine";
    }
  }

  void expectHashedLikeOpenssl(const std::vector<std::string>& streams, Driving driving = {}) {
    expectOpensslDigests(streams, hashStreams(*engine_, streams, driving));
  }

  const Md5Engine* engine_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Engines, Md5LanesEngine, testing::Values("scalar", "avx2", "avx512"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

TEST_P(Md5LanesEngine, EveryLengthUpTo300BytesMatchesOpenssl) {
  std::vector<std::size_t> sizes;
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
  const std::vector<std::string> pieces = randomStreams({1000, 77, 64, 3, 4096, 130});
  Md5Lanes lanes = makeMd5Lanes(*engine_);
  const std::size_t last = engine_->lanes - 1;
  // Lane 0 gets all pieces without a run in between; the last lane runs
  // normally beside it and must not notice.
  std::string whole;
  for (const std::string& piece : pieces) {
    feedMd5Lane(lanes, 0, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    whole += piece;
  }
  const std::string other = randomStreams({50000})[0];
  feedMd5Lane(lanes, last, reinterpret_cast<const unsigned char*>(other.data()), other.size());
  while (runMd5Lanes(lanes)) {
  }
  Digest digest{};
  finishMd5Lane(lanes, last, digest.data());
  EXPECT_EQ(hexText(digest), referenceMd5(other));

  // Finishing lane 0 while its last piece is still pending.
  feedMd5Lane(lanes, 0, reinterpret_cast<const unsigned char*>(other.data()), other.size());
  finishMd5Lane(lanes, 0, digest.data());
  EXPECT_EQ(hexText(digest), referenceMd5(whole + other));

  // Starting a lane anew drops what it held, pending input included.
  feedMd5Lane(lanes, 0, reinterpret_cast<const unsigned char*>(other.data()), 1000);
  startMd5Lane(lanes, 0);
  feedMd5Lane(lanes, 0, reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
  runMd5Lanes(lanes);
  finishMd5Lane(lanes, 0, digest.data());
  EXPECT_EQ(hexText(digest), referenceMd5(whole));
}

// Counts how many lane-blocks the block function is asked for, to see whether
// runMd5Lanes keeps the lanes busy.
std::size_t countedLaneBlocks = 0;

void countingBlocks(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks) {
  countedLaneBlocks += 4 * nblocks;
  md5BlocksScalar(state, data, nblocks);
}

TEST(Md5Lanes, ALongStreamDoesNotHoldBackTheLanesThatCycleThroughShortOnes) {
  std::mt19937_64 random(13);
  std::vector<std::size_t> sizes{1 << 20};
  for (int i = 0; i < 3000; ++i) sizes.push_back(random() % 2500);
  const std::vector<std::string> streams = randomStreams(sizes);
  std::size_t dataBlocks = 0;
  for (std::size_t size : sizes) dataBlocks += size / kMd5BlockSize;

  const Md5Engine counting{"counting", 4, countingBlocks};
  countedLaneBlocks = 0;
  expectOpensslDigests(streams, hashStreams(counting, streams));
  // Runs that wait for the long stream, or that go on after a short one ended,
  // leave lanes idle; only the tail end of the work should.
  EXPECT_GT(static_cast<double>(dataBlocks) / static_cast<double>(countedLaneBlocks), 0.9)
      << dataBlocks << " data blocks took " << countedLaneBlocks << " lane-blocks";
}

TEST(Md5Lanes, EnginesAreFoundByNameWhenTheProcessorRunsThem) {
#if KORVANE_WIDE_LANES
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl");
#else
  // A build without the vector engines (not x86-64, or switched off) knows
  // their names but never hands them out.
  const bool avx2 = false;
  const bool avx512 = false;
#endif
  struct Case {
    const char* name;
    bool available;
    std::size_t lanes;
  } cases[] = {{"scalar", true, 4}, {"avx2", avx2, 8}, {"avx512", avx512, 16}, {"sse", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Md5Engine* engine = findMd5Engine(c.name);
    ASSERT_EQ(engine != nullptr, c.available);
    if (engine != nullptr) {
      EXPECT_STREQ(engine->name, c.name);
      EXPECT_EQ(engine->lanes, c.lanes);
    }
  }
  EXPECT_EQ(bestMd5Engine(), findMd5Engine(avx512 ? "avx512" : "avx2"));
}

TEST(Md5Lanes, WorkersHashWithTheirOwnLanesAtTheSameTime) {
  const std::vector<std::string> streams = randomStreams({100000, 3, 64, 70000, 129, 5000, 0});
  std::vector<Digest> results[2];
  std::thread workers[2];
  for (int i = 0; i < 2; ++i) {
    workers[i] = std::thread([&streams, &result = results[i]] {
      const Md5Engine* engine = bestMd5Engine();
      result = hashStreams(engine != nullptr ? *engine : *findMd5Engine("scalar"), streams);
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::vector<Digest>& result : results) expectOpensslDigests(streams, result);
}

}  // namespace
}  // namespace integrity
