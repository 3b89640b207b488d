#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/records.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

// File hashes go to the server in unordered bulk inserts of this many
// documents; the driver splits each into as many commands as the server's
// size limits need. Executing every batch bounds the memory of the queued
// copies for a tree of millions of files.
constexpr std::size_t kBatchSize = 10000;
// Size of the groups in which a batch that a server refused as a whole is
// sent again.
constexpr std::size_t kRetryGroup = 100;

using FileEntries = decltype(SafeFileMap::v);
using Entry = FileEntries::value_type;

struct InsertTally {
  std::size_t stored = 0;
  std::string firstError;
};

void noteError(InsertTally* tally, const std::string& text) {
  if (tally->firstError.empty()) tally->firstError = text.empty() ? "unknown error" : text;
}

std::int64_t numberAt(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_NUMBER(&iter)) return -1;
  return bson_iter_as_int64(&iter);
}

// What a bulk reply says about the documents the server refused.
struct WriteErrors {
  std::size_t count = 0;
  std::int64_t firstIndex = -1;
  std::string firstMessage;
};

WriteErrors writeErrorsIn(const bson_t* reply) {
  WriteErrors errors;
  bson_iter_t iter;
  bson_iter_t entry;
  if (!bson_iter_init_find(&iter, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &entry)) {
    return errors;
  }
  while (bson_iter_next(&entry)) {
    if (errors.count++ > 0 || !BSON_ITER_HOLDS_DOCUMENT(&entry)) continue;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&entry, &length, &data);
    bson_t first;
    if (!bson_init_static(&first, data, length)) continue;
    errors.firstIndex = numberAt(&first, "index");
    bson_iter_t message;
    if (bson_iter_init_find(&message, &first, "errmsg") && BSON_ITER_HOLDS_UTF8(&message)) {
      errors.firstMessage = bson_iter_utf8(&message, nullptr);
    }
  }
  return errors;
}

// Errors that mean the server could not be reached or talked to; the
// batches after such a failure would each wait for a server only to fail
// the same way.
bool connectionLost(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_PROTOCOL ||
         error.domain == MONGOC_ERROR_SERVER_SELECTION;
}

// Server errors about one document (duplicate key, failed validation) rather
// than about the whole command.
bool documentRefused(const bson_error_t& error) {
  const uint32_t code = error.code;
  return error.domain == MONGOC_ERROR_SERVER &&
         (code == 11000 || code == 11001 || code == 12582 || code == 121);
}

// Stores one FileHash per entry of batch in unordered bulk inserts and adds
// what the server confirmed to tally. Returns false when the connection was
// lost.
bool insertBatch(mongoc_collection_t* collection, const std::string& reportID,
                 const std::vector<const Entry*>& batch, InsertTally* tally) {
  BsonPtr unordered(BCON_NEW("ordered", BCON_BOOL(false)), bson_destroy);
  // The driver's own check would refuse a path that is not UTF-8; the bytes
  // are stored as they are instead.
  BsonPtr unchecked(BCON_NEW("validate", BCON_BOOL(false)), bson_destroy);
  // On the stack, where it keeps the alignment the library declares for it.
  bson_t document;
  bson_init(&document);
  BsonPtr documentOwner(&document, bson_destroy);
  // Stretches [first, last) of batch still to send.
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, batch.size()}};
  while (!pending.empty()) {
    auto [first, last] = pending.back();
    pending.pop_back();
    BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(collection, unordered.get()),
                 mongoc_bulk_operation_destroy);
    bool allQueued = true;
    for (std::size_t i = first; i < last; ++i) {
      bson_reinit(&document);
      writeFileHash(FileHash{"", reportID, batch[i]->first, batch[i]->second}, &document);
      bson_error_t error;
      if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), &document, unchecked.get(), &error)) {
        noteError(tally, error.message);
        allQueued = false;
      }
    }

    bson_t reply;
    bson_error_t error;
    bool done = mongoc_bulk_operation_execute(bulk.get(), &reply, &error) != 0;
    BsonPtr replyOwner(&reply, bson_destroy);
    std::int64_t inserted = std::max<std::int64_t>(numberAt(&reply, "nInserted"), 0);
    tally->stored += static_cast<std::size_t>(inserted);
    if (done) continue;
    WriteErrors refused = writeErrorsIn(&reply);
    noteError(tally, refused.firstMessage.empty() ? driverErrorText(error) : refused.firstMessage);
    if (connectionLost(error)) return false;
    if (!allQueued) continue;
    // Some servers do not keep going after a refused document as an
    // unordered insert should. Those that stop at the first one stored the
    // documents before it, and the ones after it are sent again. Those that
    // refuse the whole command stored nothing: its documents are sent again
    // in small groups, and a group refused again one by one, so that each
    // refused document costs a bounded number of extra round trips.
    std::size_t size = last - first;
    auto next = static_cast<std::size_t>(inserted) + 1;
    if (refused.count == 1 && refused.firstIndex == inserted && next < size) {
      pending.emplace_back(first + next, last);
    } else if (refused.count == 0 && inserted == 0 && size > 1 && documentRefused(error)) {
      std::size_t step = size > kRetryGroup ? kRetryGroup : 1;
      for (std::size_t end = last; end > first;) {
        std::size_t start = end - std::min(step, end - first);
        pending.emplace_back(start, end);
        end = start;
      }
    }
  }
  return true;
}

// Inserts one FileHash per entry of files under reportID, kBatchSize at a
// time; returns what was stored.
InsertTally insertFileHashes(mongoc_collection_t* collection, const std::string& reportID,
                             const FileEntries& files) {
  InsertTally tally;
  std::vector<const Entry*> batch;
  batch.reserve(std::min(kBatchSize, files.size()));
  for (const Entry& entry : files) {
    batch.push_back(&entry);
    if (batch.size() == kBatchSize) {
      if (!insertBatch(collection, reportID, batch, &tally)) return tally;
      progressStored(tally.stored, files.size());
      batch.clear();
    }
  }
  if (!batch.empty()) insertBatch(collection, reportID, batch, &tally);
  return tally;
}

}  // namespace

void saveToDB(const std::string& reportName, const std::string& host, const std::string& path,
              SafeFileMap& fileMap, const DBConnect& db) {
  std::lock_guard lock(fileMap.mux);
  std::string error;
  ClientPtr reportClient = connectDB(db, &error);
  if (!reportClient) {
    logFailure(error);
    return;
  }
  CollectionPtr reports = openCollection(reportClient.get(), db, db.reportCollection);

  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  const std::string reportID(reinterpret_cast<const char*>(oid.bytes), sizeof oid.bytes);
  bson_t document;
  bson_init(&document);
  BsonPtr documentOwner(&document, bson_destroy);
  writeReport(Report{reportID, reportName, host, path, localTime("%Y-%m-%d_%H:%M:%S")}, &document);
  BsonPtr unchecked(BCON_NEW("validate", BCON_BOOL(false)), bson_destroy);
  bson_error_t driverError;
  if (!mongoc_collection_insert_one(reports.get(), &document, unchecked.get(), nullptr,
                                    &driverError)) {
    // The file hashes are stored all the same, under the missing report's
    // identifier, so the scan's work is not lost.
    logFailure(driverErrorText(driverError));
  }

  ClientPtr fileHashClient = connectDB(db, &error);
  if (!fileHashClient) {
    logFailure(error);
    return;
  }
  CollectionPtr fileHashes = openCollection(fileHashClient.get(), db, db.fileHashCollection);
  InsertTally tally = insertFileHashes(fileHashes.get(), reportID, fileMap.v);
  if (tally.stored < fileMap.v.size()) {
    logFailure("insert fileHash: " + std::to_string(fileMap.v.size() - tally.stored) + " of " +
               std::to_string(fileMap.v.size()) + " file hashes not stored: " +
               (tally.firstError.empty() ? "not confirmed by the server" : tally.firstError));
  }
}

}  // namespace integrity
