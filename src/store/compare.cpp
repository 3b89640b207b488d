// SPDX-License-Identifier: Apache-2.0

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/query.hpp"
#include "store/records.hpp"
#include "store/session.hpp"
#include "store/store.hpp"
#include "store/walkorder.hpp"

namespace integrity {
namespace {

// Looked up by string_view, without copying each older path.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};
using NewerHashes = std::unordered_map<std::string, std::string, PathHash, std::equal_to<>>;

// The older report's files, held until the newer report is read. Each is one
// record: its place, the sizes of its path and digest text, then their bytes,
// packed one after the other in blocks that never move, so that a million
// files take little more than their bytes and no copy of all of them is ever
// made while they grow.
struct OlderFiles {
  std::vector<std::string> blocks;
  std::vector<const char*> records;
};

constexpr std::size_t kBlockSize = 1 << 20;
constexpr std::size_t kPlaceSize = sizeof(WalkPlace::bytes);
constexpr std::size_t kHeaderSize = kPlaceSize + 2 * sizeof(std::uint32_t);

// Path -> digest text of the newer report. A path that several documents
// hold keeps the hash of the first one the server returns. Only string
// paths are keys: a per-path query by string would match no other type.
NewerHashes readNewer(mongoc_client_t* client, mongoc_collection_t* collection,
                      const bson_oid_t& reportID) {
  NewerHashes hashes;
  CursorPtr cursor = findFileDigests(collection, reportID);
  FileHash record;
  while (nextFileDigest(cursor.get(), &record)) {
    hashes.try_emplace(std::move(record.FilePath), std::move(record.Hash));
  }
  checkCursor(cursor.get(), client);
  return hashes;
}

void keepOlder(OlderFiles* files, const bson_t* document, const bson_oid_t& reportID) {
  FileHash record = readFileHash(document);
  WalkPlace place = walkPlace(document, reportID);
  auto pathSize = static_cast<std::uint32_t>(record.FilePath.size());
  auto hashSize = static_cast<std::uint32_t>(record.Hash.size());
  std::size_t size = kHeaderSize + pathSize + hashSize;
  if (files->blocks.empty() ||
      files->blocks.back().capacity() - files->blocks.back().size() < size) {
    files->blocks.emplace_back().reserve(std::max(kBlockSize, size));
  }
  // Appending within the reserved capacity never moves the block's bytes.
  std::string& block = files->blocks.back();
  files->records.push_back(block.data() + block.size());
  block.append(reinterpret_cast<const char*>(place.bytes.data()), kPlaceSize);
  block.append(reinterpret_cast<const char*>(&pathSize), sizeof pathSize);
  block.append(reinterpret_cast<const char*>(&hashSize), sizeof hashSize);
  block.append(record.FilePath).append(record.Hash);
}

void printFinding(const char* older, const NewerHashes& newer) {
  std::uint32_t pathSize = 0;
  std::uint32_t hashSize = 0;
  std::memcpy(&pathSize, older + kPlaceSize, sizeof pathSize);
  std::memcpy(&hashSize, older + kPlaceSize + sizeof pathSize, sizeof hashSize);
  std::string_view path(older + kHeaderSize, pathSize);
  std::string_view hash(older + kHeaderSize + pathSize, hashSize);
  auto found = newer.find(path);
  if (found == newer.end()) {
    printOut(std::string("\n\nERROR - missing file: ").append(path).append("\n\n"));
  } else if (found->second != hash) {
    printOut(std::string("\n\nERROR - hashes don't match: ")
                 .append(path)
                 .append("\n")
                 .append(hash)
                 .append("\n")
                 .append(found->second)
                 .append("\n\n"));
  }
}

}  // namespace

// Two finds instead of one per file, at the same time on two connections:
// each keeps a core of the server busy, which decodes one cursor's documents
// at a time. The newer report is read into memory on a thread of its own
// while the older one is read on this one; the older report's files are then
// looked up in the order its scan printed them, whatever order the server
// sent them in.
void compareReports(const std::string& olderID, const std::string& newerID, const DBConnect& db) {
  std::string error;
  std::optional<bson_oid_t> olderOid = parseReportID(olderID, &error);
  if (!olderOid) return logFailure(error);
  ClientPtr olderClient = connectDB(db, kFirstServerWait, &error);
  if (!olderClient) return logFailure(error);
  CollectionPtr olderCollection = openCollection(olderClient.get(), db, db.fileHashCollection);
  CursorPtr older = findFileDigests(olderCollection.get(), *olderOid);
  const bson_t* document = nullptr;
  if (!mongoc_cursor_next(older.get(), &document)) {
    // No file hashes in the older report: nothing to compare, and the newer
    // identifier is not even looked at.
    return checkCursor(older.get(), olderClient.get());
  }
  // `document` stays valid until the older cursor is advanced again.
  OlderFiles olderFiles;
  keepOlder(&olderFiles, document, *olderOid);

  std::optional<bson_oid_t> newerOid = parseReportID(newerID, &error);
  if (!newerOid) return logFailure(error);
  ClientPtr newerClient = connectDB(db, kServerWait, &error);
  if (!newerClient) {
    // The server that the older cursor is open on has most likely gone too.
    abandonServer(olderClient.get());
    return logFailure(error);
  }
  CollectionPtr newerCollection = openCollection(newerClient.get(), db, db.fileHashCollection);
  NewerHashes newer;
  auto readNewerReport = [&] {
    newer = readNewer(newerClient.get(), newerCollection.get(), *newerOid);
  };
  std::thread newerReader;
  try {
    newerReader = std::thread(readNewerReport);
  } catch (const std::system_error&) {
    // No thread to be had: one report after the other.
    readNewerReport();
  }

  while (mongoc_cursor_next(older.get(), &document)) keepOlder(&olderFiles, document, *olderOid);
  if (newerReader.joinable()) newerReader.join();

  // A record starts with its place, whose bytes compare as places do.
  std::stable_sort(olderFiles.records.begin(), olderFiles.records.end(),
                   [](const char* a, const char* b) { return std::memcmp(a, b, kPlaceSize) < 0; });
  for (const char* file : olderFiles.records) printFinding(file, newer);
  // Logged after the findings of what was read, as a single stream would.
  checkCursor(older.get(), olderClient.get());
}

}  // namespace integrity
