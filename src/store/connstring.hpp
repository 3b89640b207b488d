// SPDX-License-Identifier: Apache-2.0

// Reading the `databaseHost` connection string into its pieces, and the
// database it names. Needs nothing from the database driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace integrity {

// A server: a host name or address and a port, or the path of a Unix socket.
// A server written as a percent-encoded absolute path ending in ".sock"
// (%2Fvar%2Frun%2Fdb.sock) is a socket: `host` holds the decoded path, which
// starts with "/", and `port` is empty.
struct ServerAddress {
  std::string host;  // as written, brackets of an IPv6 address kept; empty = local machine
  std::string port;  // as written after the host's ":", "27017" when none is written

  bool operator==(const ServerAddress&) const = default;
};

// The pieces of a connection string. `user` is empty when the string holds no
// credentials; `user`, `password`, socket paths and the three TLS texts are
// percent-decoded, nothing else is.
struct ConnectionString {
  std::string user;
  std::string password;
  std::string database;  // named after the first "/", empty when none is
  std::vector<ServerAddress> servers;
  std::string authSource;
  std::string authMechanism;
  std::string replicaSet;
  std::int64_t maxPoolSize = 4096;
  bool direct = false;  // connect=direct
  // mongodb+srv://: the one server is a name whose DNS SRV record lists the
  // servers, and whose TXT record may add authSource and replicaSet.
  bool srv = false;
  // tls=true (or ssl=true); also on without tls=false when the string starts
  // with mongodb+srv:// or sets any tls... option. The server's certificate
  // and name are checked against tlsCAFile, else the system's trust store.
  bool tls = false;
  std::string tlsCAFile;
  std::string tlsCertificateKeyFile;  // the client's certificate and key, one PEM file
  std::string tlsCertificateKeyFilePassword;
  bool tlsAllowInvalidHostnames = false;
  bool tlsInsecure = false;  // also accepts a certificate that does not verify

  bool operator==(const ConnectionString&) const = default;
};

// Takes text apart as a connection string. On a malformed string returns
// nothing and sets *error to the message for the user.
std::optional<ConnectionString> parseConnectionString(std::string_view text, std::string* error);

// text with each password that parseConnectionString finds there (after the
// user name, and the value of every option whose name holds "password" in any
// case) written as "***". Nothing when text does not parse: then no one can
// say where a password ends, and none of it may be shown.
std::optional<std::string> maskPasswords(std::string_view text);

// db.database, or when that is empty the database the connection string
// names, or "test".
std::string databaseName(const DBConnect& db);

}  // namespace integrity
