// SPDX-License-Identifier: Apache-2.0

#include "scan/sha256lanes.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace integrity {
namespace {

constexpr std::size_t kScalarLanes = 4;

constexpr Sha256Engine kScalarEngine{"scalar", kScalarLanes, sha256BlocksScalar};

// As in md5lanes.cpp: the vector engines exist only in builds for x86-64
// with KORVANE_WIDE_LANES; elsewhere they are known by name but never found.
#if KORVANE_WIDE_LANES
constexpr Sha256Engine kAvx2Engine{"avx2", 8, sha256BlocksAvx2};
constexpr Sha256Engine kAvx512Engine{"avx512", 16, sha256BlocksAvx512};

// __builtin_cpu_supports also checks that the operating system saves the
// wide registers.
const Sha256Engine* avx2Engine() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &kAvx2Engine : nullptr;
}

const Sha256Engine* avx512Engine() {
  __builtin_cpu_init();
  const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vl");
  return runs ? &kAvx512Engine : nullptr;
}
#else
const Sha256Engine* avx2Engine() { return nullptr; }
const Sha256Engine* avx512Engine() { return nullptr; }
#endif

std::uint32_t rotateRight(std::uint32_t x, int shift) { return (x >> shift) | (x << (32 - shift)); }

std::uint32_t loadBigEndian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// One block of one stream; words is that stream's chaining state.
void compressBlock(std::uint32_t* words, const unsigned char* block) {
  std::uint32_t w[64];
  for (std::size_t i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 =
        rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 =
        rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
  std::uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
    const std::uint32_t choice = g ^ (e & (f ^ g));
    const std::uint32_t t1 = h + sum1 + choice + kSha256RoundConstants[i] + w[i];
    const std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
    const std::uint32_t majority = (a & b) | (c & (a | b));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + sum0 + majority;
  }
  words[0] += a;
  words[1] += b;
  words[2] += c;
  words[3] += d;
  words[4] += e;
  words[5] += f;
  words[6] += g;
  words[7] += h;
}

// What hashes one block of one stream: the SHA extensions where the
// processor has them (built under KORVANE_WIDE_LANES), else compressBlock.
BlockCompress singleStream() {
#if KORVANE_WIDE_LANES
  static const BlockCompress compress =
      processorHasShaExtensions() ? sha256BlockShaNi : compressBlock;
  return compress;
#else
  return compressBlock;
#endif
}

LaneGroup laneGroup(Sha256Lanes& lanes) {
  return LaneGroup{lanes.engine->lanes, 8, lanes.state, lanes.lane};
}

}  // namespace

void sha256BlocksScalar(std::uint32_t* state, const unsigned char* const* data,
                        std::size_t nblocks) {
  const LaneGroup group{kScalarLanes, 8, state, nullptr};
  for (std::size_t lane = 0; lane < kScalarLanes; ++lane) {
    std::uint32_t words[8];
    loadLaneWords(group, lane, words);
    for (std::size_t i = 0; i < nblocks; ++i)
      compressBlock(words, data[lane] + i * kSha256BlockSize);
    storeLaneWords(group, lane, words);
  }
}

bool processorHasShaExtensions() {
#if defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1U << 29)) != 0;
#else
  return false;
#endif
}

// With the SHA extensions OpenSSL hashes one stream at about 1.6 GB/s on one
// core, against 1.4 GB/s for the 8 AVX2 lanes, so it keeps the file; the 16
// AVX-512 lanes still run at about twice its rate (3.3 GB/s; bench/sha256lanes
// on a Xeon with both). Without the extensions OpenSSL manages about 0.45
// GB/s and either vector engine is well ahead.
const Sha256Engine* chooseSha256Engine(bool shaExtensions) {
  if (avx512Engine() != nullptr) return avx512Engine();
  return shaExtensions ? nullptr : avx2Engine();
}

const Sha256Engine* bestSha256Engine() {
  static const Sha256Engine* const best = chooseSha256Engine(processorHasShaExtensions());
  return best;
}

const Sha256Engine* findSha256Engine(std::string_view name) {
  if (name == "avx512") return avx512Engine();
  if (name == "avx2") return avx2Engine();
  if (name == kScalarEngine.name) return &kScalarEngine;
  return nullptr;
}

Sha256Lanes makeSha256Lanes(const Sha256Engine& engine) {
  Sha256Lanes lanes{};
  lanes.engine = &engine;
  for (std::size_t lane = 0; lane < engine.lanes; ++lane) startSha256Lane(lanes, lane);
  return lanes;
}

void startSha256Lane(Sha256Lanes& lanes, std::size_t lane) {
  lanes.lane[lane] = LaneFeed{};
  storeLaneWords(laneGroup(lanes), lane, kSha256InitialState);
}

bool sha256LaneNeedsInput(const Sha256Lanes& lanes, std::size_t lane) {
  return laneFeedNeedsInput(lanes.lane[lane]);
}

void feedSha256Lane(Sha256Lanes& lanes, std::size_t lane, const unsigned char* data,
                    std::size_t size) {
  feedLane(laneGroup(lanes), lane, data, size, singleStream());
}

bool runSha256Lanes(Sha256Lanes& lanes) { return runLanes(laneGroup(lanes), lanes.engine->blocks); }

void finishSha256Lane(Sha256Lanes& lanes, std::size_t lane, unsigned char* digest) {
  const LaneGroup group = laneGroup(lanes);
  const BlockCompress compress = singleStream();
  drainLane(group, lane, compress);
  unsigned char padding[2 * kSha256BlockSize];
  const std::size_t size = padLane(lanes.lane[lane], true, padding);
  std::uint32_t words[8];
  loadLaneWords(group, lane, words);
  for (std::size_t offset = 0; offset < size; offset += kSha256BlockSize) {
    compress(words, padding + offset);
  }
  for (std::size_t w = 0; w < 8; ++w) {
    for (std::size_t i = 0; i < 4; ++i) {
      digest[4 * w + i] = static_cast<unsigned char>(words[w] >> (24 - 8 * i));
    }
  }
  startSha256Lane(lanes, lane);
}

}  // namespace integrity
