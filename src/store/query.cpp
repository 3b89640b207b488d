// SPDX-License-Identifier: Apache-2.0

#include "store/query.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Logs the error a cursor ended on, if any; returns whether it ended well.
bool cursorDone(mongoc_cursor_t* cursor, mongoc_client_t* client) {
  bson_error_t error;
  const bool failed = mongoc_cursor_error(cursor, &error);
  checkCursor(cursor, client);
  return !failed;
}

// Runs a delete_one or delete_many with filter {key: id}; logs a failure.
template <typename Delete>
bool deleteById(mongoc_client_t* client, const DBConnect& db, const std::string& collectionName,
                const char* key, const bson_oid_t& id, Delete remove, std::int64_t* deleted) {
  CollectionPtr collection = openCollection(client, db, collectionName);
  BsonPtr filter(BCON_NEW(key, BCON_OID(&id)), bson_destroy);
  bson_t reply;
  bson_error_t error;
  const bool ok = remove(collection.get(), filter.get(), nullptr, &reply, &error);
  BsonPtr replyOwner(&reply, bson_destroy);
  if (!ok) {
    logFailure("delete " + collectionName + ": " + driverErrorText(error));
    if (serverLost(error)) abandonServer(client);
    return false;
  }
  bson_iter_t iter;
  *deleted = bson_iter_init_find(&iter, &reply, "deletedCount") ? bson_iter_as_int64(&iter) : 0;
  return true;
}

// The bytes of a string, or of binary of subtype 0 or 2, at the iterator;
// false for any other type.
bool bytesAt(const bson_iter_t* iter, std::string* out) {
  std::uint32_t length = 0;
  if (BSON_ITER_HOLDS_UTF8(iter)) {
    const char* text = bson_iter_utf8(iter, &length);
    out->assign(text, length);
    return true;
  }
  if (BSON_ITER_HOLDS_BINARY(iter)) {
    bson_subtype_t subtype;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(iter, &subtype, &length, &data);
    if (subtype != BSON_SUBTYPE_BINARY && subtype != BSON_SUBTYPE_BINARY_DEPRECATED) return false;
    out->assign(reinterpret_cast<const char*>(data), length);
    return true;
  }
  return false;
}

// Appends an entry for each document of cursor whose pathKey holds a string:
// that path, the string at "hash" (file hashes only) and the bytes at
// kAttributesKey. One pass over each document's keys.
void readEntries(mongoc_cursor_t* cursor, std::string_view pathKey, TreeEntries* out) {
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    TreeEntry entry;
    bool hasPath = false;
    bson_iter_t iter;
    if (!bson_iter_init(&iter, document)) continue;
    while (bson_iter_next(&iter)) {
      const std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
      if (key == pathKey) {
        hasPath = BSON_ITER_HOLDS_UTF8(&iter) && bytesAt(&iter, &entry.path);
      } else if (key == "hash") {
        if (!bytesAt(&iter, &entry.hash)) entry.hash.clear();
      } else if (key == kAttributesKey) {
        if (!bytesAt(&iter, &entry.attributes)) entry.attributes.clear();
      }
    }
    if (hasPath) out->push_back(std::move(entry));
  }
}

// The distinct ObjectId values of reportID in collection name.
bool readReportIDsOf(mongoc_client_t* client, const DBConnect& db, const std::string& name,
                     std::vector<std::string>* ids) {
  CollectionPtr collection = openCollection(client, db, name);
  // An aggregation returns a cursor, so the answer has no size limit, unlike
  // the distinct command's one document.
  BsonPtr pipeline(
      BCON_NEW("pipeline", "[", "{", "$group", "{", "_id", BCON_UTF8("$reportID"), "}", "}", "]"),
      bson_destroy);
  CursorPtr cursor(mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, pipeline.get(),
                                               nullptr, nullptr),
                   mongoc_cursor_destroy);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, document, "_id") && BSON_ITER_HOLDS_OID(&iter)) {
      ids->emplace_back(reinterpret_cast<const char*>(bson_iter_oid(&iter)->bytes),
                        sizeof(bson_oid_t));
    }
  }
  return cursorDone(cursor.get(), client);
}

// How many documents of collection name have reportID id; a failure is
// logged as "count LABEL: ...".
bool countOf(mongoc_client_t* client, const DBConnect& db, const std::string& name,
             const char* label, const bson_oid_t& id, std::int64_t* count) {
  CollectionPtr collection = openCollection(client, db, name);
  BsonPtr filter(BCON_NEW("reportID", BCON_OID(&id)), bson_destroy);
  bson_error_t error;
  *count = mongoc_collection_count_documents(collection.get(), filter.get(), nullptr, nullptr,
                                             nullptr, &error);
  if (*count >= 0) return true;
  logFailure(std::string("count ") + label + ": " + driverErrorText(error));
  if (serverLost(error)) abandonServer(client);
  return false;
}

}  // namespace

bson_oid_t oidOf(const std::string& id) {
  bson_oid_t oid{};
  std::memcpy(oid.bytes, id.data(), std::min(id.size(), sizeof oid.bytes));
  return oid;
}

CursorPtr findFileDigests(mongoc_collection_t* collection, const bson_oid_t& id) {
  BsonPtr filter(BCON_NEW("reportID", BCON_OID(&id)), bson_destroy);
  return CursorPtr(mongoc_collection_find_with_opts(collection, filter.get(), nullptr, nullptr),
                   mongoc_cursor_destroy);
}

bool nextFileDigest(mongoc_cursor_t* cursor, FileHash* record) {
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, document, "filePath") && BSON_ITER_HOLDS_UTF8(&iter)) {
      *record = readFileHash(document);
      return true;
    }
  }
  return false;
}

bool readFileDigests(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                     FileDigests* out) {
  CollectionPtr collection = openCollection(client, db, db.fileHashCollection);
  CursorPtr cursor = findFileDigests(collection.get(), id);
  FileHash record;
  while (nextFileDigest(cursor.get(), &record)) {
    out->emplace_back(std::move(record.FilePath), std::move(record.Hash));
  }
  return cursorDone(cursor.get(), client);
}

bool readReportEntries(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                       TreeEntries* out) {
  {
    CollectionPtr collection = openCollection(client, db, db.fileHashCollection);
    CursorPtr cursor = findFileDigests(collection.get(), id);
    readEntries(cursor.get(), "filePath", out);
    if (!cursorDone(cursor.get(), client)) return false;
  }
  CollectionPtr collection = openCollection(client, db, kCheckEntryCollection);
  CursorPtr cursor = findFileDigests(collection.get(), id);
  readEntries(cursor.get(), "path", out);
  return cursorDone(cursor.get(), client);
}

bool findReports(mongoc_client_t* client, const DBConnect& db, const bson_t* filter,
                 std::int64_t limit, std::vector<Report>* out, std::vector<bson_type_t>* idTypes) {
  CollectionPtr collection = openCollection(client, db, db.reportCollection);
  BsonPtr opts(BCON_NEW("sort", "{", "date", BCON_INT32(-1), "_id", BCON_INT32(-1), "}", "limit",
                        BCON_INT64(std::max<std::int64_t>(limit, 0))),
               bson_destroy);
  CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), filter, opts.get(), nullptr),
                   mongoc_cursor_destroy);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    out->push_back(readReport(document));
    if (idTypes != nullptr) {
      bson_iter_t iter;
      idTypes->push_back(bson_iter_init_find(&iter, document, "_id") ? bson_iter_type(&iter)
                                                                     : BSON_TYPE_EOD);
    }
  }
  return cursorDone(cursor.get(), client);
}

bool readFileHashReportIDs(mongoc_client_t* client, const DBConnect& db,
                           std::vector<std::string>* ids) {
  return readReportIDsOf(client, db, db.fileHashCollection, ids);
}

bool readCheckEntryReportIDs(mongoc_client_t* client, const DBConnect& db,
                             std::vector<std::string>* ids) {
  return readReportIDsOf(client, db, kCheckEntryCollection, ids);
}

bool countFileHashes(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                     std::int64_t* count) {
  return countOf(client, db, db.fileHashCollection, "fileHash", id, count);
}

bool countCheckEntries(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                       std::int64_t* count) {
  return countOf(client, db, kCheckEntryCollection, kCheckEntryCollection, id, count);
}

bool deleteReport(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                  std::int64_t* deleted) {
  return deleteById(client, db, db.reportCollection, "_id", id, mongoc_collection_delete_one,
                    deleted);
}

bool deleteFileHashes(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                      std::int64_t* deleted) {
  return deleteById(client, db, db.fileHashCollection, "reportID", id,
                    mongoc_collection_delete_many, deleted);
}

bool deleteCheckEntries(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                        std::int64_t* deleted) {
  return deleteById(client, db, kCheckEntryCollection, "reportID", id,
                    mongoc_collection_delete_many, deleted);
}

}  // namespace integrity
