// SPDX-License-Identifier: Apache-2.0

// MD5 (RFC 1321) over several independent streams at once, one stream per
// vector lane. A worker keeps one Md5Lanes, gives each lane a file, feeds the
// lanes from its read buffers and lets runMd5Lanes hash all of them together;
// a lane whose stream ends is finished and takes the next file while the
// other lanes carry on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan/lanefeed.hpp"

namespace integrity {

inline constexpr std::size_t kMd5BlockSize = kLaneBlockSize;
inline constexpr std::size_t kMd5DigestSize = 16;
inline constexpr std::size_t kMd5MaxLanes = kMaxLanes;

// Runs MD5's compression over nblocks consecutive 64-byte blocks in every lane
// at once. state holds the four chaining words of each lane, word-major:
// state[w * lanes + lane]. data[lane] points at that lane's first block; every
// lane must have nblocks readable blocks, even one whose result is discarded.
using Md5BlockFunction = LaneBlockFunction;

// One way of running the block function: "avx512" (16 lanes), "avx2" (8 lanes)
// or "scalar" (4 lanes one after another, portable, for tests).
struct Md5Engine {
  const char* name;
  std::size_t lanes;  // at most kMd5MaxLanes
  Md5BlockFunction blocks;
};

// The widest vector engine this processor runs, or nullptr when it has none:
// then a single-stream MD5 is the faster choice.
const Md5Engine* bestMd5Engine();

// The engine called name, or nullptr when the name is unknown or the
// processor lacks the instructions it needs.
const Md5Engine* findMd5Engine(std::string_view name);

// One stream in progress (lanefeed.hpp): full blocks are hashed in place in
// the caller's buffer, only a block that straddles two feeds is copied.
using Md5Lane = LaneFeed;

// The lanes of one worker. Its size is fixed: memory does not grow with the
// length of the streams. Not shared between threads.
struct Md5Lanes {
  const Md5Engine* engine;
  alignas(64) std::uint32_t state[4 * kMd5MaxLanes];  // word-major, as the block function has it
  Md5Lane lane[kMd5MaxLanes];
};

// Lanes for engine, each holding an empty stream.
Md5Lanes makeMd5Lanes(const Md5Engine& engine);

// Drops whatever stream the lane held, pending input included, and starts an
// empty one.
void startMd5Lane(Md5Lanes& lanes, std::size_t lane);

// Whether the lane has no pending input left, so its buffer may be refilled.
bool md5LaneNeedsInput(const Md5Lanes& lanes, std::size_t lane);

// Appends size bytes to the lane's stream. Only a few bytes are copied; the
// rest is read from data later, so data must stay valid and unchanged until
// md5LaneNeedsInput is true again (or the lane is started anew). Pending input
// from an earlier feed is hashed first, on this lane alone.
void feedMd5Lane(Md5Lanes& lanes, std::size_t lane, const unsigned char* data, std::size_t size);

// Hashes the pending input of every lane that has some, all lanes together,
// until at least one of them needs input. Lanes without input keep their
// state. Returns false when no lane had pending input.
bool runMd5Lanes(Md5Lanes& lanes);

// Writes the 16-byte digest of the lane's stream to digest and starts an empty
// stream in the lane. Pending input, if any, is hashed first on this lane alone.
void finishMd5Lane(Md5Lanes& lanes, std::size_t lane, unsigned char* digest);

// The engines' block functions; call one only through an engine that
// findMd5Engine returned, since the processor may lack its instructions.
void md5BlocksScalar(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks);
void md5BlocksAvx2(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks);
void md5BlocksAvx512(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks);

// The round schedule of RFC 1321, shared by the block functions. Plain arrays
// on purpose: the vector files read them only at compile time, so no inline
// code built for wide instructions can end up shared with portable code.
inline constexpr std::uint32_t kMd5RoundConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row per group of sixteen rounds.
// clang-format off
inline constexpr int kMd5Shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5,  9, 14, 20, 5,  9, 14, 20, 5,  9, 14, 20, 5,  9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// Which message word each round adds.
inline constexpr int kMd5MessageIndex[64] = {
    0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
    1, 6, 11,  0,  5, 10, 15,  4,  9, 14,  3,  8, 13,  2,  7, 12,
    5, 8, 11, 14,  1,  4,  7, 10, 13,  0,  3,  6,  9, 12, 15,  2,
    0, 7, 14,  5, 12,  3, 10,  1,  8, 15,  6, 13,  4, 11,  2,  9};
// clang-format on
inline constexpr std::uint32_t kMd5InitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe,
                                                      0x10325476};

}  // namespace integrity
