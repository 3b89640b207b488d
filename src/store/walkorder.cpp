// SPDX-License-Identifier: Apache-2.0

#include "store/walkorder.hpp"

#include <algorithm>

namespace integrity {
namespace {

// Turns a document's _id into 13 bytes that compare in walk order: a class byte, then a counter
// distance or the whole ObjectId. These values are that class byte, so their numeric order ranks
// the three groups and renumbering them would reorder the documents.
enum PlaceClass : std::uint8_t { kSameScan = 0, kOtherProcess = 1, kNoObjectId = 2 };

// ObjectId layout: 4 bytes of seconds, 5 bytes per process, a 3-byte counter.
constexpr int kProcessStart = 4;
constexpr int kCounterStart = 9;

std::uint32_t counterOf(const bson_oid_t& id) {
  return static_cast<std::uint32_t>(id.bytes[kCounterStart]) << 16 |
         static_cast<std::uint32_t>(id.bytes[kCounterStart + 1]) << 8 | id.bytes[kCounterStart + 2];
}

}  // namespace

WalkPlace walkPlace(const bson_t* document, const bson_oid_t& reportID) {
  WalkPlace place;
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, "_id") || !BSON_ITER_HOLDS_OID(&iter)) {
    place.bytes[0] = kNoObjectId;
    return place;
  }
  const bson_oid_t* id = bson_iter_oid(&iter);
  if (std::equal(id->bytes + kProcessStart, id->bytes + kCounterStart,
                 reportID.bytes + kProcessStart)) {
    // The first file hash has the counter after the report's.
    std::uint32_t distance = (counterOf(*id) - counterOf(reportID) - 1) & 0xffffff;
    place.bytes[0] = kSameScan;
    // High byte first, so that comparing bytes agrees with comparing numbers. With the report's
    // counter at 0xffffff, a file hash with counter 0 gets distance 0; a counter equal to the
    // report's gives 0xffffff, the last place.
    place.bytes[1] = static_cast<std::uint8_t>(distance >> 16);
    place.bytes[2] = static_cast<std::uint8_t>(distance >> 8);
    place.bytes[3] = static_cast<std::uint8_t>(distance);
    return place;
  }
  place.bytes[0] = kOtherProcess;
  std::copy(id->bytes, id->bytes + sizeof id->bytes, place.bytes.begin() + 1);
  return place;
}

}  // namespace integrity
