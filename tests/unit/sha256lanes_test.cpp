#include "scan/sha256lanes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace integrity {
namespace {

using Digest = std::array<unsigned char, kSha256DigestSize>;

std::string hexText(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string referenceSha256(const std::string& data) {
  Digest digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return hexText(digest);
}

std::vector<std::string> randomStreams(const std::vector<std::size_t>& sizes) {
  std::mt19937_64 random(sizes.size());
  std::vector<std::string> streams;
  for (std::size_t size : sizes) {
    std::string bytes(size + 8, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    bytes.resize(size);
    streams.push_back(std::move(bytes));
  }
  return streams;
}

constexpr std::size_t kBufferSize = 64 * 1024;

using ChunkSize = std::size_t (*)(std::mt19937_64&);

std::size_t wholeBuffers(std::mt19937_64&) { return kBufferSize; }

// Sizes that leave, fill and overrun a partial block in every combination.
std::size_t oddChunks(std::mt19937_64& random) {
  static constexpr std::size_t kSizes[] = {1, 3, 55, 56, 63, 64, 65, 119, 129, 1000, 4097};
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
std::vector<Digest> hashStreams(const Sha256Engine& engine, const std::vector<std::string>& streams,
                                Driving driving = {}) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::mt19937_64 random(11);
  Sha256Lanes lanes = makeSha256Lanes(engine);
  std::vector<std::vector<unsigned char>> buffers(engine.lanes,
                                                  std::vector<unsigned char>(kBufferSize));
  std::vector<std::size_t> current(engine.lanes, kNone);
  std::vector<std::size_t> offset(engine.lanes, 0);
  std::vector<Digest> digests(streams.size());
  std::size_t nextStream = 0;
  std::size_t finished = 0;
  for (std::size_t round = 0; finished < streams.size(); ++round) {
    bool fed = false;
    for (std::size_t turn = 0; turn < engine.lanes; ++turn) {
      const std::size_t lane = (round + turn) % engine.lanes;
      if (fed && driving.oneFeedPerRun) break;
      while (sha256LaneNeedsInput(lanes, lane)) {
        if (current[lane] == kNone) {
          if (nextStream == streams.size()) break;
          current[lane] = nextStream++;
          offset[lane] = 0;
        }
        const std::string& stream = streams[current[lane]];
        if (offset[lane] == stream.size()) {
          finishSha256Lane(lanes, lane, digests[current[lane]].data());
          ++finished;
          current[lane] = kNone;
          continue;
        }
        const std::size_t size = std::min(driving.chunk(random), stream.size() - offset[lane]);
        std::memcpy(buffers[lane].data(), stream.data() + offset[lane], size);
        feedSha256Lane(lanes, lane, buffers[lane].data(), size);
        offset[lane] += size;
        fed = true;
        if (driving.oneFeedPerRun) break;
      }
    }
    runSha256Lanes(lanes);
  }
  return digests;
}

void expectOpensslDigests(const std::vector<std::string>& streams,
                          const std::vector<Digest>& digests) {
  ASSERT_EQ(streams.size(), digests.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(hexText(digests[i]), referenceSha256(streams[i]))
        << "stream " << i << " of " << streams.size() << ", " << streams[i].size() << " bytes";
  }
}

// Lengths on either side of where the padding needs a second block (56) and
// of block multiples, then a few that take many runs.
// clang-format off
const std::vector<std::size_t> kEdgeLengths = {
    0, 1, 2, 3, 54, 55, 56, 57, 63, 64, 65,
    118, 119, 120, 121, 127, 128, 129, 183, 184, 191, 192, 193,
    1000, 4095, 4096, 4097, 9999, 65535, 65536, 65537, 200003, 1 << 20, (3 << 20) + 55};
// clang-format on

class Sha256LanesEngine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    engine_ = findSha256Engine(GetParam());
    if (engine_ == nullptr) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam() << " engine";
    }
  }

  const Sha256Engine* engine_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha256LanesEngine, testing::Values("scalar", "avx2", "avx512"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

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
    const std::vector<std::string> streams = randomStreams(c.sizes);
    expectOpensslDigests(streams, hashStreams(*engine_, streams, c.driving));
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
    const std::vector<Digest> digests = hashStreams(*engine_, streams, driving);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(hexText(digests[i]), want[i]) << i;
  }
}

TEST_P(Sha256LanesEngine, FeedingOrFinishingALaneThatStillHoldsInputHashesItFirst) {
  const std::vector<std::string> pieces = randomStreams({1000, 77, 64, 3, 4096, 130});
  const std::string other = randomStreams({50000})[0];
  Sha256Lanes lanes = makeSha256Lanes(*engine_);
  const std::size_t last = engine_->lanes - 1;
  // Lane 0 gets all pieces without a run in between; the last lane runs
  // normally beside it and must not notice.
  std::string whole;
  for (const std::string& piece : pieces) {
    feedSha256Lane(lanes, 0, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    whole += piece;
  }
  feedSha256Lane(lanes, last, reinterpret_cast<const unsigned char*>(other.data()), other.size());
  while (runSha256Lanes(lanes)) {
  }
  Digest digest{};
  finishSha256Lane(lanes, last, digest.data());
  EXPECT_EQ(hexText(digest), referenceSha256(other));

  // Finishing lane 0 while its last piece is still pending.
  feedSha256Lane(lanes, 0, reinterpret_cast<const unsigned char*>(other.data()), other.size());
  finishSha256Lane(lanes, 0, digest.data());
  EXPECT_EQ(hexText(digest), referenceSha256(whole + other));

  // Starting a lane anew drops what it held, pending input included.
  feedSha256Lane(lanes, 0, reinterpret_cast<const unsigned char*>(other.data()), 1000);
  startSha256Lane(lanes, 0);
  feedSha256Lane(lanes, 0, reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
  runSha256Lanes(lanes);
  finishSha256Lane(lanes, 0, digest.data());
  EXPECT_EQ(hexText(digest), referenceSha256(whole));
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
#if KORVANE_WIDE_LANES
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl");
#else
  // A build without the vector engines knows their names but never hands
  // them out.
  const bool avx2 = false;
  const bool avx512 = false;
#endif
  struct Case {
    const char* name;
    bool available;
    std::size_t lanes;
  } cases[] = {{"scalar", true, 4}, {"avx2", avx2, 8}, {"avx512", avx512, 16}, {"sha", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sha256Engine* engine = findSha256Engine(c.name);
    ASSERT_EQ(engine != nullptr, c.available);
    if (engine != nullptr) {
      EXPECT_STREQ(engine->name, c.name);
      EXPECT_EQ(engine->lanes, c.lanes);
    }
  }
  const Sha256Engine* widest = avx512 ? findSha256Engine("avx512") : findSha256Engine("avx2");
  // Only the 16 AVX-512 lanes outrun OpenSSL on the SHA extensions.
  const Sha256Engine* withExtensions = avx512 ? widest : nullptr;
  EXPECT_EQ(chooseSha256Engine(false), widest);
  EXPECT_EQ(chooseSha256Engine(true), withExtensions);

#if defined(__x86_64__)
  EXPECT_EQ(processorHasShaExtensions(), cpuinfoHasFlag("sha_ni"));
#endif
  EXPECT_EQ(bestSha256Engine(), processorHasShaExtensions() ? withExtensions : widest);
}

}  // namespace
}  // namespace integrity
