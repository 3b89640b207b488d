// SPDX-License-Identifier: Apache-2.0

#include "store/connstring.hpp"

#include <gtest/gtest.h>

#include <optional>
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
         " direct=" + (parts.direct ? "1" : "0") + " srv=" + (parts.srv ? "1" : "0") +
         " tls=" + (parts.tls ? "1" : "0") + " tlsCAFile=" + parts.tlsCAFile +
         " tlsCertificateKeyFile=" + parts.tlsCertificateKeyFile +
         " tlsCertificateKeyFilePassword=" + parts.tlsCertificateKeyFilePassword +
         " tlsAllowInvalidHostnames=" + (parts.tlsAllowInvalidHostnames ? "1" : "0") +
         " tlsInsecure=" + (parts.tlsInsecure ? "1" : "0");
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
      // Credentials end at the first '@' and split at their first ':'; the
      // other characters that should be escaped there are taken as they are.
      {"bob:s3:cr/#[]&;=,x@h",
       {.user = "bob", .password = "s3:cr/#[]&;=,x", .servers = {{"h", "27017"}}}},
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
      // TLS: on when asked, or when another tls... option is given and
      // tls=false is not. File names and the key's password are
      // percent-decoded, with "+" as itself.
      {"h?tls=true&ssl=true", {.servers = {{"h", "27017"}}, .tls = true}},
      {"h?ssl=true", {.servers = {{"h", "27017"}}, .tls = true}},
      {"h?tls=true&tls=false", {.servers = {{"h", "27017"}}}},
      {"h?tlsCAFile=%2Fetc%2Fca+1.pem&tlsCertificateKeyFile=/k.pem;"
       "tlsCertificateKeyFilePassword=a%26b%3Bc%25+",
       {.servers = {{"h", "27017"}},
        .tls = true,
        .tlsCAFile = "/etc/ca+1.pem",
        .tlsCertificateKeyFile = "/k.pem",
        .tlsCertificateKeyFilePassword = "a&b;c%+"}},
      {"h?tls=false&tlsCAFile=/ca.pem", {.servers = {{"h", "27017"}}, .tlsCAFile = "/ca.pem"}},
      {"h?tlsAllowInvalidHostnames=false", {.servers = {{"h", "27017"}}, .tls = true}},
      {"h?tlsAllowInvalidHostnames=true",
       {.servers = {{"h", "27017"}}, .tls = true, .tlsAllowInvalidHostnames = true}},
      {"h?tlsInsecure=true", {.servers = {{"h", "27017"}}, .tls = true, .tlsInsecure = true}},
      // mongodb+srv:// names one service and turns TLS on unless told not to.
      {"mongodb+srv://u:p@cluster0.example.net/db?replicaSet=rs",
       {.user = "u",
        .password = "p",
        .database = "db",
        .servers = {{"cluster0.example.net", "27017"}},
        .replicaSet = "rs",
        .srv = true,
        .tls = true}},
      {"mongodb+srv://cluster0.example.net/?ssl=false",
       {.servers = {{"cluster0.example.net", "27017"}}, .srv = true}},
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
  constexpr const char* kQuestionMark =
      "the user information of the connection string holds an unescaped \"?\": write ? / # [ ] "
      "@ in a user name or password as %3F %2F %23 %5B %5D %40";
  constexpr const char* kAtSign =
      "a server name in the connection string holds \"@\": write an @ in a user name or "
      "password as %40";
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"h?w=majority", "unsupported connection URL option: w=majority"},
      {"h?tlsAllowInvalidCertificates=true",
       "unsupported connection URL option: tlsAllowInvalidCertificates=true"},
      {"h?tls=yes", "bad value for tls: yes"},
      {"h?ssl=1", "bad value for ssl: 1"},
      {"h?tlsInsecure=TRUE", "bad value for tlsInsecure: TRUE"},
      {"h?tls=true&ssl=false", "connection URL options tls and ssl disagree"},
      {"h?tlsInsecure=false&tlsAllowInvalidHostnames=true",
       "connection URL options tlsInsecure and tlsAllowInvalidHostnames cannot both be given"},
      {"h?tlsCAFile=%zz", "cannot unescape tlsCAFile in URL"},
      {"h?tlsCertificateKeyFilePassword=s%4",
       "cannot unescape tlsCertificateKeyFilePassword in URL"},
      {"mongodb+srv://a.example.net,b.example.net",
       "mongodb+srv:// takes one host name without a port"},
      {"mongodb+srv://a.example.net:27017", "mongodb+srv:// takes one host name without a port"},
      {"mongodb+srv://[::1]", "mongodb+srv:// takes one host name without a port"},
      {"mongodb+srv:///db", "mongodb+srv:// takes one host name without a port"},
      {"mongodb+srv://%2Ftmp%2Fdb.sock", "mongodb+srv:// takes one host name without a port"},
      {"mongodb+srv://a.example.net/?connect=direct",
       "connect=direct cannot be used with mongodb+srv://"},
      // A password among the options, in any case, may have been cut into
      // pieces by an unescaped "&" or ";": no piece is shown.
      {"h?tlsCertificateKeyFilePassword=se&cret",
       "connection option must be key=value (not shown: the options hold a password)"},
      {"h?tlsCertificateKeyFilePassword=se;c=ret",
       "unsupported connection URL option (not shown: the options hold a password)"},
      {"h?tlscertificatekeyfilepassword=secret",
       "unsupported connection URL option (not shown: the options hold a password)"},
      {"h?tlsCertificateKeyFilePassword=s&maxPoolSize=ecret",
       "bad value for maxPoolSize (not shown: the options hold a password)"},
      {"h?authsource=x", "unsupported connection URL option: authsource=x"},
      {"h?connect=single", "unsupported connection URL option: connect=single"},
      {"h?w", "connection option must be key=value: w"},
      {"h?w=", "connection option must be key=value: w="},
      {"h?=1", "connection option must be key=value: =1"},
      {"h?maxPoolSize=ten", "bad value for maxPoolSize: ten"},
      {"h?maxPoolSize=1.5", "bad value for maxPoolSize: 1.5"},
      {"h?maxPoolSize=+-1", "bad value for maxPoolSize: +-1"},
      {"h?maxPoolSize=99999999999999999999", "bad value for maxPoolSize: 99999999999999999999"},
      // A '?' or '@' left unescaped in a password: nothing around it is shown.
      {"u:p?w=1SECRET@h", kQuestionMark},
      {"u:pa?ssSECRET@127.0.0.1:1/", kQuestionMark},
      {"u:a?b=cSECRET@h", kQuestionMark},
      {"u:p@SE?CRET@h", kQuestionMark},
      {"u:p@SECRET@h?w=1", kAtSign},
      {"h?x@y=1/2", kQuestionMark},
      {"bob:s3:cr@tSECRET@h", kAtSign},
      {"u:p@SECRET@h1,h2/db", kAtSign},
      {"mongodb+srv://u:p@SECRET@h", kAtSign},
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

TEST(MaskPasswords, HidesEveryPasswordTheParserFindsAndKeepsTheRestAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"mongodb://alice:Hush@db1,db2:27018/reports?authSource=admin",
       "mongodb://alice:***@db1,db2:27018/reports?authSource=admin"},
      {"mongodb+srv://alice:Hush@cluster.example.org",
       "mongodb+srv://alice:***@cluster.example.org"},
      {"alice@db", "alice@db"},              // a user without a password
      {"alice:@db", "alice:@db"},            // an empty one hides nothing
      {"alice:a:b%40c@db", "alice:***@db"},  // the first ":" ends the user name
      {"alice:p/w@db/x", "alice:***@db/x"},  // a "/" in the password stays in it
      {"db/?tls=true&tlsCertificateKeyFile=/"
       "k.pem&tlsCertificateKeyFilePassword=Hush;tlsInsecure=true",
       "db/?tls=true&tlsCertificateKeyFile=/"
       "k.pem&tlsCertificateKeyFilePassword=***;tlsInsecure=true"},
      {"db/?tlsCertificateKeyFilePassword=Hush&&tls=true",
       "db/?tlsCertificateKeyFilePassword=***&&tls=true"},
      // Strings that do not parse show nothing: where the password ends is unknown.
      {"alice:Hu?sh@db", std::nullopt},
      {"alice:Hu@sh@db", std::nullopt},
      {"db/?tlsCertificateKeyFilePassword=Hu&sh", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maskPasswords(c.text), c.want);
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
