// The database driver's session: starting and stopping it, connecting with
// the URI built from the connection string's pieces, opening collections.
#pragma once

#include <bson/bson.h>

#include <string>

#include "config/config.hpp"
#include "store/handles.hpp"

namespace integrity {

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

// Connects with db.databaseHost and checks the server with a ping. On failure
// returns null and sets *error to the text to log ("no reachable servers"
// when no server answered). The caller owns the client.
ClientPtr connectDB(const DBConnect& db, std::string* error);

// The text to log for a driver error: "no reachable servers" when no usable
// server was found, else the driver's message.
std::string driverErrorText(const bson_error_t& error);

// The collection `name` in databaseName(db) on client. Free it before client.
CollectionPtr openCollection(mongoc_client_t* client, const DBConnect& db, const std::string& name);

}  // namespace integrity
