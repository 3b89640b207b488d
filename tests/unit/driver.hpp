// SPDX-License-Identifier: Apache-2.0

// What the tests that use the database driver share: the driver started once
// for the whole test program, and a loopback port where no server listens.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "store/session.hpp"

namespace integrity::testing {

class DriverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { startDriver(); }
  void TearDown() override { stopDriver(); }
};
// One registration for the whole program, whichever tests include this.
inline ::testing::Environment* const driverEnvironment =
    ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

// A port that nothing listens on: bound once by the kernel's choice, then
// released.
inline int closedPort() {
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

}  // namespace integrity::testing
