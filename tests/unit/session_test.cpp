#include "store/session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "capture.hpp"

namespace integrity {
namespace {

class DriverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { startDriver(); }
  void TearDown() override { stopDriver(); }
};
const auto* const driverEnvironment = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

TEST(ConnectDB, FailsAtOnceOnWhatCannotBeUsed) {
  struct Case {
    std::string host;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:1?ssl=true", "unsupported connection URL option: ssl=true"},
      {"u:p@127.0.0.1:1?authMechanism=GSSAPI", "unsupported authentication mechanism: GSSAPI"},
      {"u:p@127.0.0.1:1?authMechanism=SCRAM-SHA-256",
       "unsupported authentication mechanism: SCRAM-SHA-256"},
      // Addresses no server can have answer as if nobody was there.
      {"h:abc,h:0,h:65536,h:,a:b:1,[::1", "no reachable servers"},
      // Socket paths the driver cannot use, and names that are no paths and
      // no DNS names: they would otherwise wait for a name lookup.
      {"%2Ftmp%2Fa%3Ab.sock,%2Ftmp%2Fa%00b.sock,%2Ftmp%2F%FF.sock,%2Ftmp%2Fdb,%2Ftmp%2Fdb.sock:1",
       "no reachable servers"},
      {"%2F" + std::string(104, 'a') + ".sock", "no reachable servers"},  // longer than sun_path
  };
  testing::CapturedFd out(STDOUT_FILENO);
  testing::CapturedFd err(STDERR_FILENO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DBConnect db;
    db.databaseHost = c.host;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectDB(db, kFirstServerWait, &error));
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
  DBConnect db;
  db.databaseHost = "mongodb://u:pw@127.0.0.1:" + std::to_string(closedPort()) + "/db";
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
  // The driver's own messages about the failed attempts stay silent.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace integrity
