// SPDX-License-Identifier: Apache-2.0

#include <mongoc/mongoc.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/records.hpp"
#include "store/session.hpp"
#include "store/store.hpp"
#include "store/walkorder.hpp"

namespace integrity {
namespace {

// Finds in collection `name` and passes every result to keep, in the
// server's order. A failed find is logged; what was read before it stays
// kept.
template <typename Keep>
void readFound(const DBConnect& db, const std::string& name, const bson_t* filter,
               const bson_t* opts, Keep keep) {
  std::string error;
  ClientPtr client = connectDB(db, kFirstServerWait, &error);
  if (!client) {
    logFailure(error);
    return;
  }
  CollectionPtr collection = openCollection(client.get(), db, name);
  CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), filter, opts, nullptr),
                   mongoc_cursor_destroy);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) keep(document);
  checkCursor(cursor.get(), client.get());
}

}  // namespace

void listReports(const DBConnect& db) {
  BsonPtr filter(bson_new(), bson_destroy);
  BsonPtr opts(BCON_NEW("projection", "{", "_id", BCON_INT32(1), "reportName", BCON_INT32(1),
                        "host", BCON_INT32(1), "path", BCON_INT32(1), "date", BCON_INT32(1), "}"),
               bson_destroy);
  std::string out;
  readFound(db, db.reportCollection, filter.get(), opts.get(), [&](const bson_t* document) {
    out.append(displayForm(readReport(document)));
    out.push_back('\n');
  });
  printOut(out);
}

void listReportData(const std::string& reportID, const DBConnect& db) {
  std::string error;
  std::optional<bson_oid_t> oid = parseReportID(reportID, &error);
  if (!oid) {
    logFailure(error);
    return;
  }
  BsonPtr filter(BCON_NEW("reportID", BCON_OID(&*oid)), bson_destroy);
  // Printed in the order the scan printed the files, whatever the server's.
  std::vector<std::pair<WalkPlace, std::string>> lines;
  readFound(db, db.fileHashCollection, filter.get(), nullptr, [&](const bson_t* document) {
    lines.emplace_back(walkPlace(document, *oid), displayForm(readFileHash(document)));
  });
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [place, line] : lines) {
    line.push_back('\n');
    printOut(line);
    std::string().swap(line);
  }
}

}  // namespace integrity
