// SPDX-License-Identifier: Apache-2.0

#include "ctl/access.hpp"

#include <string_view>

#include "console.hpp"
#include "ctl/baseline.hpp"
#include "store/connstring.hpp"
#include "store/handles.hpp"
#include "store/records.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// One action that the login needs on one collection. The action points at a string literal, so it
// needs no owner.
struct Right {
  const char* action;
  std::string collection;
};

// What a check and init write: the report and its documents, the check's
// record, and the baseline and its sequence number.
std::vector<Right> rightsNeeded(const DBConnect& db) {
  // The order here is the order in which missing rights are reported. Check records and baselines
  // need both insert and update because setFields writes them as upserts, for which the server
  // asks both rights.
  return {{"insert", db.reportCollection},    {"insert", db.fileHashCollection},
          {"insert", kCheckEntryCollection},  {"insert", kCheckRecordCollection},
          {"update", kCheckRecordCollection}, {"find", kBaselineCollection},
          {"insert", kBaselineCollection},    {"update", kBaselineCollection},
          {"find", kSequenceCollection},      {"update", kSequenceCollection}};
}

// Whether the privilege document at privilege grants action on collection
// of database: a resource names a database and collection, "" for any, or
// anyResource.
bool grants(const bson_t* privilege, const std::string& database, const std::string& collection,
            std::string_view action) {
  // Works in two steps, the resource and then the actions, and both have to match within this one
  // privilege: the action on another collection does not count.
  bson_iter_t iter;
  bool resourceMatches = false;
  if (bson_iter_init_find(&iter, privilege, "resource") && BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    bson_iter_t resource;
    bson_iter_recurse(&iter, &resource);
    std::string_view db;
    std::string_view coll;
    // These flags tell a field that is absent from one that is "". Both leave an empty view, but
    // "" means any database or collection, while a resource such as {cluster: true} names neither
    // and must not match.
    bool haveDb = false;
    bool haveColl = false;
    bool any = false;
    while (bson_iter_next(&resource)) {
      std::string_view key = bson_iter_key(&resource);
      if (key == "anyResource" && bson_iter_as_bool(&resource)) any = true;
      if (BSON_ITER_HOLDS_UTF8(&resource)) {
        uint32_t length = 0;
        const char* text = bson_iter_utf8(&resource, &length);
        if (key == "db") {
          // The views point into the server's reply without a copy, which is enough because they
          // are used only within this call.
          db = {text, length};
          haveDb = true;
        } else if (key == "collection") {
          coll = {text, length};
          haveColl = true;
        }
      }
    }
    // With db "" and collection "" each collection matches; with db "store" and collection "" each
    // one of that database does. A name that is not empty has to be equal, since there are no
    // patterns.
    resourceMatches = any || (haveDb && haveColl && (db.empty() || db == database) &&
                              (coll.empty() || coll == collection));
  }
  if (!resourceMatches) return false;
  // A privilege without a list of actions grants nothing.
  if (!bson_iter_init_find(&iter, privilege, "actions") || !BSON_ITER_HOLDS_ARRAY(&iter)) {
    return false;
  }
  bson_iter_t actions;
  bson_iter_recurse(&iter, &actions);
  while (bson_iter_next(&actions)) {
    if (!BSON_ITER_HOLDS_UTF8(&actions)) continue;
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&actions, &length);
    // Compared by length and content, so the match is exact.
    if (std::string_view(text, length) == action) return true;
  }
  return false;
}

}  // namespace

// Walks the reply of connectionStatus and returns an empty list in two cases: every right is
// granted, or the reply says nothing about rights. A caller cannot tell these apart from the
// result.
std::vector<std::string> missingRights(const bson_t* reply, const DBConnect& db) {
  std::vector<std::string> missing;
  bson_iter_t iter;
  bson_iter_t users;
  bson_iter_t privileges;
  // Without a login the server lists no privileges even where everyone may
  // write; only a login's list says anything.
  if (!bson_iter_init(&iter, reply) ||
      !bson_iter_find_descendant(&iter, "authInfo.authenticatedUsers", &users) ||
      !BSON_ITER_HOLDS_ARRAY(&users)) {
    return missing;
  }
  bson_iter_t user;
  bson_iter_recurse(&users, &user);
  // An empty list of users means that nobody is logged in, so the empty privileges beside it are
  // no evidence of a missing right.
  if (!bson_iter_next(&user)) return missing;
  // The iterator was moved by the search for the users, so it starts again from the top of the
  // reply.
  if (!bson_iter_init(&iter, reply) ||
      !bson_iter_find_descendant(&iter, "authInfo.authenticatedUserPrivileges", &privileges) ||
      !BSON_ITER_HOLDS_ARRAY(&privileges)) {
    return missing;
  }
  const std::string database = databaseName(db);
  for (const Right& right : rightsNeeded(db)) {
    bson_iter_t each;
    // Each right walks the privileges from the start, because different roles may grant different
    // rights. Recursing leaves the outer iterator where it is, so this can be repeated.
    bson_iter_recurse(&privileges, &each);
    bool granted = false;
    while (!granted && bson_iter_next(&each)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&each)) continue;
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&each, &length, &data);
      bson_t privilege;
      // privilege is only a view of bytes in the reply and needs no destroy. Data that is not a
      // valid document is passed over and grants nothing.
      if (bson_init_static(&privilege, data, length)) {
        granted = grants(&privilege, database, right.collection, right.action);
      }
    }
    if (!granted) missing.push_back(std::string(right.action) + " on " + right.collection);
  }
  return missing;
}

bool checkStoreRights(mongoc_client_t* client, const DBConnect& db) {
  // Without showPrivileges the reply would name the users and roles but not the privileges that
  // missingRights reads.
  BsonPtr command(BCON_NEW("connectionStatus", BCON_INT32(1), "showPrivileges", BCON_BOOL(true)),
                  bson_destroy);
  bson_t reply;
  bson_error_t error;
  const std::string database = databaseName(db);
  // A server without the command, or that lists no privileges, is asked
  // for one report instead below.
  bool answered = mongoc_client_command_simple(client, database.c_str(), command.get(), nullptr,
                                               &reply, &error);
  // The driver initializes the reply even when the command fails, so it is owned, and freed, on
  // each way out.
  BsonPtr replyOwner(&reply, bson_destroy);
  if (answered) {
    std::vector<std::string> missing = missingRights(&reply, db);
    if (!missing.empty()) {
      std::string list;
      for (const std::string& right : missing) list += (list.empty() ? "" : ", ") + right;
      logFailure("the database login may not store a check in " + database + ": it lacks " + list);
      return false;
    }
  } else if (serverLost(error)) {
    // With the server lost the find below could not succeed either, so this ends at once. Another
    // error, such as an unknown command, leaves the answer to the find.
    logFailure(driverErrorText(error));
    return false;
  }
  // Reached when no right was found missing and also when the command was refused. The find then
  // shows whether this login can read the reports at all.
  CollectionPtr reports = openCollection(client, db, db.reportCollection);
  BsonPtr filter(bson_new(), bson_destroy);
  // One document and only its _id keep the read small, whatever the size of a report.
  BsonPtr opts(BCON_NEW("limit", BCON_INT64(1), "projection", "{", "_id", BCON_INT32(1), "}"),
               bson_destroy);
  CursorPtr cursor(
      mongoc_collection_find_with_opts(reports.get(), filter.get(), opts.get(), nullptr),
      mongoc_cursor_destroy);
  // The driver sends the query on the first call of mongoc_cursor_next, so the loop has to run for
  // an error to appear. The document itself is not used, and an empty collection passes.
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
  }
  // The loop ends in the same way at the end of the data and on an error; only this call tells
  // which it was.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    logFailure("find " + db.reportCollection + ": " + driverErrorText(error));
    if (serverLost(error)) abandonServer(client);
    return false;
  }
  return true;
}

}  // namespace integrity
