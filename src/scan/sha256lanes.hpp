// SPDX-License-Identifier: Apache-2.0

// SHA-256 (FIPS 180-4) over several independent streams at once, one stream
// per vector lane, in md5lanes' shape: a worker keeps one Sha256Lanes, gives
// each lane a file, feeds the lanes from its read buffers and lets
// runSha256Lanes hash all of them together; a lane whose stream ends is
// finished and takes the next file while the other lanes carry on. The lane
// bookkeeping is md5lanes' own (lanefeed.hpp), so one read buffer can feed an
// MD5 lane and a SHA-256 lane; it stays in use until both need input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan/lanefeed.hpp"

namespace integrity {

inline constexpr std::size_t kSha256BlockSize = kLaneBlockSize;
inline constexpr std::size_t kSha256DigestSize = 32;
inline constexpr std::size_t kSha256MaxLanes = kMaxLanes;

// Runs SHA-256's compression over nblocks consecutive 64-byte blocks in every
// lane at once. state holds the eight chaining words of each lane, word-major:
// state[w * lanes + lane]. data[lane] points at that lane's first block; every
// lane must have nblocks readable blocks, even one whose result is discarded.
using Sha256BlockFunction = LaneBlockFunction;

// One way of running the block function: "avx512" (16 lanes), "avx2" (8 lanes)
// or "scalar" (4 lanes one after another, portable, for tests).
struct Sha256Engine {
  const char* name;
  std::size_t lanes;  // at most kSha256MaxLanes
  Sha256BlockFunction blocks;
};

// Whether the processor has the SHA extensions (CPUID leaf 7, EBX bit 29),
// which OpenSSL's single-stream SHA-256 uses. False off x86-64.
bool processorHasShaExtensions();

// The dispatcher's rule: the AVX-512 engine where the processor runs it;
// else nullptr, meaning "hash each file through OpenSSL", when the processor
// has the SHA extensions (OpenSSL's single stream then beats 8 lanes) or no
// vector engine; else the AVX2 engine.
const Sha256Engine* chooseSha256Engine(bool shaExtensions);

// chooseSha256Engine for this processor, worked out once.
const Sha256Engine* bestSha256Engine();

// The engine called name, or nullptr when the name is unknown or the
// processor lacks the instructions it needs. Unlike bestSha256Engine it
// hands out a vector engine on a processor with the SHA extensions too, for
// tests and benchmarks.
const Sha256Engine* findSha256Engine(std::string_view name);

// The lanes of one worker. Its size is fixed: memory does not grow with the
// length of the streams. Not shared between threads.
struct Sha256Lanes {
  const Sha256Engine* engine;
  alignas(64) std::uint32_t state[8 * kSha256MaxLanes];  // word-major, as the block function has it
  LaneFeed lane[kSha256MaxLanes];
};

// Lanes for engine, each holding an empty stream.
Sha256Lanes makeSha256Lanes(const Sha256Engine& engine);

// Drops whatever stream the lane held, pending input included, and starts an
// empty one.
void startSha256Lane(Sha256Lanes& lanes, std::size_t lane);

// Whether the lane has no pending input left, so its buffer may be refilled.
bool sha256LaneNeedsInput(const Sha256Lanes& lanes, std::size_t lane);

// Appends size bytes to the lane's stream. Only a few bytes are copied; the
// rest is read from data later, so data must stay valid and unchanged until
// sha256LaneNeedsInput is true again (or the lane is started anew). Pending
// input from an earlier feed is hashed first, on this lane alone.
void feedSha256Lane(Sha256Lanes& lanes, std::size_t lane, const unsigned char* data,
                    std::size_t size);

// Hashes the pending input of every lane that has some, all lanes together,
// until at least one of them needs input. Lanes without input keep their
// state. Returns false when no lane had pending input.
bool runSha256Lanes(Sha256Lanes& lanes);

// Writes the 32-byte digest of the lane's stream to digest and starts an empty
// stream in the lane. Pending input, if any, is hashed first on this lane alone.
void finishSha256Lane(Sha256Lanes& lanes, std::size_t lane, unsigned char* digest);

// The engines' block functions; call one only through an engine that
// findSha256Engine returned, since the processor may lack its instructions.
void sha256BlocksScalar(std::uint32_t* state, const unsigned char* const* data,
                        std::size_t nblocks);
void sha256BlocksAvx2(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks);
void sha256BlocksAvx512(std::uint32_t* state, const unsigned char* const* data,
                        std::size_t nblocks);

// One block of one stream through the SHA extensions; words are its eight
// chaining words a..h. The lanes use it, where the processor has the
// extensions, for what they hash one stream at a time (a block that
// straddles two feeds and the final padding): the portable code takes about
// fifteen times as long. Call it only after processorHasShaExtensions.
void sha256BlockShaNi(std::uint32_t* words, const unsigned char* block);

// The round constants of FIPS 180-4, shared by the block functions; plain
// arrays for the reason md5lanes.hpp gives.
inline constexpr std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
inline constexpr std::uint32_t kSha256InitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace integrity
