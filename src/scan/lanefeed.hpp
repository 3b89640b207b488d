// SPDX-License-Identifier: Apache-2.0

// The input side of a hash over several streams in vector lanes, shared by
// md5lanes and sha256lanes: which blocks each lane has pending in its
// caller's buffer, the partial block it holds, the run that hashes all lanes
// together, and the final padding. Both hashes read 64-byte blocks into 32-bit
// chaining words, kept word-major: state[word * width + lane].
#pragma once

#include <cstddef>
#include <cstdint>

namespace integrity {

inline constexpr std::size_t kLaneBlockSize = 64;
inline constexpr std::size_t kMaxLanes = 16;
inline constexpr std::size_t kMaxLaneWords = 8;  // chaining words per lane

// Runs a hash's compression over nblocks consecutive blocks in every lane at
// once, on word-major state. data[lane] points at that lane's first block;
// every lane must have nblocks readable blocks, even one whose result is
// discarded.
using LaneBlockFunction = void (*)(std::uint32_t* state, const unsigned char* const* data,
                                   std::size_t nblocks);

// Compresses one block into the chaining words of one stream.
using BlockCompress = void (*)(std::uint32_t* words, const unsigned char* block);

// One stream in progress. Input is hashed in place: the full blocks are read
// from the caller's buffer, only a block that straddles two feeds is copied
// into partial.
struct LaneFeed {
  std::uint64_t length;       // bytes fed since the stream started
  const unsigned char* next;  // first pending block in the caller's buffer
  std::size_t blocks;         // pending blocks at next
  const unsigned char* tail;  // bytes after them, copied to partial when they are done
  std::size_t tailSize;
  bool partialFull;         // partial holds a whole block, due before next
  std::size_t partialSize;  // bytes held in partial
  unsigned char partial[kLaneBlockSize];
};

// What the bookkeeping needs to know of one hash's lanes; it points into the
// hash's own record.
struct LaneGroup {
  std::size_t width;     // lanes, at most kMaxLanes
  std::size_t words;     // chaining words per lane, at most kMaxLaneWords
  std::uint32_t* state;  // word-major
  LaneFeed* feeds;       // width of them
};

// Whether the lane has no pending input left, so its buffer may be refilled.
bool laneFeedNeedsInput(const LaneFeed& feed);

// Copies the lane's chaining words out of the word-major state, or back in.
void loadLaneWords(const LaneGroup& group, std::size_t lane, std::uint32_t* words);
void storeLaneWords(const LaneGroup& group, std::size_t lane, const std::uint32_t* words);

// Hashes the lane's pending input through compress, without the other lanes.
void drainLane(const LaneGroup& group, std::size_t lane, BlockCompress compress);

// Appends size bytes to the lane's stream after draining what it had pending.
// data must stay valid and unchanged until the lane needs input again.
void feedLane(const LaneGroup& group, std::size_t lane, const unsigned char* data, std::size_t size,
              BlockCompress compress);

// Hashes the pending input of every lane that has some, all lanes together
// through blocks, until at least one of them needs input. Lanes without input
// keep their state. Returns false when no lane had pending input.
bool runLanes(const LaneGroup& group, LaneBlockFunction blocks);

// Writes the final block or two of a drained lane's stream to padding: the
// partial bytes, 0x80, zeros and the 64-bit length in bits, little-endian for
// MD5 or big-endian for SHA-256. Returns how many bytes it wrote (64 or 128).
std::size_t padLane(const LaneFeed& feed, bool bigEndianLength,
                    unsigned char (&padding)[2 * kLaneBlockSize]);

}  // namespace integrity
