#include "scan/md5lanes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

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

std::size_t laneCount(const Md5Lanes& lanes) { return lanes.engine->lanes; }

void copyLaneState(const Md5Lanes& lanes, std::size_t lane, std::uint32_t* abcd) {
  for (std::size_t w = 0; w < 4; ++w) abcd[w] = lanes.state[w * laneCount(lanes) + lane];
}

void storeLaneState(Md5Lanes& lanes, std::size_t lane, const std::uint32_t* abcd) {
  for (std::size_t w = 0; w < 4; ++w) lanes.state[w * laneCount(lanes) + lane] = abcd[w];
}

// Once a lane's full blocks are hashed, the bytes after them start the next
// partial block. They are copied only now because the partial buffer may
// have held a pending block until this point.
void keepTail(Md5Lane& lane) {
  if (lane.tailSize > 0) std::memcpy(lane.partial, lane.tail, lane.tailSize);
  lane.partialSize = lane.tailSize;
  lane.tail = nullptr;
  lane.tailSize = 0;
}

// Hashes the lane's pending input without the other lanes, for the rare
// caller that feeds or finishes a lane before running it.
void drainLane(Md5Lanes& lanes, std::size_t index) {
  Md5Lane& lane = lanes.lane[index];
  if (md5LaneNeedsInput(lanes, index)) return;
  std::uint32_t abcd[4];
  copyLaneState(lanes, index, abcd);
  if (lane.partialFull) {
    compressBlock(abcd, lane.partial);
    lane.partialFull = false;
    lane.partialSize = 0;
  }
  for (; lane.blocks > 0; --lane.blocks, lane.next += kMd5BlockSize) {
    compressBlock(abcd, lane.next);
  }
  storeLaneState(lanes, index, abcd);
  keepTail(lane);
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
  storeLaneState(lanes, lane, kMd5InitialState);
}

bool md5LaneNeedsInput(const Md5Lanes& lanes, std::size_t lane) {
  return !lanes.lane[lane].partialFull && lanes.lane[lane].blocks == 0;
}

void feedMd5Lane(Md5Lanes& lanes, std::size_t index, const unsigned char* data, std::size_t size) {
  drainLane(lanes, index);
  if (size == 0) return;
  Md5Lane& lane = lanes.lane[index];
  lane.length += size;
  if (lane.partialSize > 0) {
    const std::size_t taken = std::min(kMd5BlockSize - lane.partialSize, size);
    std::memcpy(lane.partial + lane.partialSize, data, taken);
    lane.partialSize += taken;
    data += taken;
    size -= taken;
    if (lane.partialSize < kMd5BlockSize) return;
    lane.partialFull = true;
  }
  lane.next = data;
  lane.blocks = size / kMd5BlockSize;
  lane.tail = data + lane.blocks * kMd5BlockSize;
  lane.tailSize = size % kMd5BlockSize;
  if (md5LaneNeedsInput(lanes, index)) keepTail(lane);
}

bool runMd5Lanes(Md5Lanes& lanes) {
  const std::size_t width = laneCount(lanes);
  bool ran = false;
  for (;;) {
    std::size_t count = std::numeric_limits<std::size_t>::max();
    std::size_t busy = 0;
    bool partialDue = false;
    const unsigned char* data[kMd5MaxLanes] = {};
    for (std::size_t index = 0; index < width; ++index) {
      const Md5Lane& lane = lanes.lane[index];
      if (lane.partialFull) {
        partialDue = true;
        data[index] = lane.partial;
      } else if (lane.blocks > 0) {
        count = std::min(count, lane.blocks);
        data[index] = lane.next;
      } else {
        continue;
      }
      ++busy;
    }
    if (busy == 0) return ran;
    // A block held in partial is not followed by the lane's other blocks in
    // memory, so that step covers one block only.
    if (partialDue) count = 1;

    // Lanes without input read another lane's blocks (every busy lane has at
    // least count of them) and get their state back afterwards.
    const unsigned char* filler =
        *std::find_if(data, data + width, [](const unsigned char* p) { return p != nullptr; });
    std::uint32_t saved[4 * kMd5MaxLanes];
    if (busy < width) {
      std::memcpy(saved, lanes.state, sizeof saved);
      for (std::size_t index = 0; index < width; ++index) {
        if (data[index] == nullptr) data[index] = filler;
      }
    }

    lanes.engine->blocks(lanes.state, data, count);

    bool starved = false;
    for (std::size_t index = 0; index < width; ++index) {
      Md5Lane& lane = lanes.lane[index];
      if (lane.partialFull) {
        lane.partialFull = false;
        lane.partialSize = 0;
      } else if (lane.blocks > 0) {
        lane.blocks -= count;
        lane.next += count * kMd5BlockSize;
      } else {
        for (std::size_t w = 0; w < 4; ++w) {
          lanes.state[w * width + index] = saved[w * width + index];
        }
        continue;
      }
      if (md5LaneNeedsInput(lanes, index)) {
        keepTail(lane);
        starved = true;
      }
    }
    ran = true;
    if (starved) return true;
  }
}

void finishMd5Lane(Md5Lanes& lanes, std::size_t index, unsigned char* digest) {
  drainLane(lanes, index);
  const Md5Lane& lane = lanes.lane[index];
  // 0x80, zeros, then the length in bits: one block, or two when fewer than
  // 9 bytes are left in the last one.
  unsigned char padding[2 * kMd5BlockSize] = {};
  const std::size_t size = lane.partialSize < 56 ? kMd5BlockSize : 2 * kMd5BlockSize;
  std::memcpy(padding, lane.partial, lane.partialSize);
  padding[lane.partialSize] = 0x80;
  const std::uint64_t bits = lane.length * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    padding[size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  std::uint32_t abcd[4];
  copyLaneState(lanes, index, abcd);
  for (std::size_t offset = 0; offset < size; offset += kMd5BlockSize) {
    compressBlock(abcd, padding + offset);
  }
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 4; ++i) {
      digest[4 * w + i] = static_cast<unsigned char>(abcd[w] >> (8 * i));
    }
  }
  startMd5Lane(lanes, index);
}

}  // namespace integrity
