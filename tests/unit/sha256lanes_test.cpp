// SPDX-License-Identifier: Apache-2.0

#include "scan/sha256lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lanetest.hpp"

namespace integrity {
namespace {

using testing::Driving;
using testing::hashStreams;
using testing::hexText;
using testing::randomStreams;
using testing::Sha256LaneHash;
using Sha256LanesEngine = testing::LanesEngineTest<Sha256LaneHash>;

// Sizes that leave, fill and overrun a partial block in every combination.
std::size_t oddChunks(std::mt19937_64& random) {
  static constexpr std::size_t kSizes[] = {1, 3, 55, 56, 63, 64, 65, 119, 129, 1000, 4097};
  return kSizes[random() % std::size(kSizes)];
}

// Lengths on either side of where the padding needs a second block (56) and
// of block multiples, then a few that take many runs.
// clang-format off
const std::vector<std::size_t> kEdgeLengths = {
    0, 1, 2, 3, 54, 55, 56, 57, 63, 64, 65,
    118, 119, 120, 121, 127, 128, 129, 183, 184, 191, 192, 193,
    1000, 4095, 4096, 4097, 9999, 65535, 65536, 65537, 200003, 1 << 20, (3 << 20) + 55};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Engines, Sha256LanesEngine, ::testing::ValuesIn(testing::kEngineNames),
                         testing::engineTestName);

TEST_P(Sha256LanesEngine, LengthsAroundBlockAndPaddingEdgesMatchOpenssl) {
  // More streams than lanes, in several orders, so lanes end at different
  // times and take new streams while the others carry on; the feeds are cut
  // at odd places, and one lane at a time is fed.
  std::vector<std::size_t> ascending = kEdgeLengths;
  std::vector<std::size_t> descending(kEdgeLengths.rbegin(), kEdgeLengths.rend());
  std::vector<std::size_t> shuffled = kEdgeLengths;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
  std::vector<std::size_t> sameLength(3 * engine_->lanes, 1000);
  struct Case {
    const char* name;
    const std::vector<std::size_t>& sizes;
    Driving driving;
  } cases[] = {
      {"ascending, whole buffers", ascending, {}},
      {"descending, whole buffers", descending, {}},
      {"shuffled, odd chunks", shuffled, {.chunk = oddChunks}},
      {"ascending, one lane fed per run", ascending, {.oneFeedPerRun = true}},
      {"shuffled, odd chunks, one lane fed per run",
       shuffled,
       {.chunk = oddChunks, .oneFeedPerRun = true}},
      {"all lanes ending in the same run", sameLength, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectHashedLikeOpenssl(randomStreams(c.sizes), c.driving);
  }
}

TEST_P(Sha256LanesEngine, GivesTheFips180Digests) {
  std::vector<std::string> streams = {
      "abc",
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      std::string(1000000, 'a'),
  };
  const std::vector<std::string> want = {
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
  };
  for (Driving driving : {Driving{}, Driving{.chunk = oddChunks}}) {
    const auto digests = hashStreams<Sha256LaneHash>(*engine_, streams, driving);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(hexText(digests[i]), want[i]) << i;
  }
}

TEST_P(Sha256LanesEngine, FeedingOrFinishingALaneThatStillHoldsInputHashesItFirst) {
  testing::expectPendingInputHashedFirst<Sha256LaneHash>(*engine_);
}

bool cpuinfoHasFlag(const std::string& flag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    return (line + " ").find(" " + flag + " ") != std::string::npos;
  }
  return false;
}

TEST(Sha256Lanes, TheDispatcherLeavesAvx2ProcessorsWithShaExtensionsToOpenssl) {
  const testing::WideEngines wide = testing::wideEnginesHere();
  ASSERT_NO_FATAL_FAILURE(testing::expectEnginesFoundByName<Sha256LaneHash>(wide, "sha"));
  const Sha256Engine* widest = wide.avx512 ? findSha256Engine("avx512") : findSha256Engine("avx2");
  // Only the 16 AVX-512 lanes outrun OpenSSL on the SHA extensions.
  const Sha256Engine* withExtensions = wide.avx512 ? widest : nullptr;
  EXPECT_EQ(chooseSha256Engine(false), widest);
  EXPECT_EQ(chooseSha256Engine(true), withExtensions);

#if defined(__x86_64__)
  EXPECT_EQ(processorHasShaExtensions(), cpuinfoHasFlag("sha_ni"));
#endif
  EXPECT_EQ(bestSha256Engine(), processorHasShaExtensions() ? withExtensions : widest);
}

// The one-stream block that the lanes hash through the SHA extensions is
// the portable code's block, from any chaining words.
TEST(Sha256Lanes, TheShaExtensionsBlockIsThePortableBlock) {
#if KORVANE_WIDE_LANES
  if (!processorHasShaExtensions()) GTEST_SKIP() << "this processor lacks the SHA extensions";
  std::mt19937 rng(29);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    unsigned char block[kSha256BlockSize];
    for (unsigned char& byte : block) byte = static_cast<unsigned char>(rng());
    std::uint32_t words[8];
    for (std::uint32_t& word : words) word = rng();
    // The scalar engine's four lanes, each with these words and this block.
    std::uint32_t state[8 * 4];
    for (std::size_t w = 0; w < 8; ++w) std::fill_n(state + 4 * w, 4, words[w]);
    const unsigned char* data[4] = {block, block, block, block};
    sha256BlocksScalar(state, data, 1);
    sha256BlockShaNi(words, block);
    for (std::size_t w = 0; w < 8; ++w) EXPECT_EQ(words[w], state[4 * w]) << w;
  }
#else
  GTEST_SKIP() << "built without KORVANE_WIDE_LANES";
#endif
}

}  // namespace
}  // namespace integrity
