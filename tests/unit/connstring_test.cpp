#include "store/connstring.hpp"

#include <gtest/gtest.h>

#include <string>

// The tables below name only the pieces a case sets; the rest are meant to be
// empty, which is what this warning would complain about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace integrity {
namespace {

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
      // A Unix socket: an escaped absolute path ending in ".sock", with no
      // port; "+" stays itself in a path.
      {"mongodb://%2Fvar%2Flib%2Fkorvane%2Fdb%2Fferretdb.sock",
       {.servers = {{"/var/lib/korvane/db/ferretdb.sock", ""}}}},
      {"u:p%2B@%2ftmp%2Fa+b%20c%2C%3A.sock,h:2/db?connect=direct",
       {.user = "u",
        .password = "p+",
        .database = "db",
        .servers = {{"/tmp/a+b c,:.sock", ""}, {"h", "2"}},
        .direct = true}},
      // Anything else is a host name as written: a relative path, a path not
      // ending in ".sock", one with a port or a bad escape.
      {"db.sock,%2Ftmp%2Fdb,%2Ftmp%2Fdb.sock:1,%2Ftmp%2Fd%zb.sock",
       {.servers = {{"db.sock", "27017"},
                    {"%2Ftmp%2Fdb", "27017"},
                    {"%2Ftmp%2Fdb.sock", "1"},
                    {"%2Ftmp%2Fd%zb.sock", "27017"}}}},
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
    DBConnect db;
    db.database = c.database;
    db.databaseHost = c.host;
    EXPECT_EQ(databaseName(db), c.want);
  }
}

}  // namespace
}  // namespace integrity
