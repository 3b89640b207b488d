#include "store/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "capture.hpp"

// The tables below name only the pieces a case sets; the rest are meant to be
// empty, which is what this warning would complain about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace integrity {
namespace {

class DriverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { startDriver(); }
  void TearDown() override { stopDriver(); }
};
const auto* const driverEnvironment = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

// The pieces as one line, for failure messages.
std::string describe(const ConnectionString& parts) {
  std::string out =
      "user=" + parts.user + " password=" + parts.password + " db=" + parts.database + " servers=";
  for (const ServerAddress& server : parts.servers)
    out += "[" + server.host + "|" + server.port + "]";
  return out + " authSource=" + parts.authSource + " authMechanism=" + parts.authMechanism +
         " replicaSet=" + parts.replicaSet + " maxPoolSize=" + std::to_string(parts.maxPoolSize) +
         " direct=" + (parts.direct ? "1" : "0");
}

TEST(ParseConnectionString, TakesTheStringApartInOrder) {
  struct Case {
    std::string text;
    ConnectionString want;
  };
  const Case cases[] = {
      {"localhost", {.servers = {{"localhost", "27017"}}}},
      {"", {.servers = {{"", "27017"}}}},
      {"mongodb://db1:27018", {.servers = {{"db1", "27018"}}}},
      // Only the exact lower-case prefix is dropped.
      {"MONGODB://db1", {.database = "/db1", .servers = {{"MONGODB", ""}}}},
      {"mongodb://a,b:1,[::1],[fe80::1%eth0]:27019,",
       {.servers = {{"a", "27017"},
                    {"b", "1"},
                    {"[::1]", "27017"},
                    {"[fe80::1%eth0]", "27019"},
                    {"", "27017"}}}},
      {"h:1:2", {.servers = {{"h:1", "2"}}}},
      {"h:", {.servers = {{"h", ""}}}},
      {"h/inventory/x", {.database = "inventory/x", .servers = {{"h", "27017"}}}},
      {"h/", {.servers = {{"h", "27017"}}}},
      {"bob@h", {.user = "bob", .servers = {{"h", "27017"}}}},
      {"bob:@h", {.user = "bob", .servers = {{"h", "27017"}}}},
      // Credentials end at the first '@' and split at their first ':'.
      {"bob:s3:cr@t@h", {.user = "bob", .password = "s3:cr", .servers = {{"t@h", "27017"}}}},
      {"b%40b+x:p%40ss+w%2Bd%3a%ff@h",
       {.user = "b@b x", .password = "p@ss w+d:\xff", .servers = {{"h", "27017"}}}},
      {"u:p@h1,h2:2/db?replicaSet=rs0",
       {.user = "u",
        .password = "p",
        .database = "db",
        .servers = {{"h1", "27017"}, {"h2", "2"}},
        .replicaSet = "rs0"}},
      {"h?authSource=admin2&authMechanism=PLAIN;gssapiServiceName=x&&maxPoolSize=+12;",
       {.servers = {{"h", "27017"}},
        .authSource = "admin2",
        .authMechanism = "PLAIN",
        .maxPoolSize = 12}},
      {"h?maxPoolSize=0", {.servers = {{"h", "27017"}}}},
      {"h?maxPoolSize=-5", {.servers = {{"h", "27017"}}}},
      {"h?connect=direct", {.servers = {{"h", "27017"}}, .direct = true}},
      {"h?connect=direct&connect=replicaSet", {.servers = {{"h", "27017"}}}},
      {"h?authSource=a=b/c", {.servers = {{"h", "27017"}}, .authSource = "a=b/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<ConnectionString> parts = parseConnectionString(c.text, &error);
    ASSERT_TRUE(parts) << error;
    EXPECT_EQ(*parts, c.want) << describe(*parts) << "\nwant " << describe(c.want);
  }
}

TEST(ParseConnectionString, ReportsEachMalformedPart) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"h?ssl=true", "unsupported connection URL option: ssl=true"},
      {"h?authsource=x", "unsupported connection URL option: authsource=x"},
      {"h?connect=single", "unsupported connection URL option: connect=single"},
      {"h?w", "connection option must be key=value: w"},
      {"h?w=", "connection option must be key=value: w="},
      {"h?=1", "connection option must be key=value: =1"},
      {"h?maxPoolSize=ten", "bad value for maxPoolSize: ten"},
      {"h?maxPoolSize=1.5", "bad value for maxPoolSize: 1.5"},
      {"h?maxPoolSize=+-1", "bad value for maxPoolSize: +-1"},
      {"h?maxPoolSize=99999999999999999999", "bad value for maxPoolSize: 99999999999999999999"},
      {"h?x@y=1/2", "unsupported connection URL option: x@y=1/2"},
      {"u:p?w=1@h", "unsupported connection URL option: w=1@h"},  // '?' in a password
      {"@h", "credentials must be provided as user:pass@host"},
      {":secret@h", "credentials must be provided as user:pass@host"},
      {"b%zob:p@h", "cannot unescape username in URL: \"b%zob\""},
      {"bob%4:p@h", "cannot unescape username in URL: \"bob%4\""},
      {"bob:p%@h", "cannot unescape password in URL"},
      // The options are read first: their form is checked before the
      // credentials, their meaning after.
      {"@h?w", "connection option must be key=value: w"},
      {"@h?ssl=true", "credentials must be provided as user:pass@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseConnectionString(c.text, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(DatabaseName, PrefersTheSettingThenTheStringThenTest) {
  struct Case {
    const char* database;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"integrity", "h/other", "integrity"},
      {"", "h/other", "other"},
      {"", "u:p@h/other?replicaSet=rs", "other"},
      {"", "h", "test"},
      {"", "h/", "test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DBConnect d;
    d.database = c.database;
    d.databaseHost = c.host;
    EXPECT_EQ(databaseName(d), c.want);
  }
}

TEST(ParseReportID, AcceptsExactly24HexDigitsOfEitherCase) {
  std::string error;
  std::optional<bson_oid_t> lower = parseReportID("5f1d0a2b3c4d5e6f7a8b9c0d", &error);
  std::optional<bson_oid_t> upper = parseReportID("5F1D0A2B3C4D5E6F7A8B9C0D", &error);
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  const unsigned char want[12] = {0x5f, 0x1d, 0x0a, 0x2b, 0x3c, 0x4d,
                                  0x5e, 0x6f, 0x7a, 0x8b, 0x9c, 0x0d};
  EXPECT_EQ(std::memcmp(lower->bytes, want, 12), 0);
  EXPECT_EQ(std::memcmp(upper->bytes, want, 12), 0);

  const std::string rejected[] = {
      "",
      "5f1d0a2b3c4d5e6f7a8b9c0",    // 23
      "5f1d0a2b3c4d5e6f7a8b9c0d0",  // 25
      "5f1d0a2b3c4d5e6f7a8b9c0g",
      " 5f1d0a2b3c4d5e6f7a8b9c0",
      "5f1d0a2b3c4d5e6f7a8b9c0\n",
      "0x1d0a2b3c4d5e6f7a8b9c0d",
      std::string("5f1d0a2b3c4d5e6f7a8b9c0") + '\0',
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseReportID(text, &error));
    EXPECT_EQ(error, "invalid report ID \"" + text + "\": must be 24 hexadecimal digits");
  }
}

TEST(ConnectDB, FailsAtOnceOnWhatCannotBeUsed) {
  struct Case {
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:1?ssl=true", "unsupported connection URL option: ssl=true"},
      {"u:p@127.0.0.1:1?authMechanism=GSSAPI", "unsupported authentication mechanism: GSSAPI"},
      {"u:p@127.0.0.1:1?authMechanism=SCRAM-SHA-256",
       "unsupported authentication mechanism: SCRAM-SHA-256"},
      // Addresses no server can have answer as if nobody was there.
      {"h:abc,h:0,h:65536,h:,a:b:1,[::1", "no reachable servers"},
  };
  testing::CapturedFd out(STDOUT_FILENO);
  testing::CapturedFd err(STDERR_FILENO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DBConnect d;
    d.databaseHost = c.host;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectDB(d, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // The driver warns about the addresses it cannot parse; none of it may
  // reach our streams.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

// A port that nothing listens on: bound once by the kernel's choice, then
// released.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ConnectDB, WaitsTenSecondsForARefusedPortAndSaysNoReachableServers) {
  DBConnect d;
  d.databaseHost = "mongodb://u:pw@127.0.0.1:" + std::to_string(closedPort()) + "/db";
  std::string error;
  testing::CapturedFd out(STDOUT_FILENO);
  testing::CapturedFd err(STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  ClientPtr client = connectDB(d, &error);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(client);
  EXPECT_EQ(error, "no reachable servers");
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The driver's own messages about the failed attempts stay silent.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace integrity
