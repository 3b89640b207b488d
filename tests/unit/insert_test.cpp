// SPDX-License-Identifier: Apache-2.0

#include "store/insert.hpp"

#include <gtest/gtest.h>

#include <string>

#include "driver.hpp"
#include "store/handles.hpp"

namespace integrity {
namespace {

TEST(WorthResending, OnlyWhatABackServerOrAnotherPrimaryCanTake) {
  struct Case {
    uint32_t domain;
    uint32_t code;
    bool discovered;  // worth it when the client follows the primary
    bool direct;      // worth it with connect=direct
  };
  const Case cases[] = {
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, true, true},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, true, true},
      {MONGOC_ERROR_SERVER, 91, true, true},      // shutting down
      {MONGOC_ERROR_SERVER, 11600, true, true},   // interrupted at shutdown
      {MONGOC_ERROR_SERVER, 10107, true, false},  // not primary
      {MONGOC_ERROR_SERVER, 13435, true, false},
      {MONGOC_ERROR_SERVER, 189, true, false},  // stepped down
      // Refusals that a resend would only repeat.
      {MONGOC_ERROR_SERVER, 11000, false, false},
      {MONGOC_ERROR_SERVER, 13, false, false},  // not authorized
      {MONGOC_ERROR_SERVER, 121, false, false},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, false, false},
      {MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_BAD_WIRE_VERSION, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.domain) + "/" + std::to_string(c.code));
    bson_error_t error{};
    error.domain = c.domain;
    error.code = c.code;
    EXPECT_EQ(worthResending(error, false), c.discovered);
    EXPECT_EQ(worthResending(error, true), c.direct);
  }
}

TEST(NotStoredText, ARangeOnlyWhenSomeAreUnconfirmed) {
  struct Case {
    std::size_t total, stored, unconfirmed;
    const char* text;
  };
  const Case cases[] = {
      {60000, 50000, 0, "10000 of 60000"},
      {60000, 20000, 10000, "30000 to 40000 of 60000"},
      {10000, 0, 10000, "0 to 10000 of 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InsertTally tally;
    tally.stored = c.stored;
    tally.unconfirmed = c.unconfirmed;
    EXPECT_EQ(notStoredText(c.total, tally), c.text);
  }
}

TEST(InsertDocuments, DocumentsThatFoundNoServerAreMissingNotUnconfirmed) {
  // The client looks once for its server and gives up: nothing was sent.
  std::string uri = "mongodb://127.0.0.1:" + std::to_string(testing::closedPort()) +
                    "/?serverSelectionTryOnce=true";
  ClientPtr client(mongoc_client_new(uri.c_str()), mongoc_client_destroy);
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  CollectionPtr collection(mongoc_client_get_collection(client.get(), "db", "c"),
                           mongoc_collection_destroy);
  auto write = [](std::size_t index, bson_t* document) {
    BSON_APPEND_INT64(document, "_id", static_cast<int64_t>(index));
  };
  Outage outage;
  InsertTally tally;
  insertDocuments(collection.get(), false, 5, write, &outage, &tally);
  // The outage is noted, for the connections that come after.
  EXPECT_TRUE(outage.giveUpAt());
  EXPECT_TRUE(tally.serverLost);
  EXPECT_EQ(tally.error, "no reachable servers");
  EXPECT_EQ(notStoredText(5, tally), "5 of 5");
}

}  // namespace
}  // namespace integrity
