// SPDX-License-Identifier: Apache-2.0

#include "store/walkorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "store/handles.hpp"

namespace integrity {
namespace {

// An ObjectId of the given seconds, process bytes and counter.
bson_oid_t makeId(std::uint32_t seconds, std::uint8_t process, std::uint32_t counter) {
  bson_oid_t id;
  id.bytes[0] = static_cast<std::uint8_t>(seconds >> 24);
  id.bytes[1] = static_cast<std::uint8_t>(seconds >> 16);
  id.bytes[2] = static_cast<std::uint8_t>(seconds >> 8);
  id.bytes[3] = static_cast<std::uint8_t>(seconds);
  for (int i = 4; i < 9; ++i) id.bytes[i] = process;
  id.bytes[9] = static_cast<std::uint8_t>(counter >> 16);
  id.bytes[10] = static_cast<std::uint8_t>(counter >> 8);
  id.bytes[11] = static_cast<std::uint8_t>(counter);
  return id;
}

BsonPtr withId(const bson_oid_t& id) {
  return BsonPtr(BCON_NEW("_id", BCON_OID(&id), "filePath", "p"), bson_destroy);
}

TEST(WalkPlace, FilesOfTheScanKeepTheirOrderAcrossACounterWrapAndAClockStepBack) {
  const bson_oid_t report = makeId(1000, 7, 0xfffffd);
  // In walk order: the counter wraps after the second file, the clock steps
  // back a second at the fourth.
  const std::vector<bson_oid_t> files = {makeId(1000, 7, 0xfffffe), makeId(1000, 7, 0xffffff),
                                         makeId(1000, 7, 0), makeId(999, 7, 1), makeId(1003, 7, 2)};
  std::vector<WalkPlace> places;
  for (const bson_oid_t& id : files) places.push_back(walkPlace(withId(id).get(), report));
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
  EXPECT_EQ(std::adjacent_find(places.begin(), places.end()), places.end());
}

TEST(WalkPlace, OtherProcessesComeNextInIdOrderAndDocumentsWithoutAnObjectIdLast) {
  const bson_oid_t report = makeId(1000, 7, 5);
  BsonPtr ours = withId(makeId(2000, 7, 0xffffff));
  BsonPtr earlierOther = withId(makeId(900, 8, 9));
  BsonPtr laterOther = withId(makeId(901, 1, 0));
  BsonPtr textId(BCON_NEW("_id", "a"), bson_destroy);
  BsonPtr noId(BCON_NEW("filePath", "p"), bson_destroy);
  std::vector<WalkPlace> inOrder;
  for (const BsonPtr* document : {&ours, &earlierOther, &laterOther, &textId}) {
    inOrder.push_back(walkPlace(document->get(), report));
  }
  EXPECT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end()));
  EXPECT_EQ(std::adjacent_find(inOrder.begin(), inOrder.end()), inOrder.end());
  // Sorted stably, those without an ObjectId keep the order they came in.
  EXPECT_EQ(walkPlace(textId.get(), report), walkPlace(noId.get(), report));
}

}  // namespace
}  // namespace integrity
