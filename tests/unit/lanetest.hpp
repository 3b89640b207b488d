// SPDX-License-Identifier: Apache-2.0

// What md5lanes_test and sha256lanes_test share, for a hash's record from
// lanehash.hpp: random streams, the lanes driven the way a scan worker drives
// them, the check against OpenSSL, a fixture per engine, and the cases whose
// logic is the same for every hash.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lanehash.hpp"

namespace integrity::testing {

template <std::size_t N>
std::string hexText(const std::array<unsigned char, N>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// OpenSSL's digest of data, in hex.
template <typename Hash>
std::string referenceDigest(const std::string& data) {
  LaneDigest<Hash> digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, Hash::openssl(), nullptr);
  return hexText(digest);
}

inline std::string randomBytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  bytes.resize(size);
  return bytes;
}

// The same sizes always give the same streams.
inline std::vector<std::string> randomStreams(const std::vector<std::size_t>& sizes) {
  std::mt19937_64 random(sizes.size());
  std::vector<std::string> streams;
  for (std::size_t size : sizes) streams.push_back(randomBytes(random, size));
  return streams;
}

inline constexpr std::size_t kBufferSize = 64 * 1024;

using ChunkSize = std::size_t (*)(std::mt19937_64&);

inline std::size_t wholeBuffers(std::mt19937_64&) { return kBufferSize; }

struct Driving {
  ChunkSize chunk = wholeBuffers;
  // Feed at most one lane before each run, so most runs find lanes without
  // input whose state must survive the block function.
  bool oneFeedPerRun = false;
};

// Hashes streams the way a scan worker does: each lane reads its stream
// through its own buffer, overwritten at every refill, and takes the next
// stream as soon as its own has ended.
template <typename Hash>
std::vector<LaneDigest<Hash>> hashStreams(const typename Hash::Engine& engine,
                                          const std::vector<std::string>& streams,
                                          Driving driving = {}) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::mt19937_64 random(11);
  typename Hash::Lanes lanes = Hash::makeLanes(engine);
  std::vector<std::vector<unsigned char>> buffers(engine.lanes,
                                                  std::vector<unsigned char>(kBufferSize));
  std::vector<std::size_t> current(engine.lanes, kNone);
  std::vector<std::size_t> offset(engine.lanes, 0);
  std::vector<LaneDigest<Hash>> digests(streams.size());
  std::size_t nextStream = 0;
  std::size_t finished = 0;
  // Lanes are visited from a rotating start, so with one feed per run every
  // lane gets its turn while the others wait with input pending or none.
  for (std::size_t round = 0; finished < streams.size(); ++round) {
    bool fed = false;
    for (std::size_t turn = 0; turn < engine.lanes; ++turn) {
      const std::size_t lane = (round + turn) % engine.lanes;
      if (fed && driving.oneFeedPerRun) break;
      while (Hash::laneNeedsInput(lanes, lane)) {
        if (current[lane] == kNone) {
          if (nextStream == streams.size()) break;
          current[lane] = nextStream++;
          offset[lane] = 0;
        }
        const std::string& stream = streams[current[lane]];
        if (offset[lane] == stream.size()) {
          Hash::finishLane(lanes, lane, digests[current[lane]].data());
          ++finished;
          current[lane] = kNone;
          continue;
        }
        const std::size_t size = std::min(driving.chunk(random), stream.size() - offset[lane]);
        std::memcpy(buffers[lane].data(), stream.data() + offset[lane], size);
        Hash::feedLane(lanes, lane, buffers[lane].data(), size);
        offset[lane] += size;
        fed = true;
        if (driving.oneFeedPerRun) break;
      }
    }
    Hash::runLanes(lanes);
  }
  return digests;
}

template <typename Hash>
void expectOpensslDigests(const std::vector<std::string>& streams,
                          const std::vector<LaneDigest<Hash>>& digests) {
  ASSERT_EQ(streams.size(), digests.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(hexText(digests[i]), referenceDigest<Hash>(streams[i]))
        << "stream " << i << " of " << streams.size() << ", " << streams[i].size() << " bytes";
  }
}

// A test per engine named by the parameter; skipped where the processor
// cannot run it.
template <typename Hash>
class LanesEngineTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    engine_ = Hash::findEngine(GetParam());
    if (engine_ == nullptr) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam() << " engine";
    }
  }

  void expectHashedLikeOpenssl(const std::vector<std::string>& streams, Driving driving = {}) {
    expectOpensslDigests<Hash>(streams, hashStreams<Hash>(*engine_, streams, driving));
  }

  const typename Hash::Engine* engine_ = nullptr;
};

inline constexpr const char* kEngineNames[] = {"scalar", "avx2", "avx512"};

inline std::string engineTestName(const ::testing::TestParamInfo<const char*>& param) {
  return param.param;
}

// Feeding a lane that still holds input, finishing it, or starting it anew,
// while another lane runs beside it.
template <typename Hash>
void expectPendingInputHashedFirst(const typename Hash::Engine& engine) {
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  const std::vector<std::string> pieces = randomStreams({1000, 77, 64, 3, 4096, 130});
  typename Hash::Lanes lanes = Hash::makeLanes(engine);
  const std::size_t last = engine.lanes - 1;
  // Lane 0 gets all pieces without a run in between; the last lane runs
  // normally beside it and must not notice.
  std::string whole;
  for (const std::string& piece : pieces) {
    Hash::feedLane(lanes, 0, bytes(piece), piece.size());
    whole += piece;
  }
  const std::string other = randomStreams({50000})[0];
  Hash::feedLane(lanes, last, bytes(other), other.size());
  while (Hash::runLanes(lanes)) {
  }
  LaneDigest<Hash> digest{};
  Hash::finishLane(lanes, last, digest.data());
  EXPECT_EQ(hexText(digest), referenceDigest<Hash>(other));

  // Finishing lane 0 while its last piece is still pending.
  Hash::feedLane(lanes, 0, bytes(other), other.size());
  Hash::finishLane(lanes, 0, digest.data());
  EXPECT_EQ(hexText(digest), referenceDigest<Hash>(whole + other));

  // Starting a lane anew drops what it held, pending input included.
  Hash::feedLane(lanes, 0, bytes(other), 1000);
  Hash::startLane(lanes, 0);
  Hash::feedLane(lanes, 0, bytes(whole), whole.size());
  Hash::runLanes(lanes);
  Hash::finishLane(lanes, 0, digest.data());
  EXPECT_EQ(hexText(digest), referenceDigest<Hash>(whole));
}

// Which vector engines this build and processor can run.
struct WideEngines {
  bool avx2 = false;
  bool avx512 = false;
};

inline WideEngines wideEnginesHere() {
#if KORVANE_WIDE_LANES
  __builtin_cpu_init();
  return {.avx2 = __builtin_cpu_supports("avx2") != 0,
          .avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vl")};
#else
  // A build without the vector engines (not x86-64, or switched off) knows
  // their names but never hands them out.
  return {};
#endif
}

// findEngine hands out each engine the processor runs under its own name and
// with its width, and nothing for unknown, a name it does not know.
template <typename Hash>
void expectEnginesFoundByName(const WideEngines& wide, const char* unknown) {
  struct Case {
    const char* name;
    bool available;
    std::size_t lanes;
  } cases[] = {{"scalar", true, 4},
               {"avx2", wide.avx2, 8},
               {"avx512", wide.avx512, 16},
               {unknown, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const typename Hash::Engine* engine = Hash::findEngine(c.name);
    ASSERT_EQ(engine != nullptr, c.available);
    if (engine != nullptr) {
      EXPECT_STREQ(engine->name, c.name);
      EXPECT_EQ(engine->lanes, c.lanes);
    }
  }
}

}  // namespace integrity::testing
