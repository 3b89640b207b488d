// SPDX-License-Identifier: Apache-2.0

#include "scan/md5lanes.hpp"

namespace integrity {
namespace {

constexpr std::size_t kScalarLanes = 4;

constexpr Md5Engine kScalarEngine{"scalar", kScalarLanes, md5BlocksScalar};

// The vector engines exist only in builds for x86-64 with KORVANE_WIDE_LANES
// (CMakeLists.txt); elsewhere findMd5Engine knows them by name but never
// returns them, and the scan takes its single-stream path.
#if KORVANE_WIDE_LANES
constexpr Md5Engine kAvx2Engine{"avx2", 8, md5BlocksAvx2};
constexpr Md5Engine kAvx512Engine{"avx512", 16, md5BlocksAvx512};

// The block function also needs the operating system to save the wide
// registers; __builtin_cpu_supports checks that as well as the processor.
const Md5Engine* avx2Engine() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &kAvx2Engine : nullptr;
}

const Md5Engine* avx512Engine() {
  __builtin_cpu_init();
  const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vl");
  return runs ? &kAvx512Engine : nullptr;
}
#else
const Md5Engine* avx2Engine() { return nullptr; }
const Md5Engine* avx512Engine() { return nullptr; }
#endif

std::uint32_t rotateLeft(std::uint32_t x, int shift) { return (x << shift) | (x >> (32 - shift)); }

std::uint32_t loadLittleEndian(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// One block of one stream; abcd is that stream's chaining state.
void compressBlock(std::uint32_t* abcd, const unsigned char* block) {
  std::uint32_t m[16];
  for (std::size_t i = 0; i < 16; ++i) m[i] = loadLittleEndian(block + 4 * i);
  std::uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    if (i < 16) {
      f = d ^ (b & (c ^ d));
    } else if (i < 32) {
      f = c ^ (d & (b ^ c));
    } else if (i < 48) {
      f = b ^ c ^ d;
    } else {
      f = c ^ (b | ~d);
    }
    const std::uint32_t sum = a + f + kMd5RoundConstants[i] + m[kMd5MessageIndex[i]];
    a = d;
    d = c;
    c = b;
    b += rotateLeft(sum, kMd5Shifts[i]);
  }
  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

LaneGroup laneGroup(Md5Lanes& lanes) {
  return LaneGroup{lanes.engine->lanes, 4, lanes.state, lanes.lane};
}

}  // namespace

void md5BlocksScalar(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks) {
  for (std::size_t lane = 0; lane < kScalarLanes; ++lane) {
    std::uint32_t abcd[4];
    for (std::size_t w = 0; w < 4; ++w) abcd[w] = state[w * kScalarLanes + lane];
    for (std::size_t i = 0; i < nblocks; ++i) compressBlock(abcd, data[lane] + i * kMd5BlockSize);
    for (std::size_t w = 0; w < 4; ++w) state[w * kScalarLanes + lane] = abcd[w];
  }
}

const Md5Engine* bestMd5Engine() {
  static const Md5Engine* const best = avx512Engine() != nullptr ? avx512Engine() : avx2Engine();
  return best;
}

const Md5Engine* findMd5Engine(std::string_view name) {
  if (name == "avx512") return avx512Engine();
  if (name == "avx2") return avx2Engine();
  if (name == kScalarEngine.name) return &kScalarEngine;
  return nullptr;
}

Md5Lanes makeMd5Lanes(const Md5Engine& engine) {
  Md5Lanes lanes{};
  lanes.engine = &engine;
  for (std::size_t lane = 0; lane < engine.lanes; ++lane) startMd5Lane(lanes, lane);
  return lanes;
}

void startMd5Lane(Md5Lanes& lanes, std::size_t lane) {
  lanes.lane[lane] = Md5Lane{};
  storeLaneWords(laneGroup(lanes), lane, kMd5InitialState);
}

bool md5LaneNeedsInput(const Md5Lanes& lanes, std::size_t lane) {
  return laneFeedNeedsInput(lanes.lane[lane]);
}

void feedMd5Lane(Md5Lanes& lanes, std::size_t lane, const unsigned char* data, std::size_t size) {
  feedLane(laneGroup(lanes), lane, data, size, compressBlock);
}

bool runMd5Lanes(Md5Lanes& lanes) { return runLanes(laneGroup(lanes), lanes.engine->blocks); }

void finishMd5Lane(Md5Lanes& lanes, std::size_t lane, unsigned char* digest) {
  const LaneGroup group = laneGroup(lanes);
  drainLane(group, lane, compressBlock);
  unsigned char padding[2 * kMd5BlockSize];
  const std::size_t size = padLane(lanes.lane[lane], false, padding);
  std::uint32_t abcd[4];
  loadLaneWords(group, lane, abcd);
  for (std::size_t offset = 0; offset < size; offset += kMd5BlockSize) {
    compressBlock(abcd, padding + offset);
  }
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 4; ++i) {
      digest[4 * w + i] = static_cast<unsigned char>(abcd[w] >> (8 * i));
    }
  }
  startMd5Lane(lanes, lane);
}

}  // namespace integrity
