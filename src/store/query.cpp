#include "store/query.hpp"

#include <algorithm>
#include <cstring>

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
  CollectionPtr collection = openCollection(client, db, db.fileHashCollection);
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

bool countFileHashes(mongoc_client_t* client, const DBConnect& db, const bson_oid_t& id,
                     std::int64_t* count) {
  CollectionPtr collection = openCollection(client, db, db.fileHashCollection);
  BsonPtr filter(BCON_NEW("reportID", BCON_OID(&id)), bson_destroy);
  bson_error_t error;
  *count = mongoc_collection_count_documents(collection.get(), filter.get(), nullptr, nullptr,
                                             nullptr, &error);
  if (*count >= 0) return true;
  logFailure("count fileHash: " + driverErrorText(error));
  if (serverLost(error)) abandonServer(client);
  return false;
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

}  // namespace integrity
