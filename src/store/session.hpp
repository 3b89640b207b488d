// SPDX-License-Identifier: Apache-2.0

// The database driver's session: starting and stopping it, connecting with
// the URI built from the connection string's pieces, opening collections.
#pragma once

#include <bson/bson.h>

#include <chrono>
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

// How long to wait for a usable server: an operation's first connection waits
// kFirstServerWait; after a server has answered, every wait (a later
// connection, each command, a resend after a broken connection) may last
// kServerWait. Each network read or write may also take kServerWait.
inline constexpr std::chrono::milliseconds kFirstServerWait{10000};
inline constexpr std::chrono::milliseconds kServerWait{60000};
// A wait shorter than this gives a server no fair chance to answer.
inline constexpr std::chrono::milliseconds kShortestWait{1000};

// Connects with db.databaseHost, waiting up to `wait` for a server, and
// checks it with a ping. A wait under kShortestWait (what is left of an
// outage already waited out) looks once at the servers instead, giving them
// kFirstServerWait to answer. The client then waits up to kServerWait for a
// server whenever it needs one. Several servers, or one without
// connect=direct, are seeds of a deployment whose primary takes every read
// and write. With connect=direct only one listed server is used: the first
// that answers as a primary, else the first that answers; each listed server
// gets its share of the wait. On failure returns null and sets *error to the
// text to log ("no reachable servers" when no server answered: then it first
// logs a line for each server of the connection string, in its order, that
// says why it failed, e.g. "127.0.0.1:27017: connection refused"). The caller
// owns the client.
ClientPtr connectDB(const DBConnect& db, std::chrono::milliseconds wait, std::string* error);

// Another client to what client talks to, with the same settings and a
// connection of its own, for sending on another thread beside it. It
// connects at its first command, waiting up to kServerWait for a server.
// Null when the driver refuses.
ClientPtr anotherClient(const mongoc_client_t* client);

// connectDB with an operation's first wait; on failure logs the error as a
// failure of the run and returns null.
ClientPtr connectOrLog(const DBConnect& db);

// Whether client talks to one server alone (connect=direct), rather than to
// whichever server is the primary of the deployment.
bool connectsDirectly(const mongoc_client_t* client);

// Whether error means that the connection broke or that no server answered.
bool serverLost(const bson_error_t& error);

// Lets client be destroyed after its server was lost without first ending
// its server sessions and open cursors there: each of those steps would wait
// up to kServerWait for a server again. The server ends them itself in time.
// Call before the client's cursors are destroyed.
void abandonServer(mongoc_client_t* client);

// Logs the error a cursor of client ended on, if any, as a failure of the
// run, and abandons client's server if the error says it is lost.
void checkCursor(mongoc_cursor_t* cursor, mongoc_client_t* client);

// The text to log for a driver error: "no reachable servers" when no usable
// server was found, else the driver's message.
std::string driverErrorText(const bson_error_t& error);

// The collection `name` in databaseName(db) on client. Free it before client.
CollectionPtr openCollection(mongoc_client_t* client, const DBConnect& db, const std::string& name);

}  // namespace integrity
