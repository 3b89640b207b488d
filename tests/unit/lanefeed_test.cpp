// SPDX-License-Identifier: Apache-2.0

#include "scan/lanefeed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace integrity {
namespace {

// The bookkeeping itself is driven through real hashes in md5lanes_test and
// sha256lanes_test; the padding is checked here byte by byte, since MD5 and
// SHA-256 each see only one of its two length orders.
TEST(LaneFeed, PaddingEndsTheStreamWithItsBitLengthInEitherByteOrder) {
  using Tail = std::array<unsigned char, 8>;
  // length is that of the whole stream, size the number of padding bytes padLane must return, and
  // tail the last eight of them, which hold the length in bits.
  struct Case {
    const char* name;
    std::uint64_t length;
    bool bigEndian;
    std::size_t size;
    Tail tail;
  } cases[] = {
      {"empty", 0, true, 64, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"three bytes, big-endian", 3, true, 64, {0, 0, 0, 0, 0, 0, 0, 0x18}},
      {"three bytes, little-endian", 3, false, 64, {0x18, 0, 0, 0, 0, 0, 0, 0}},
      {"55 bytes fit one block", 55, true, 64, {0, 0, 0, 0, 0, 0, 0x01, 0xb8}},
      {"56 bytes need two", 56, true, 128, {0, 0, 0, 0, 0, 0, 0x01, 0xc0}},
      {"63 bytes need two", 63, false, 128, {0xf8, 0x01, 0, 0, 0, 0, 0, 0}},
      {"whole blocks", 128, true, 64, {0, 0, 0, 0, 0, 0, 0x04, 0}},
      {"every length byte, big-endian",
       0x2468acf13579bd,
       true,
       128,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xe8}},
      {"every length byte, little-endian",
       0x2468acf13579bd,
       false,
       128,
       {0xe8, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
  };
  // The held bytes, the 0x80 marker and eight length bytes must fit: 55 + 1 + 8 is exactly 64,
  // while 56 needs 65 and so takes a second block. 55 bytes are 440 bits, 0x01b8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneFeed feed{};
    feed.length = c.length;
    // Only bytes past the last whole block are held. A stream of 128 bytes holds none, yet still
    // gets a full block of padding.
    feed.partialSize = c.length % kLaneBlockSize;
    // Nonzero values that differ from their neighbours and from 0x80 show up a byte that was
    // shifted or lost.
    for (std::size_t i = 0; i < feed.partialSize; ++i) feed.partial[i] = 0xa0 + i % 16;
    unsigned char padding[2 * kLaneBlockSize];
    ASSERT_EQ(padLane(feed, c.bigEndian, padding), c.size);
    for (std::size_t i = 0; i < feed.partialSize; ++i) ASSERT_EQ(padding[i], 0xa0 + i % 16) << i;
    EXPECT_EQ(padding[feed.partialSize], 0x80);
    // The buffer starts uninitialized, so padLane has to write these zeros itself. At 55 bytes the
    // gap is empty.
    for (std::size_t i = feed.partialSize + 1; i < c.size - 8; ++i) ASSERT_EQ(padding[i], 0) << i;
    Tail tail{};
    std::copy(padding + c.size - 8, padding + c.size, tail.begin());
    EXPECT_EQ(tail, c.tail);
  }
}

}  // namespace
}  // namespace integrity
