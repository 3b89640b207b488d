#include <mongoc/mongoc.h>

#include <string>
#include <unordered_map>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/records.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

// Only the two fields the comparison looks at travel from the server.
BsonPtr pathAndHash() {
  return BsonPtr(BCON_NEW("projection", "{", "filePath", BCON_INT32(1), "hash", BCON_INT32(1), "}"),
                 bson_destroy);
}

CursorPtr findReport(mongoc_collection_t* collection, const bson_oid_t& reportID) {
  BsonPtr filter(BCON_NEW("reportID", BCON_OID(&reportID)), bson_destroy);
  BsonPtr opts = pathAndHash();
  return CursorPtr(mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr),
                   mongoc_cursor_destroy);
}

// Path -> digest text of the newer report. A path that several documents
// hold keeps the hash of the first one the server returns. Only string
// paths are keys: a per-path query by string would match no other type.
std::unordered_map<std::string, std::string> readNewer(mongoc_client_t* client,
                                                       mongoc_collection_t* collection,
                                                       const bson_oid_t& reportID) {
  std::unordered_map<std::string, std::string> hashes;
  CursorPtr cursor = findReport(collection, reportID);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, document, "filePath") || !BSON_ITER_HOLDS_UTF8(&iter)) {
      continue;
    }
    FileHash record = readFileHash(document);
    hashes.try_emplace(std::move(record.FilePath), std::move(record.Hash));
  }
  checkCursor(cursor.get(), client);
  return hashes;
}

void printFinding(const FileHash& older,
                  const std::unordered_map<std::string, std::string>& newer) {
  auto found = newer.find(older.FilePath);
  if (found == newer.end()) {
    printOut("\n\nERROR - missing file: " + older.FilePath + "\n\n");
  } else if (found->second != older.Hash) {
    printOut("\n\nERROR - hashes don't match: " + older.FilePath + "\n" + older.Hash + "\n" +
             found->second + "\n\n");
  }
}

}  // namespace

// Two finds instead of one per file: the older report is streamed in the
// server's order and each of its files is looked up in the newer report,
// which is read once into memory. Memory grows with the newer report only.
void compareReports(const std::string& olderID, const std::string& newerID, const DBConnect& db) {
  std::string error;
  std::optional<bson_oid_t> olderOid = parseReportID(olderID, &error);
  if (!olderOid) return logFailure(error);
  ClientPtr olderClient = connectDB(db, kFirstServerWait, &error);
  if (!olderClient) return logFailure(error);
  CollectionPtr olderCollection = openCollection(olderClient.get(), db, db.fileHashCollection);
  CursorPtr older = findReport(olderCollection.get(), *olderOid);
  const bson_t* document = nullptr;
  if (!mongoc_cursor_next(older.get(), &document)) {
    // No file hashes in the older report: nothing to compare, and the newer
    // identifier is not even looked at.
    return checkCursor(older.get(), olderClient.get());
  }
  // `document` stays valid until the older cursor is advanced again.

  std::optional<bson_oid_t> newerOid = parseReportID(newerID, &error);
  if (!newerOid) return logFailure(error);
  ClientPtr newerClient = connectDB(db, kServerWait, &error);
  if (!newerClient) {
    // The server that the older cursor is open on has most likely gone too.
    abandonServer(olderClient.get());
    return logFailure(error);
  }
  CollectionPtr newerCollection = openCollection(newerClient.get(), db, db.fileHashCollection);
  const auto newer = readNewer(newerClient.get(), newerCollection.get(), *newerOid);

  do {
    printFinding(readFileHash(document), newer);
  } while (mongoc_cursor_next(older.get(), &document));
  checkCursor(older.get(), olderClient.get());
}

}  // namespace integrity
