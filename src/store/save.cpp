// SPDX-License-Identifier: Apache-2.0

#include <mongoc/mongoc.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console.hpp"
#include "scan/attributes.hpp"
#include "store/attributecodec.hpp"
#include "store/handles.hpp"
#include "store/insert.hpp"
#include "store/records.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

// Documents go to the server in unordered bulk inserts of this many; the
// driver splits each into as many commands as the server's size limits need.
// Executing every batch bounds the memory of the queued copies for a tree of
// millions of files.
constexpr std::size_t kBatchSize = 10000;

std::string idBytes(const bson_oid_t& id) {
  return {reinterpret_cast<const char*>(id.bytes), sizeof id.bytes};
}

// Inserts documents 0 to count - 1, write(index, reportID, id, document)
// building each under the identifier id, kBatchSize at a time, and returns
// what became of them. Each document gets its _id here, before it is first sent, so that
// one sent again after a broken connection cannot be stored twice; the
// identifiers are made in index order. Stops after a batch whose server
// never came back; the batches after it were never sent. The progress line
// shows storedBefore + what this call stored, of total.
template <typename Write>
InsertTally insertInBatches(mongoc_collection_t* collection, bool direct,
                            const std::string& reportID, std::size_t count, const Write& write,
                            Outage* outage, std::size_t storedBefore, std::size_t total) {
  InsertTally tally;
  std::vector<bson_oid_t> ids;
  ids.reserve(std::min(kBatchSize, count));
  std::size_t first = 0;
  auto writeOne = [&](std::size_t i, bson_t* document) {
    write(first + i, reportID, idBytes(ids[i]), document);
  };
  for (; first < count; first += ids.size()) {
    ids.resize(std::min(kBatchSize, count - first));
    for (bson_oid_t& id : ids) bson_oid_init(&id, nullptr);
    insertDocuments(collection, direct, ids.size(), writeOne, outage, &tally);
    progressStored(storedBefore + tally.stored, total);
    if (tally.serverLost) break;
  }
  return tally;
}

// The documents of one collection that a save stores after its report: how
// its log line names the collection and the documents, how many there are,
// and their writer, which builds document `index` under `id`, of the report
// reportID.
// (As in insert.hpp, the template argument drops bson_t's alignment
// attribute, which is harmless for a pointer.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
struct DocumentKind {
  const std::string* collection;
  const char* label;  // "fileHash"
  const char* noun;   // "file hashes"
  std::size_t count;
  std::function<void(std::size_t index, const std::string& reportID, const std::string& id,
                     bson_t* document)>
      write;
};
#pragma GCC diagnostic pop

// The one line that says how many of a kind's documents were not stored.
void logNotStored(const DocumentKind& kind, const InsertTally& tally) {
  logFailure(std::string("insert ") + kind.label + ": " + notStoredText(kind.count, tally) + " " +
             kind.noun +
             " not stored: " + (tally.error.empty() ? "not confirmed by the server" : tally.error));
}

// Stores one report {id, reportName, host, path, local date}, then the
// documents of each kind in turn, under the report's identifier, on a
// second connection; returns the report's identifier (12 bytes), or nothing
// when no connection could be made. With id, the report is stored under that
// identifier instead of a new one. Once a kind's server never came back, the
// kinds after it are not sent: a line for each says they were not stored.
std::string saveReport(const std::string& reportName, const std::string& host,
                       const std::string& path, const DBConnect& db, const bson_oid_t* id,
                       const std::vector<DocumentKind>& kinds) {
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
    // The other documents are stored all the same, under the missing
    // report's identifier, so the scan's work is not lost.
    logFailure(reportTally.error);
  }

  std::size_t total = 0;
  for (const DocumentKind& kind : kinds) total += kind.count;
  // A server that went away after the first connection gets the longer wait,
  // unless the report's insert has already waited through this outage: then
  // the server gets one more look.
  ClientPtr documentClient = connectDB(db, waitLeft(outage), &error);
  if (!documentClient) {
    abandonServer(reportClient.get());
    if (total == 0) {
      logFailure(error);
      return reportID;
    }
    InsertTally none;
    none.error = error;
    for (const DocumentKind& kind : kinds) {
      if (kind.count > 0) logNotStored(kind, none);
    }
    return reportID;
  }
  outage.giveUpAt.reset();
  const bool direct = connectsDirectly(documentClient.get());
  std::size_t stored = 0;
  std::optional<std::string> lost;  // why, once no server came back
  for (const DocumentKind& kind : kinds) {
    if (kind.count == 0) continue;
    if (lost) {
      // Never sent: the outage that ended the kind before has been waited out.
      InsertTally none;
      none.error = *lost;
      logNotStored(kind, none);
      continue;
    }
    CollectionPtr collection = openCollection(documentClient.get(), db, *kind.collection);
    InsertTally tally = insertInBatches(collection.get(), direct, reportID, kind.count, kind.write,
                                        &outage, stored, total);
    stored += tally.stored;
    if (tally.serverLost) {
      // Both connections go to the same deployment.
      abandonServer(documentClient.get());
      abandonServer(reportClient.get());
      lost = tally.error;
    }
    if (tally.stored < kind.count) logNotStored(kind, tally);
  }
  return reportID;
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
  const std::vector<DocumentKind> kinds{
      {&db.fileHashCollection, "fileHash", "file hashes", fileMap.v.size(),
       [&](std::size_t index, const std::string& reportID, const std::string& documentID,
           bson_t* document) {
         const auto& [filePath, hash] = fileMap.v[index];
         writeFileHash(FileHash{documentID, reportID, filePath, hash}, document);
       }}};
  return saveReport(reportName, host, path, db, id, kinds);
}

std::string saveCheckScan(const std::string& reportName, const std::string& host,
                          const std::string& path, const std::vector<ScannedEntry>& entries,
                          const DBConnect& db, const bson_oid_t* id) {
  // Regular files are file hashes, as korvane scan stores them, each with its
  // attribute record; every other entry is a check entry.
  std::vector<const ScannedEntry*> files;
  std::vector<const ScannedEntry*> others;
  for (const ScannedEntry& entry : entries) {
    (entry.attributes.type == EntryType::kFile ? files : others).push_back(&entry);
  }
  const std::string checkEntryCollection = kCheckEntryCollection;
  const std::vector<DocumentKind> kinds{
      {&db.fileHashCollection, "fileHash", "file hashes", files.size(),
       [&](std::size_t index, const std::string& reportID, const std::string& documentID,
           bson_t* document) {
         const ScannedEntry& entry = *files[index];
         if (writeFileHash(FileHash{documentID, reportID, entry.path, entry.md5}, document)) {
           appendAttributes(document, encodeAttributes(entry.attributes));
         }
       }},
      {&checkEntryCollection, kCheckEntryCollection, "entries", others.size(),
       [&](std::size_t index, const std::string& reportID, const std::string& documentID,
           bson_t* document) {
         const ScannedEntry& entry = *others[index];
         writeCheckEntry(
             CheckEntry{documentID, reportID, entry.path, encodeAttributes(entry.attributes)},
             document);
       }}};
  return saveReport(reportName, host, path, db, id, kinds);
}

}  // namespace integrity
