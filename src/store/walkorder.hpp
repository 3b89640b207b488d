// SPDX-License-Identifier: Apache-2.0

// The place of a stored file hash in the order its scan printed the files,
// read from the document's _id, so that documents read in any order (several
// at once, or stored by batches that overtook each other) can be put back
// into that order.
#pragma once

#include <bson/bson.h>

#include <array>
#include <compare>
#include <cstdint>

namespace integrity {

// Compares as the places compare. (The class byte comes first.)
struct WalkPlace {
  std::array<std::uint8_t, 13> bytes{};

  auto operator<=>(const WalkPlace&) const = default;
};

// A scan gives each file hash an ObjectId _id in walk order, in the process
// that made the report's identifier and after it: the same five process
// bytes, a counter one further each time. Those documents come first, by how
// far their counter is past the report's (modulo 2^24, so a counter that
// wraps around or a clock that steps back keeps the walk order); documents
// with an ObjectId from another process come next, in _id order (the order
// in which that process made them); documents without an ObjectId _id come
// last, all with one place: sort stably to keep the order they came in.
WalkPlace walkPlace(const bson_t* document, const bson_oid_t& reportID);

}  // namespace integrity
