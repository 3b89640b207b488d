#include <mongoc/mongoc.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/insert.hpp"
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

using FileEntries = decltype(SafeFileMap::v);
using Entry = FileEntries::value_type;

std::string idBytes(const bson_oid_t& id) {
  return {reinterpret_cast<const char*>(id.bytes), sizeof id.bytes};
}

// Inserts one FileHash per entry of files under reportID, kBatchSize at a
// time, and returns what became of them. Each document gets its _id here,
// before it is first sent, so that one sent again after a broken connection
// cannot be stored twice. Stops after a batch whose server never came back;
// the batches after it were never sent.
InsertTally insertFileHashes(mongoc_collection_t* collection, bool direct,
                             const std::string& reportID, const FileEntries& files,
                             Outage* outage) {
  InsertTally tally;
  std::vector<const Entry*> batch;
  batch.reserve(std::min(kBatchSize, files.size()));
  std::vector<bson_oid_t> ids;
  auto write = [&](std::size_t i, bson_t* document) {
    writeFileHash(FileHash{idBytes(ids[i]), reportID, batch[i]->first, batch[i]->second}, document);
  };
  auto it = files.begin();
  while (it != files.end()) {
    batch.clear();
    for (; it != files.end() && batch.size() < kBatchSize; ++it) batch.push_back(&*it);
    ids.resize(batch.size());
    for (bson_oid_t& id : ids) bson_oid_init(&id, nullptr);
    insertDocuments(collection, direct, ids.size(), write, outage, &tally);
    progressStored(tally.stored, files.size());
    if (tally.serverLost) break;
  }
  return tally;
}

// The one line that says how many of `total` file hashes were not stored.
void logNotStored(std::size_t total, const InsertTally& tally) {
  logFailure("insert fileHash: " + notStoredText(total, tally) + " file hashes not stored: " +
             (tally.error.empty() ? "not confirmed by the server" : tally.error));
}

}  // namespace

void saveToDB(const std::string& reportName, const std::string& host, const std::string& path,
              SafeFileMap& fileMap, const DBConnect& db) {
  saveScan(reportName, host, path, fileMap, db);
}

std::string saveScan(const std::string& reportName, const std::string& host,
                     const std::string& path, SafeFileMap& fileMap, const DBConnect& db,
                     const bson_oid_t* id) {
  std::lock_guard lock(fileMap.mux);
  std::string error;
  ClientPtr reportClient = connectDB(db, kFirstServerWait, &error);
  if (!reportClient) {
    logFailure(error);
    return {};
  }
  CollectionPtr reports = openCollection(reportClient.get(), db, db.reportCollection);

  bson_oid_t oid;
  if (id != nullptr) {
    bson_oid_copy(id, &oid);
  } else {
    bson_oid_init(&oid, nullptr);
  }
  std::string reportID = idBytes(oid);
  const Report report{reportID, reportName, host, path, localTime("%Y-%m-%d_%H:%M:%S")};
  InsertTally reportTally;
  Outage outage;
  auto writeOne = [&](std::size_t, bson_t* document) { writeReport(report, document); };
  insertDocuments(reports.get(), connectsDirectly(reportClient.get()), 1, writeOne, &outage,
                  &reportTally);
  if (reportTally.stored == 0) {
    // The file hashes are stored all the same, under the missing report's
    // identifier, so the scan's work is not lost.
    logFailure(reportTally.error);
  }

  // A server that went away after the first connection gets the longer wait,
  // unless the report's insert has already waited through this outage: then
  // the server gets one more look.
  ClientPtr fileHashClient = connectDB(db, waitLeft(outage), &error);
  if (!fileHashClient) {
    abandonServer(reportClient.get());
    if (fileMap.v.empty()) {
      logFailure(error);
    } else {
      InsertTally none;
      none.error = error;
      logNotStored(fileMap.v.size(), none);
    }
    return reportID;
  }
  outage.giveUpAt.reset();
  CollectionPtr fileHashes = openCollection(fileHashClient.get(), db, db.fileHashCollection);
  InsertTally tally = insertFileHashes(fileHashes.get(), connectsDirectly(fileHashClient.get()),
                                       reportID, fileMap.v, &outage);
  if (tally.serverLost) {
    // Both connections go to the same deployment.
    abandonServer(fileHashClient.get());
    abandonServer(reportClient.get());
  }
  if (tally.stored < fileMap.v.size()) logNotStored(fileMap.v.size(), tally);
  return reportID;
}

}  // namespace integrity
