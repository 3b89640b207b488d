// Reaching the database: reading the `databaseHost` connection string,
// connecting, choosing the database and collection, report identifiers.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "store/handles.hpp"

namespace integrity {

struct ServerAddress {
  std::string host;  // as written, brackets of an IPv6 address kept; empty = local machine
  std::string port;  // as written after the host's ":", "27017" when none is written

  bool operator==(const ServerAddress&) const = default;
};

// The pieces of a connection string. `user` is empty when the string holds no
// credentials; `user` and `password` are percent-decoded, nothing else is.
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

  bool operator==(const ConnectionString&) const = default;
};

// Takes text apart as a connection string. On a malformed string returns
// nothing and sets *error to the message for the user.
std::optional<ConnectionString> parseConnectionString(std::string_view text, std::string* error);

// The driver sets itself up when the program is loaded and keeps statistics
// counters in a shared-memory file named after the process id, removed only by
// its own clean-up at exit. Removes that file at once (the mapping stays), so
// no run, however it ends, leaves one behind for a later process with the same
// id, which would make the driver print a warning of its own. Call first.
void forgetDriverCounterFile();

// Makes the driver silent on both streams and initialises it. Call once at
// start, before any other driver call; stopDriver once at the end.
void startDriver();
void stopDriver();

// Connects with d.databaseHost and checks the server with a ping. On failure
// returns null and sets *error to the text to log ("no reachable servers"
// when no server answered). The caller owns the client.
ClientPtr connectDB(const DBConnect& d, std::string* error);

// The text to log for a driver error: "no reachable servers" when no usable
// server was found, else the driver's message.
std::string driverErrorText(const bson_error_t& error);

// d.database, or when that is empty the database the connection string
// names, or "test".
std::string databaseName(const DBConnect& d);

// The collection `name` in databaseName(d) on client. Free it before client.
CollectionPtr openCollection(mongoc_client_t* client, const DBConnect& d, const std::string& name);

// The identifier written as exactly 24 hexadecimal digits of either case.
// Otherwise returns nothing and sets *error to the message to log.
std::optional<bson_oid_t> parseReportID(std::string_view text, std::string* error);

}  // namespace integrity
