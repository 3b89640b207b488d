// SPDX-License-Identifier: Apache-2.0

// Whether the database lets korvanectl store a check, found out before the
// tree is scanned rather than after.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "config/config.hpp"

namespace integrity {

// The rights a check's store needs that the privileges in a connectionStatus
// reply (with showPrivileges) do not grant, each as "ACTION on COLLECTION",
// in a fixed order; nothing when the reply lists no privileges at all (a
// server that keeps none, or no login).
std::vector<std::string> missingRights(const bson_t* reply, const DBConnect& db);

// One round trip as the configured login that stores nothing: the login's
// privileges where the server reports them, else a find of one report. On a
// refused login or missing rights logs a failure naming them and returns
// false.
bool checkStoreRights(mongoc_client_t* client, const DBConnect& db);

}  // namespace integrity
