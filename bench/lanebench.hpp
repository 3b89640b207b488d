// SPDX-License-Identifier: Apache-2.0

// What md5lanes_bench and sha256lanes_bench share, for a hash's record from
// lanehash.hpp: the lanes' read buffers, OpenSSL's single stream, the scan
// worker's loop over the lanes, the block function alone, and the rates.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "../tests/unit/lanehash.hpp"

namespace integrity::testing {

inline constexpr std::size_t kBufferSize = 64 * 1024;  // one read buffer per lane

// Every lane reads its own buffer; all of them together stay in cache, as a
// freshly read file would.
inline std::vector<unsigned char> benchData(kMaxLanes* kBufferSize);
// Every digest is folded in here, so that the compiler keeps the hashing.
inline unsigned char sink;

inline void fillBenchData() {
  std::mt19937 random(1);
  for (unsigned char& byte : benchData) byte = static_cast<unsigned char>(random());
}

// Hashes total bytes as streams of streamSize through OpenSSL's single stream,
// updateSize bytes per update; returns total.
template <typename Hash>
std::size_t hashWithOpenssl(std::size_t streamSize, std::size_t total, std::size_t updateSize) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (std::size_t done = 0; done < total; done += streamSize) {
    EVP_DigestInit_ex(context, Hash::openssl(), nullptr);
    for (std::size_t offset = 0; offset < streamSize; offset += updateSize) {
      EVP_DigestUpdate(context, benchData.data() + offset % benchData.size(),
                       std::min(updateSize, streamSize - offset));
    }
    EVP_DigestFinal_ex(context, digest, nullptr);
    sink ^= digest[0];
  }
  EVP_MD_CTX_free(context);
  return total;
}

// The scan worker's loop: a lane that needs input gets the next buffer of its
// stream, or is finished and takes the next stream. Returns total.
template <typename Hash>
std::size_t hashWithLanes(const typename Hash::Engine& engine, std::size_t streamSize,
                          std::size_t total) {
  typename Hash::Lanes lanes = Hash::makeLanes(engine);
  std::size_t remaining[Hash::kMaxLanes] = {};
  bool busy[Hash::kMaxLanes] = {};
  std::size_t assigned = 0;
  LaneDigest<Hash> digest;
  for (;;) {
    bool anyBusy = false;
    for (std::size_t lane = 0; lane < engine.lanes; ++lane) {
      while (Hash::laneNeedsInput(lanes, lane)) {
        if (!busy[lane]) {
          if (assigned >= total) break;
          busy[lane] = true;
          remaining[lane] = streamSize;
          assigned += streamSize;
        }
        if (remaining[lane] == 0) {
          Hash::finishLane(lanes, lane, digest.data());
          sink ^= digest[0];
          busy[lane] = false;
          continue;
        }
        const std::size_t size = std::min(kBufferSize, remaining[lane]);
        Hash::feedLane(lanes, lane, benchData.data() + lane * kBufferSize, size);
        remaining[lane] -= size;
      }
      anyBusy = anyBusy || busy[lane];
    }
    if (!anyBusy) return total;
    Hash::runLanes(lanes);
  }
}

// The block function alone over every lane's buffer, without the lane
// bookkeeping around it. Returns total.
template <typename Hash>
std::size_t hashBlocksOnly(const typename Hash::Engine& engine, std::size_t total) {
  alignas(64) decltype(Hash::Lanes::state) state = {};
  const unsigned char* pointers[Hash::kMaxLanes];
  for (std::size_t lane = 0; lane < engine.lanes; ++lane) {
    pointers[lane] = benchData.data() + lane * kBufferSize;
  }
  const std::size_t perCall = engine.lanes * kBufferSize;
  for (std::size_t done = 0; done < total; done += perCall) {
    engine.blocks(state, pointers, kBufferSize / kLaneBlockSize);
  }
  sink ^= static_cast<unsigned char>(state[0]);
  return total;
}

// MB/s of one call of hash, which returns the bytes it hashed.
inline double rateOf(const std::function<std::size_t()>& hash) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t bytes = hash();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / seconds.count() / 1e6;
}

inline double median(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace integrity::testing
