// SPDX-License-Identifier: Apache-2.0

#include "scan/lanefeed.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace integrity {
namespace {

// Once a lane's full blocks are hashed, the bytes after them start the next
// partial block. They are copied only now because the partial buffer may
// have held a pending block until this point.
void keepTail(LaneFeed& feed) {
  if (feed.tailSize > 0) std::memcpy(feed.partial, feed.tail, feed.tailSize);
  feed.partialSize = feed.tailSize;
  feed.tail = nullptr;
  feed.tailSize = 0;
}

}  // namespace

bool laneFeedNeedsInput(const LaneFeed& feed) { return !feed.partialFull && feed.blocks == 0; }

void loadLaneWords(const LaneGroup& group, std::size_t lane, std::uint32_t* words) {
  for (std::size_t w = 0; w < group.words; ++w) words[w] = group.state[w * group.width + lane];
}

void storeLaneWords(const LaneGroup& group, std::size_t lane, const std::uint32_t* words) {
  for (std::size_t w = 0; w < group.words; ++w) group.state[w * group.width + lane] = words[w];
}

void drainLane(const LaneGroup& group, std::size_t lane, BlockCompress compress) {
  LaneFeed& feed = group.feeds[lane];
  if (laneFeedNeedsInput(feed)) return;
  std::uint32_t words[kMaxLaneWords];
  loadLaneWords(group, lane, words);
  if (feed.partialFull) {
    compress(words, feed.partial);
    feed.partialFull = false;
    feed.partialSize = 0;
  }
  for (; feed.blocks > 0; --feed.blocks, feed.next += kLaneBlockSize) compress(words, feed.next);
  storeLaneWords(group, lane, words);
  keepTail(feed);
}

void feedLane(const LaneGroup& group, std::size_t lane, const unsigned char* data, std::size_t size,
              BlockCompress compress) {
  drainLane(group, lane, compress);
  if (size == 0) return;
  LaneFeed& feed = group.feeds[lane];
  feed.length += size;
  if (feed.partialSize > 0) {
    const std::size_t taken = std::min(kLaneBlockSize - feed.partialSize, size);
    std::memcpy(feed.partial + feed.partialSize, data, taken);
    feed.partialSize += taken;
    data += taken;
    size -= taken;
    if (feed.partialSize < kLaneBlockSize) return;
    feed.partialFull = true;
  }
  feed.next = data;
  feed.blocks = size / kLaneBlockSize;
  feed.tail = data + feed.blocks * kLaneBlockSize;
  feed.tailSize = size % kLaneBlockSize;
  if (laneFeedNeedsInput(feed)) keepTail(feed);
}

bool runLanes(const LaneGroup& group, LaneBlockFunction blocks) {
  const std::size_t width = group.width;
  bool ran = false;
  for (;;) {
    std::size_t count = std::numeric_limits<std::size_t>::max();
    std::size_t busy = 0;
    bool partialDue = false;
    const unsigned char* data[kMaxLanes] = {};
    for (std::size_t index = 0; index < width; ++index) {
      const LaneFeed& feed = group.feeds[index];
      if (feed.partialFull) {
        partialDue = true;
        data[index] = feed.partial;
      } else if (feed.blocks > 0) {
        count = std::min(count, feed.blocks);
        data[index] = feed.next;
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
    std::uint32_t saved[kMaxLaneWords * kMaxLanes];
    if (busy < width) {
      std::memcpy(saved, group.state, group.words * width * sizeof *saved);
      for (std::size_t index = 0; index < width; ++index) {
        if (data[index] == nullptr) data[index] = filler;
      }
    }

    blocks(group.state, data, count);

    bool starved = false;
    for (std::size_t index = 0; index < width; ++index) {
      LaneFeed& feed = group.feeds[index];
      if (feed.partialFull) {
        feed.partialFull = false;
        feed.partialSize = 0;
      } else if (feed.blocks > 0) {
        feed.blocks -= count;
        feed.next += count * kLaneBlockSize;
      } else {
        for (std::size_t w = 0; w < group.words; ++w) {
          group.state[w * width + index] = saved[w * width + index];
        }
        continue;
      }
      if (laneFeedNeedsInput(feed)) {
        keepTail(feed);
        starved = true;
      }
    }
    ran = true;
    if (starved) return true;
  }
}

std::size_t padLane(const LaneFeed& feed, bool bigEndianLength,
                    unsigned char (&padding)[2 * kLaneBlockSize]) {
  // One block, or two when fewer than 9 bytes are left in the last one.
  const std::size_t size =
      feed.partialSize < kLaneBlockSize - 8 ? kLaneBlockSize : 2 * kLaneBlockSize;
  std::memset(padding, 0, sizeof padding);
  std::memcpy(padding, feed.partial, feed.partialSize);
  padding[feed.partialSize] = 0x80;
  const std::uint64_t bits = feed.length * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t shift = bigEndianLength ? 8 * (7 - i) : 8 * i;
    padding[size - 8 + i] = static_cast<unsigned char>(bits >> shift);
  }
  return size;
}

}  // namespace integrity
