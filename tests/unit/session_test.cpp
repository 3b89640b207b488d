// SPDX-License-Identifier: Apache-2.0

#include "store/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture.hpp"
#include "driver.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::closedPort;

TEST(ConnectDB, FailsAtOnceOnWhatCannotBeUsed) {
  struct Case {
    std::string host;
    const char* error;
    std::vector<std::string> lines;  // logged before the error
  };
  const Case cases[] = {
      {"127.0.0.1:1?w=majority", "unsupported connection URL option: w=majority", {}},
      {"u:p@127.0.0.1:1?authMechanism=GSSAPI", "unsupported authentication mechanism: GSSAPI", {}},
      {"127.0.0.1:1?authMechanism=MONGODB-X509&tls=true",
       "authentication mechanism MONGODB-X509 needs tls=true and tlsCertificateKeyFile",
       {}},
      {"u@127.0.0.1:1?authMechanism=MONGODB-X509&tlsCAFile=/no/ca.pem",
       "tlsCAFile: open /no/ca.pem: no such file or directory",
       {}},
      {"127.0.0.1:1?tlsCertificateKeyFile=/no/key.pem",
       "tlsCertificateKeyFile: open /no/key.pem: no such file or directory",
       {}},
      {"127.0.0.1:1?tlsCAFile=/dev/null", "tlsCAFile: no certificate in /dev/null", {}},
      {"127.0.0.1:1?tlsCertificateKeyFile=%2Fno%2F%FF.pem",
       "TLS file name must be UTF-8 without NUL bytes: /no/\xFF.pem",
       {}},
      // The driver refuses a service name of fewer than three parts before
      // it would look the name up.
      {"mongodb+srv://example.net", "Invalid service name in URI", {}},
      // Addresses no server can have answer as if nobody was there, each
      // named as written.
      {"h:abc,h:0,h:65536,h:,a:b:1,[::1",
       "no reachable servers",
       {"h:abc: not a usable address", "h:0: not a usable address", "h:65536: not a usable address",
        "h:: not a usable address", "a:b:1: not a usable address", "[::1: not a usable address"}},
      // Socket paths the driver cannot use, and names that are no paths and
      // no DNS names: they would otherwise wait for a name lookup. A path's
      // bytes that a line cannot show are escaped.
      {"%2Ftmp%2Fa%3Ab.sock,%2Ftmp%2Fa%00b.sock,%2Ftmp%2F%FF.sock,%2Ftmp%2Fdb,%2Ftmp%2Fdb.sock:1",
       "no reachable servers",
       {"/tmp/a:b.sock: not a usable address", "/tmp/a\\x00b.sock: not a usable address",
        "/tmp/\\xff.sock: not a usable address", "%2Ftmp%2Fdb:27017: not a usable address",
        "%2Ftmp%2Fdb.sock:1: not a usable address"}},
      {"%2F" + std::string(104, 'a') + ".sock",  // longer than sun_path
       "no reachable servers",
       {"/" + std::string(104, 'a') + ".sock: not a usable address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DBConnect db;
    db.databaseHost = c.host;
    std::string error;
    testing::CapturedFd out(STDOUT_FILENO);
    testing::CapturedFd err(STDERR_FILENO);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectDB(db, kFirstServerWait, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The driver warns about the addresses it cannot parse; none of it may
    // reach our streams.
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.logMessages(), c.lines);
  }
}

TEST(ConnectDB, WaitsTenSecondsForARefusedPortAndSaysNoReachableServers) {
  const std::string port = std::to_string(closedPort());
  DBConnect db;
  db.databaseHost = "mongodb://u:pw@127.0.0.1:" + port + "/db";
  std::string error;
  testing::CapturedFd out(STDOUT_FILENO);
  testing::CapturedFd err(STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  ClientPtr client = connectDB(db, kFirstServerWait, &error);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(client);
  EXPECT_EQ(error, "no reachable servers");
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The driver's own messages about the failed attempts stay silent; ours
  // names the server, never the login.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.logMessages(),
            std::vector<std::string>{"127.0.0.1:" + port + ": connection refused"});
}

TEST(ConnectDB, AWaitAlreadySpentLooksOnceAndNamesEachServerAndWhyItFailed) {
  const std::string port = std::to_string(closedPort());
  const std::string refused = "127.0.0.1:" + port;
  testing::ScopedTempDir dir;
  const std::string socket = dir / "no.sock";
  struct Case {
    std::string host;
    std::vector<std::string> lines;
  };
  auto encoded = [](std::string path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  };
  const Case cases[] = {
      {refused, {refused + ": connection refused"}},
      {encoded(socket), {socket + ": no such file"}},
      {"nonexistent.invalid", {"nonexistent.invalid:27017: name not resolved"}},
      // In the connection string's order, whether the driver looks at them
      // together or one at a time.
      {"nonexistent.invalid:7," + refused + ",h:0",
       {"nonexistent.invalid:7: name not resolved", refused + ": connection refused",
        "h:0: not a usable address"}},
      {refused + "," + encoded(socket) + "/?connect=direct",
       {refused + ": connection refused", socket + ": no such file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DBConnect db;
    db.databaseHost = c.host;
    std::string error;
    testing::CapturedFd err(STDERR_FILENO);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectDB(db, std::chrono::milliseconds(0), &error));
    EXPECT_EQ(error, "no reachable servers");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(err.logMessages(), c.lines);
  }
}

}  // namespace
}  // namespace integrity
