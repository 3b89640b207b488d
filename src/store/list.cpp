#include <mongoc/mongoc.h>

#include <string>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/records.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace integrity {
namespace {

// Finds in collection `name` and prints the display form of every result,
// one line each, in the server's order. A failed find is logged before the
// records read up to it are printed.
template <typename Read>
void printFound(const DBConnect& db, const std::string& name, const bson_t* filter,
                const bson_t* opts, Read read) {
  std::string error;
  ClientPtr client = connectDB(db, kFirstServerWait, &error);
  if (!client) {
    logFailure(error);
    return;
  }
  CollectionPtr collection = openCollection(client.get(), db, name);
  CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), filter, opts, nullptr),
                   mongoc_cursor_destroy);
  std::string out;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    out.append(displayForm(read(document)));
    out.push_back('\n');
  }
  checkCursor(cursor.get(), client.get());
  printOut(out);
}

}  // namespace

void listReports(const DBConnect& db) {
  BsonPtr filter(bson_new(), bson_destroy);
  BsonPtr opts(BCON_NEW("projection", "{", "_id", BCON_INT32(1), "reportName", BCON_INT32(1),
                        "host", BCON_INT32(1), "path", BCON_INT32(1), "date", BCON_INT32(1), "}"),
               bson_destroy);
  printFound(db, db.reportCollection, filter.get(), opts.get(), readReport);
}

void listReportData(const std::string& reportID, const DBConnect& db) {
  std::string error;
  std::optional<bson_oid_t> oid = parseReportID(reportID, &error);
  if (!oid) {
    logFailure(error);
    return;
  }
  BsonPtr filter(BCON_NEW("reportID", BCON_OID(&*oid)), bson_destroy);
  printFound(db, db.fileHashCollection, filter.get(), nullptr, readFileHash);
}

}  // namespace integrity
