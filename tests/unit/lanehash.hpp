// SPDX-License-Identifier: Apache-2.0

// One record per hash in lanes, naming its types and functions, so that the
// unit tests, the fuzzers and the benchmarks drive MD5 and SHA-256 through the
// same code. openssl is the single-stream digest every engine must agree with.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>

#include "scan/md5lanes.hpp"
#include "scan/sha256lanes.hpp"

namespace integrity::testing {

struct Md5LaneHash {
  using Engine = Md5Engine;
  using Lanes = Md5Lanes;
  static constexpr const char* kName = "MD5";
  static constexpr std::size_t kDigestSize = kMd5DigestSize;
  static constexpr std::size_t kMaxLanes = kMd5MaxLanes;
  static constexpr auto findEngine = findMd5Engine;
  static constexpr auto bestEngine = bestMd5Engine;
  static constexpr auto makeLanes = makeMd5Lanes;
  static constexpr auto startLane = startMd5Lane;
  static constexpr auto laneNeedsInput = md5LaneNeedsInput;
  static constexpr auto feedLane = feedMd5Lane;
  static constexpr auto runLanes = runMd5Lanes;
  static constexpr auto finishLane = finishMd5Lane;
  static constexpr auto openssl = EVP_md5;
};

struct Sha256LaneHash {
  using Engine = Sha256Engine;
  using Lanes = Sha256Lanes;
  static constexpr const char* kName = "SHA-256";
  static constexpr std::size_t kDigestSize = kSha256DigestSize;
  static constexpr std::size_t kMaxLanes = kSha256MaxLanes;
  static constexpr auto findEngine = findSha256Engine;
  static constexpr auto bestEngine = bestSha256Engine;
  static constexpr auto makeLanes = makeSha256Lanes;
  static constexpr auto startLane = startSha256Lane;
  static constexpr auto laneNeedsInput = sha256LaneNeedsInput;
  static constexpr auto feedLane = feedSha256Lane;
  static constexpr auto runLanes = runSha256Lanes;
  static constexpr auto finishLane = finishSha256Lane;
  static constexpr auto openssl = EVP_sha256;
};

// A digest of the hash, as the lanes write it.
template <typename Hash>
using LaneDigest = std::array<unsigned char, Hash::kDigestSize>;

}  // namespace integrity::testing
