#include "store/insert.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace integrity
