// SPDX-License-Identifier: Apache-2.0

#include <mongoc/mongoc.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// How many batches are in flight at once, each sent on a connection of its
// own: while the server inserts one, the next is on its way, and a server
// that inserts on several connections at once (one backend process each, on
// PostgreSQL) keeps more than one core busy.
constexpr std::size_t kLanes = 2;

std::string idBytes(const bson_oid_t& id) {
  return {reinterpret_cast<const char*>(id.bytes), sizeof id.bytes};
}

// The connections a save sends its documents on, one batch at a time each.
struct Lanes {
  std::vector<ClientPtr> clients;  // the first made by connectDB, the others like it
  bool direct = false;             // connect=direct: one server alone

  explicit Lanes(ClientPtr first) : direct(connectsDirectly(first.get())) {
    clients.push_back(std::move(first));
  }

  // Adds connections up to kLanes. One the driver refuses is done without:
  // the batches go on those there are.
  void widen() {
    while (clients.size() < kLanes) {
      ClientPtr client = anotherClient(clients.front().get());
      if (!client) return;
      clients.push_back(std::move(client));
    }
  }

  // Their server was lost: see abandonServer.
  void abandon() {
    for (ClientPtr& client : clients) abandonServer(client.get());
  }
};

// Inserts documents 0 to count - 1 into the collection `name`, write(index,
// reportID, id, document) building each under the identifier id, kBatchSize
// at a time, and returns what became of them. The lanes take the batches in
// index order, each sending the next one left as soon as its last one is
// answered. Each document gets its _id as its batch is taken, before it is
// first sent, so that one sent again after a broken connection cannot be
// stored twice; the identifiers are made in index order, across the lanes
// too, so reads can put the documents back into walk order however the
// batches overtook each other. Once a batch's server never came back no
// lane takes another: the batches not taken were never sent. The progress
// line shows storedBefore + what this call stored, of total.
template <typename Write>
InsertTally insertInBatches(const Lanes& lanes, const DBConnect& db, const std::string& name,
                            const std::string& reportID, std::size_t count, const Write& write,
                            Outage* outage, std::size_t storedBefore, std::size_t total) {
  std::mutex mutex;  // guards the rest
  InsertTally tally;
  std::size_t next = 0;  // the first document of the next batch to take
  bool stop = false;

  auto send = [&](mongoc_client_t* client) {
    CollectionPtr collection = openCollection(client, db, name);
    std::vector<bson_oid_t> ids;
    ids.reserve(std::min(kBatchSize, count));
    for (;;) {
      std::size_t first = 0;
      {
        std::lock_guard lock(mutex);
        if (stop || next >= count) return;
        first = next;
        ids.resize(std::min(kBatchSize, count - first));
        for (bson_oid_t& id : ids) bson_oid_init(&id, nullptr);
        next += ids.size();
      }
      InsertTally batch;
      auto writeOne = [&](std::size_t i, bson_t* document) {
        write(first + i, reportID, idBytes(ids[i]), document);
      };
      insertDocuments(collection.get(), lanes.direct, ids.size(), writeOne, outage, &batch);
      std::lock_guard lock(mutex);
      tally.stored += batch.stored;
      tally.unconfirmed += batch.unconfirmed;
      if (tally.error.empty()) tally.error = batch.error;
      if (batch.serverLost) tally.serverLost = stop = true;
      progressStored(storedBefore + tally.stored, total);
    }
  };

  // A kind that fits in one batch needs one lane; the others are not even
  // started.
  std::size_t used = std::min(lanes.clients.size(), (count + kBatchSize - 1) / kBatchSize);
  std::vector<std::thread> others;
  for (std::size_t lane = 1; lane < used; ++lane) {
    others.emplace_back(send, lanes.clients[lane].get());
  }
  send(lanes.clients.front().get());
  for (std::thread& thread : others) thread.join();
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
// documents of each kind in turn, under the report's identifier, on
// connections of their own (kLanes of them when there is more than one
// batch); returns the report's identifier (12 bytes), or nothing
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
  outage.end();
  Lanes lanes(std::move(documentClient));
  if (total > kBatchSize) lanes.widen();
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
    InsertTally tally = insertInBatches(lanes, db, *kind.collection, reportID, kind.count,
                                        kind.write, &outage, stored, total);
    stored += tally.stored;
    if (tally.serverLost) {
      // Every connection goes to the same deployment.
      lanes.abandon();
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
