// SPDX-License-Identifier: Apache-2.0

#include "ctl/baseline.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <numeric>
#include <utility>

#include "console.hpp"
#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// The index is the number of the ReportState, and stateName and readCheckRecord convert with it in
// both directions. The order must follow the enum. The words are stored in the database, so
// changing one makes existing records read as an unknown state.
constexpr const char* kStateNames[] = {"scan", "storing", "complete", "trouble", "incomplete"};

// The length is passed along, so text need not end in a NUL. The -1 lets the driver measure the
// key, which therefore has to be a C string.
void appendText(bson_t* document, const char* key, std::string_view text) {
  bson_append_utf8(document, key, -1, text.data(), static_cast<int>(text.size()));
}

// Used both for stored documents and for filters, so that a search by group asks for the same
// fields that were written. The match is exact, which is why the path has to go through groupPath
// first.
void appendGroup(bson_t* document, const Group& group) {
  appendText(document, "reportName", group.reportName);
  appendText(document, "host", group.host);
  appendText(document, "path", group.path);
}

// A field that is absent or not text reads as "", so callers cannot tell that from a stored empty
// text.
std::string textOf(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_UTF8(&iter)) return {};
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  return {text, length};
}

// Reads dates and numbers alike: a date becomes milliseconds since the epoch, and a number of
// another width or a double is converted. Anything else gives 0, which the callers take as not
// known.
std::int64_t numberOf(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key)) return 0;
  if (BSON_ITER_HOLDS_DATE_TIME(&iter)) return bson_iter_date_time(&iter);
  return BSON_ITER_HOLDS_NUMBER(&iter) ? bson_iter_as_int64(&iter) : 0;
}

// The bytes of binary of subtype 0 at key, or empty.
std::string binaryOf(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_BINARY(&iter)) return {};
  bson_subtype_t subtype;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&iter, &subtype, &length, &data);
  // Other subtypes are treated as if the field were absent, since their bytes may have another
  // layout.
  if (subtype != BSON_SUBTYPE_BINARY) return {};
  return {reinterpret_cast<const char*>(data), length};
}

// Returns the 12 raw bytes of the ObjectId, not its hex form. An empty result means there is no
// usable identifier, and readers of records and baselines skip such documents.
std::string oidOfKey(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_OID(&iter)) return {};
  return {reinterpret_cast<const char*>(bson_iter_oid(&iter)->bytes), sizeof(bson_oid_t)};
}

Group groupIn(const bson_t* document) {
  return {textOf(document, "reportName"), textOf(document, "host"), textOf(document, "path")};
}

// Logs a failed command on collection; false.
bool commandFailed(mongoc_client_t* client, const std::string& what, const bson_error_t& error) {
  logFailure(what + ": " + driverErrorText(error));
  // Only a lost connection leads to this; after any other error, such as a refused update, the
  // failure is just logged. The fixed false lets callers return the call directly.
  if (serverLost(error)) abandonServer(client);
  return false;
}

// To be called after the loop over the cursor, because mongoc_cursor_next returns false for the
// end and for an error alike. Without it a read that broke off would pass for a complete one.
bool cursorEnded(mongoc_cursor_t* cursor, mongoc_client_t* client, const std::string& what) {
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) return commandFailed(client, what, error);
  return true;
}

// Runs findAndModify {_id: name} with update on the sequence collection,
// upserting, and returns the document after the update.
std::optional<BsonPtr> bumpCounter(mongoc_client_t* client, const DBConnect& db, const char* name,
                                   const bson_t* update) {
  CollectionPtr collection = openCollection(client, db, kSequenceCollection);
  BsonPtr query(BCON_NEW("_id", BCON_UTF8(name)), bson_destroy);
  std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)>
      opts(mongoc_find_and_modify_opts_new(), mongoc_find_and_modify_opts_destroy);
  mongoc_find_and_modify_opts_set_update(opts.get(), update);
  // The upsert creates the counter on first use, and RETURN_NEW gives the value after the
  // increment instead of the one before. The server does both as one atomic step, so two runs at
  // the same time get different numbers.
  mongoc_find_and_modify_opts_set_flags(
      opts.get(), static_cast<mongoc_find_and_modify_flags_t>(MONGOC_FIND_AND_MODIFY_UPSERT |
                                                              MONGOC_FIND_AND_MODIFY_RETURN_NEW));
  bson_t reply;
  bson_error_t error;
  const bool done = mongoc_collection_find_and_modify_with_opts(collection.get(), query.get(),
                                                                opts.get(), &reply, &error);
  BsonPtr replyOwner(&reply, bson_destroy);
  if (!done) {
    commandFailed(client, std::string("update ") + kSequenceCollection, error);
    return std::nullopt;
  }
  bson_iter_t iter;
  // The command can succeed and still carry null as its value, so the type is checked before the
  // document is read.
  if (!bson_iter_init_find(&iter, &reply, "value") || !BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    logFailure(std::string("update ") + kSequenceCollection + ": the server returned no document");
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&iter, &length, &data);
  // Copied because data points into reply, which is freed when this function returns.
  return BsonPtr(bson_new_from_data(data, length), bson_destroy);
}

// True means that the server carried out the command, not that a document matched: without upsert,
// an update that finds nothing succeeds as well.
bool upsertOne(mongoc_client_t* client, const DBConnect& db, const char* collectionName,
               const bson_t* selector, const bson_t* update, bool upsert) {
  CollectionPtr collection = openCollection(client, db, collectionName);
  BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(upsert)), bson_destroy);
  bson_t reply;
  bson_error_t error;
  const bool done =
      mongoc_collection_update_one(collection.get(), selector, update, opts.get(), &reply, &error);
  BsonPtr replyOwner(&reply, bson_destroy);
  if (!done) return commandFailed(client, std::string("update ") + collectionName, error);
  return true;
}

// Sets the fields that fill appends under $set on the document {_id: id} of
// collectionName; with upsert, inserts it when there is none.
template <typename Fill>
bool setFields(mongoc_client_t* client, const DBConnect& db, const char* collectionName,
               const bson_oid_t& id, bool upsert, Fill fill) {
  BsonPtr selector(BCON_NEW("_id", BCON_OID(&id)), bson_destroy);
  // The update is built in place. While set is open it writes into the buffer of update, so
  // nothing else may be appended to update until the matching end call. $set leaves fields that
  // fill does not name as they are.
  bson_t update = BSON_INITIALIZER;
  BsonPtr owner(&update, bson_destroy);
  bson_t set;
  bson_append_document_begin(&update, "$set", -1, &set);
  fill(&set);
  bson_append_document_end(&update, &set);
  return upsertOne(client, db, collectionName, selector.get(), &update, upsert);
}

// A BSON array is a document whose keys are "0", "1" and so on, which is why each item gets its
// index as text. An empty list is written as an empty array.
void appendUnreadable(bson_t* document, const std::vector<Unreadable>& unreadable) {
  bson_t list;
  bson_append_array_begin(document, "unreadable", -1, &list);
  std::size_t i = 0;
  for (const Unreadable& entry : unreadable) {
    const std::string key = std::to_string(i++);
    bson_t item;
    bson_append_document_begin(&list, key.c_str(), -1, &item);
    appendText(&item, "path", entry.path);
    appendText(&item, "cause", entry.cause);
    bson_append_document_end(&list, &item);
  }
  bson_append_array_end(document, &list);
}

// The documents of the array at key, each read by read.
template <typename Read>
void readArray(const bson_t* document, const char* key, Read read) {
  bson_iter_t iter;
  bson_iter_t item;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &item)) {
    return;
  }
  while (bson_iter_next(&item)) {
    // Items that are not documents are skipped, and an absent array gives no calls at all, so
    // older or odd documents do not stop the read.
    if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&item, &length, &data);
    bson_t inner;
    // inner is a view of the parent's bytes and valid only during this call, so read has to copy
    // what it keeps, as textOf and binaryOf do.
    if (bson_init_static(&inner, data, length)) read(&inner);
  }
}

// Fields that are absent come out as "" or 0, so this does not fail. A record without a usable _id
// has an empty reportID, and findCheckRecords drops it.
CheckRecord readCheckRecord(const bson_t* document) {
  CheckRecord record;
  record.reportID = oidOfKey(document, "_id");
  record.group = groupIn(document);
  record.sequence = numberOf(document, "sequence");
  record.storedAt = numberOf(document, "storedAt");
  const std::string state = textOf(document, "state");
  // Starts at 1, so the first name is not recognized as a stored state. A record that says "scan"
  // is treated like one with an unknown word and becomes kStoring below.
  for (std::size_t i = 1; i < std::size(kStateNames); ++i) {
    if (state == kStateNames[i]) record.state = static_cast<ReportState>(i);
  }
  // A record whose state is unknown to this version says only that the
  // report was being stored.
  if (record.state == ReportState::kNone) record.state = ReportState::kStoring;
  record.files = numberOf(document, "files");
  readArray(document, "unreadable", [&](const bson_t* item) {
    record.unreadable.push_back({textOf(item, "path"), textOf(item, "cause")});
  });
  return record;
}

// The counterpart of the document that storeBaseline writes. A missing report reference leaves
// reportID empty, and readBaselines then ignores the baseline.
Baseline readBaseline(const bson_t* document) {
  Baseline baseline;
  baseline.id = oidOfKey(document, "_id");
  baseline.group = groupIn(document);
  baseline.reportID = oidOfKey(document, "report");
  baseline.sequence = numberOf(document, "sequence");
  baseline.acceptedAt = numberOf(document, "acceptedAt");
  baseline.how = textOf(document, "how");
  baseline.user = textOf(document, "user");
  baseline.sudoUser = textOf(document, "sudoUser");
  baseline.databaseUser = textOf(document, "databaseUser");
  readArray(document, "entries", [&](const bson_t* item) {
    BaselineEntry entry{textOf(item, "path"), std::nullopt, {}};
    bson_iter_t iter;
    // Only a hash that is text makes this an existing path, even when the text is empty. Null, as
    // storeBaseline writes for a path that is gone, leaves the hash unset.
    if (bson_iter_init_find(&iter, item, "hash") && BSON_ITER_HOLDS_UTF8(&iter)) {
      entry.hash = textOf(item, "hash");
      // A baseline stored before attributes were kept has none.
      entry.attributes = binaryOf(item, kAttributesKey);
    }
    baseline.entries.push_back(std::move(entry));
  });
  return baseline;
}

// Appends to out without clearing it. When the cursor fails midway the records read so far stay
// there, so out counts only if the result is true.
bool findCheckRecords(mongoc_client_t* client, const DBConnect& db, const bson_t* filter,
                      std::vector<CheckRecord>* out) {
  CollectionPtr collection = openCollection(client, db, kCheckRecordCollection);
  CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), filter, nullptr, nullptr),
                   mongoc_cursor_destroy);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    CheckRecord record = readCheckRecord(document);
    if (!record.reportID.empty()) out->push_back(std::move(record));
  }
  return cursorEnded(cursor.get(), client, std::string("find ") + kCheckRecordCollection);
}

}  // namespace

// Folds runs of slashes and drops the last one: "/srv//data/" gives "/srv/data". The root stays
// "/", and "//" becomes "/" too. It works on text alone, so "." , ".." and symbolic links are not
// resolved.
std::string groupPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The group is not stored in the report as such but built from its fields, with the path
// normalized so that it compares equal to a group made from the settings.
Group groupOf(const Report& report) {
  return {report.ReportName, report.Host, groupPath(report.Path)};
}

// For the root "/srv/data", "/srv/data/a" gives "a". The slash test keeps "/srv/database/a" whole,
// and the root itself, or a path already relative, also comes back unchanged. Callers that want ""
// for the root handle that themselves.
std::string pathBelow(std::string_view root, std::string_view file) {
  if (file.size() > root.size() + 1 && file.starts_with(root) && file[root.size()] == '/') {
    return std::string(file.substr(root.size() + 1));
  }
  return std::string(file);
}

// The sizes are compared first, so path[dir.size()] is read only when path is longer than dir.
// "a/b" lies below "a", "ab" does not.
bool isAtOrBelow(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Turns a relative path back into a full one: "" gives the root itself. The root "/" has its own
// case, since joining with a slash would give "//etc" for "etc".
std::string pathUnder(std::string_view groupRoot, std::string_view below) {
  if (below.empty()) return std::string(groupRoot);
  if (groupRoot == "/") return "/" + std::string(below);
  return std::string(groupRoot) + "/" + std::string(below);
}

// There is no range check, so state has to be one of the values that kStateNames covers.
const char* stateName(ReportState state) { return kStateNames[static_cast<int>(state)]; }

// Returns 1 on the first call, since $inc counts a missing field as 0, and one more each time. A
// number is used up even if the write it was meant for fails, so gaps are normal and only the
// order counts.
std::optional<std::int64_t> nextSequence(mongoc_client_t* client, const DBConnect& db) {
  BsonPtr update(BCON_NEW("$inc", "{", "value", BCON_INT64(1), "}"), bson_destroy);
  std::optional<BsonPtr> counter = bumpCounter(client, db, "order", update.get());
  if (!counter) return std::nullopt;
  return numberOf(counter->get(), "value");
}

// Has three outcomes: nothing when the command failed, 0 when the reply has no localTime, else
// milliseconds since the epoch. Callers go on with 0 as a time that is not known.
std::optional<std::int64_t> serverTime(mongoc_client_t* client) {
  BsonPtr command(BCON_NEW("isMaster", BCON_INT32(1)), bson_destroy);
  bson_t reply;
  bson_error_t error;
  const bool done =
      mongoc_client_command_simple(client, "admin", command.get(), nullptr, &reply, &error);
  BsonPtr replyOwner(&reply, bson_destroy);
  if (!done) {
    commandFailed(client, "isMaster", error);
    return std::nullopt;
  }
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &reply, "localTime") || !BSON_ITER_HOLDS_DATE_TIME(&iter)) {
    return std::int64_t{0};
  }
  return bson_iter_date_time(&iter);
}

// Written as an upsert on the report's ID, so a second call for the same report updates its record
// rather than adding another. The state is fixed to storing, whatever record.state says.
bool beginCheckRecord(mongoc_client_t* client, const DBConnect& db, const CheckRecord& record) {
  return setFields(client, db, kCheckRecordCollection, oidOf(record.reportID), true,
                   [&](bson_t* set) {
                     appendGroup(set, record.group);
                     bson_append_int64(set, "sequence", -1, record.sequence);
                     appendText(set, "state", stateName(ReportState::kStoring));
                     // A time that is not known is left out; it then reads back as 0, which
                     // beingStored takes as still being stored.
                     if (record.storedAt != 0) {
                       bson_append_date_time(set, "storedAt", -1, record.storedAt);
                     }
                   });
}

// Completes the record that beginCheckRecord made; its group, sequence and time stay because $set
// does not name them. Without the upsert, a record deleted in between is not brought back as one
// that lacks those fields.
bool finishCheckRecord(mongoc_client_t* client, const DBConnect& db, const CheckRecord& record) {
  return setFields(client, db, kCheckRecordCollection, oidOf(record.reportID), false,
                   [&](bson_t* set) {
                     appendText(set, "state", stateName(record.state));
                     bson_append_int64(set, "files", -1, record.files);
                     appendUnreadable(set, record.unreadable);
                   });
}

bool readGroupRecords(mongoc_client_t* client, const DBConnect& db, const Group& group,
                      std::vector<CheckRecord>* out) {
  bson_t filter = BSON_INITIALIZER;
  BsonPtr owner(&filter, bson_destroy);
  appendGroup(&filter, group);
  return findCheckRecords(client, db, &filter, out);
}

// A null reportIDs leaves the filter empty and reads every record. An empty list is different: $in
// with no values matches nothing.
bool readCheckRecords(mongoc_client_t* client, const DBConnect& db,
                      const std::vector<std::string>* reportIDs, std::vector<CheckRecord>* out) {
  bson_t filter = BSON_INITIALIZER;
  BsonPtr owner(&filter, bson_destroy);
  if (reportIDs != nullptr) {
    bson_t id;
    bson_t in;
    bson_append_document_begin(&filter, "_id", -1, &id);
    bson_append_array_begin(&id, "$in", -1, &in);
    std::size_t i = 0;
    for (const std::string& reportID : *reportIDs) {
      const bson_oid_t oid = oidOf(reportID);
      bson_append_oid(&in, std::to_string(i++).c_str(), -1, &oid);
    }
    bson_append_array_end(&id, &in);
    bson_append_document_end(&filter, &id);
  }
  return findCheckRecords(client, db, &filter, out);
}

// Takes the sequence and the time first and writes last, so a failure on the way leaves no
// half-made document. The fields of *baseline may have changed by then, so its id means a stored
// baseline only after true.
bool storeBaseline(mongoc_client_t* client, const DBConnect& db, Baseline* baseline) {
  std::optional<std::int64_t> sequence = nextSequence(client, db);
  if (!sequence) return false;
  baseline->sequence = *sequence;
  std::optional<std::int64_t> now = serverTime(client);
  if (!now) return false;
  baseline->acceptedAt = *now;
  bson_oid_t id;
  // The id is made here and not by the server, so the caller knows it without reading it back.
  // Being new, it matches no document, and the upsert below adds a baseline next to the older
  // ones.
  bson_oid_init(&id, nullptr);
  baseline->id.assign(reinterpret_cast<const char*>(id.bytes), sizeof id.bytes);
  const bson_oid_t report = oidOf(baseline->reportID);
  return setFields(client, db, kBaselineCollection, id, true, [&](bson_t* set) {
    appendGroup(set, baseline->group);
    bson_append_oid(set, "report", -1, &report);
    bson_append_int64(set, "sequence", -1, baseline->sequence);
    appendText(set, "how", baseline->how);
    appendText(set, "user", baseline->user);
    appendText(set, "sudoUser", baseline->sudoUser);
    appendText(set, "databaseUser", baseline->databaseUser);
    bson_t list;
    bson_append_array_begin(set, "entries", -1, &list);
    // The array keeps the order of the entries, and applyBaselineEntries later relies on their
    // being sorted by path.
    std::size_t i = 0;
    for (const BaselineEntry& entry : baseline->entries) {
      const std::string key = std::to_string(i++);
      bson_t item;
      bson_append_document_begin(&list, key.c_str(), -1, &item);
      appendText(&item, "path", entry.path);
      // A path that is gone gets an explicit null, while an entry without a digest gets an empty
      // text; readBaseline tells the two apart by type. Empty attributes are left out and read
      // back as empty.
      if (entry.hash) {
        appendText(&item, "hash", *entry.hash);
        if (!entry.attributes.empty()) appendAttributes(&item, entry.attributes);
      } else {
        bson_append_null(&item, "hash", -1);
      }
      bson_append_document_end(&list, &item);
    }
    bson_append_array_end(set, &list);
    if (baseline->acceptedAt != 0)
      bson_append_date_time(set, "acceptedAt", -1, baseline->acceptedAt);
  });
}

// Older baselines stay in the collection, so this reads them all and keeps the newest of each
// group. A null group reads every group.
bool readBaselines(mongoc_client_t* client, const DBConnect& db, const Group* group,
                   std::vector<Baseline>* out) {
  CollectionPtr collection = openCollection(client, db, kBaselineCollection);
  bson_t filter = BSON_INITIALIZER;
  BsonPtr owner(&filter, bson_destroy);
  if (group != nullptr) appendGroup(&filter, *group);
  CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), &filter, nullptr, nullptr),
                   mongoc_cursor_destroy);
  std::map<Group, Baseline> newest;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    Baseline baseline = readBaseline(document);
    if (baseline.reportID.empty()) continue;
    // Passes a copy, because baseline is still needed on the next line when the group is already
    // there. With sequences 3, 9 and 5, 3 goes in, 9 replaces it and 5 is dropped. On a tie the
    // one read first stays.
    auto [place, added] = newest.try_emplace(baseline.group, baseline);
    if (!added && baseline.sequence > place->second.sequence) place->second = std::move(baseline);
  }
  // The results go to out only after the cursor has ended well. A newest baseline taken from part
  // of the documents could be an old one, so a failed read adds nothing.
  if (!cursorEnded(cursor.get(), client, std::string("find ") + kBaselineCollection)) return false;
  for (auto& [key, baseline] : newest) out->push_back(std::move(baseline));
  return true;
}

std::optional<Baseline> currentBaseline(mongoc_client_t* client, const DBConnect& db,
                                        const Group& group, bool* ok) {
  std::vector<Baseline> found;
  *ok = readBaselines(client, db, &group, &found);
  // An empty result with *ok true means that the group has no baseline; with *ok false it means
  // nothing was learned. Callers have to tell these apart.
  if (!*ok || found.empty()) return std::nullopt;
  // The filter names one group and readBaselines gives one baseline for each, so the first is the
  // only one.
  return std::move(found.front());
}

bool deleteCheckRecord(mongoc_client_t* client, const DBConnect& db, const std::string& reportID) {
  CollectionPtr collection = openCollection(client, db, kCheckRecordCollection);
  const bson_oid_t id = oidOf(reportID);
  BsonPtr filter(BCON_NEW("_id", BCON_OID(&id)), bson_destroy);
  bson_error_t error;
  // Deleting a record that is not there is no error for the driver, so the result is true then as
  // well.
  if (!mongoc_collection_delete_one(collection.get(), filter.get(), nullptr, nullptr, &error)) {
    return commandFailed(client, std::string("delete ") + kCheckRecordCollection, error);
  }
  return true;
}

// Returns positions in reports and leaves the list itself as it is. For reports A with sequence 5,
// B without a record and C with 8, the result is 2, 0, 1.
std::vector<std::size_t> newestFirst(const std::vector<Report>& reports,
                                     const std::map<std::string, CheckRecord>& records) {
  // A report without a record keeps -1. That is below the 0 of a record that has no sequence, so
  // reports without a record come last.
  std::vector<std::int64_t> sequence(reports.size(), -1);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (auto found = records.find(reports[i].Id); found != records.end()) {
      sequence[i] = found->second.sequence;
    }
  }
  std::vector<std::size_t> order(reports.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (sequence[a] != sequence[b]) return sequence[a] > sequence[b];
    // An ObjectId starts with its creation time in seconds, highest byte first, so the larger
    // bytes belong to the newer report. This orders the reports that have no sequence to compare.
    return reports[a].Id > reports[b].Id;
  });
  return order;
}

bool readRecordsOf(mongoc_client_t* client, const DBConnect& db, const std::vector<Report>& reports,
                   std::map<std::string, CheckRecord>* out) {
  std::vector<std::string> ids;
  for (const Report& report : reports) {
    // An ID of another length cannot be an ObjectId, so no record could be found by it.
    if (report.Id.size() == sizeof(bson_oid_t)) ids.push_back(report.Id);
  }
  std::vector<CheckRecord> records;
  // Past a few hundred reports, one read of every record costs less than
  // sending every identifier.
  if (!readCheckRecords(client, db, ids.size() > 500 ? nullptr : &ids, &records)) return false;
  for (CheckRecord& record : records) {
    // Copied before the call, because the record that holds the ID is moved from in it. When every
    // record was read, out also receives records of reports that are not in the list.
    std::string id = record.reportID;
    out->insert_or_assign(std::move(id), std::move(record));
  }
  return true;
}

// Tells a store in progress from one that broke off: a report counts as being stored only while it
// is younger than kStoringGraceMs. A now of 0, as serverTime gives when it has no time, is
// replaced by the local clock.
bool beingStored(const Report& report, const CheckRecord* record, std::int64_t now) {
  if (now == 0) {
    now = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
  }
  if (record != nullptr) {
    // Where there is a record it decides alone, and a state other than storing ends the question
    // at once. A record without a time cannot be seen to be old, so it counts as still being
    // stored.
    return record->state == ReportState::kStoring &&
           (record->storedAt == 0 || now - record->storedAt < kStoringGraceMs);
  }
  if (report.Id.size() != sizeof(bson_oid_t)) return false;
  bson_oid_t oid;
  std::memcpy(oid.bytes, report.Id.data(), sizeof oid.bytes);
  // Without a record the age comes from the ObjectId. Its time is in whole seconds, so 1700000000
  // becomes 1700000000000 to compare with now in milliseconds. An age equal to the limit is
  // already over it.
  return now - static_cast<std::int64_t>(bson_oid_get_time_t(&oid)) * 1000 < kStoringGraceMs;
}

FileDigests digestsBelow(FileDigests digests, std::string_view root) {
  for (auto& [path, digest] : digests) path = pathBelow(root, path);
  // Cutting off the root can make two paths equal, so duplicates are removed after the sort. A
  // stable sort keeps equal paths in their old order, and std::unique then keeps the first of
  // them.
  std::stable_sort(digests.begin(), digests.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  digests.erase(std::unique(digests.begin(), digests.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                digests.end());
  return digests;
}

TreeEntries entriesBelow(TreeEntries entries, std::string_view root) {
  for (TreeEntry& entry : entries) {
    // Here the root itself becomes "", unlike in digestsBelow, because a tree may hold an entry
    // for its own root. That is the form isSelected and pathUnder expect.
    entry.path = entry.path == root ? std::string() : pathBelow(root, entry.path);
  }
  const auto byPath = [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; };
  // Entries that are already in order, which is checked in one pass, are spared the sort. The
  // order is by bytes, as in findEntry and the map in applyEntries.
  if (!std::is_sorted(entries.begin(), entries.end(), byPath)) {
    std::stable_sort(entries.begin(), entries.end(), byPath);
  }
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const TreeEntry& a, const TreeEntry& b) { return a.path == b.path; }),
      entries.end());
  return entries;
}

// Lays the baseline's own entries over those of its report. With stored a=1, b=2, c=3 and entries
// b gone, d=4, the result is a=1, c=3, d=4. If either list were unsorted, overridden values could
// stay in the result.
TreeEntries applyBaselineEntries(TreeEntries stored, const std::vector<BaselineEntry>& entries) {
  if (entries.empty()) return stored;
  // Both sorted by path: merge, the baseline's entries winning.
  TreeEntries out;
  out.reserve(stored.size() + entries.size());
  auto s = stored.begin();
  auto e = entries.begin();
  while (s != stored.end() || e != entries.end()) {
    // A stored entry is taken unchanged while its path comes before the next baseline entry, or
    // when no baseline entries are left.
    if (e == entries.end() || (s != stored.end() && s->path < e->path)) {
      out.push_back(std::move(*s++));
      continue;
    }
    // The stored entry of the same path is dropped here, whether the baseline replaces it or says
    // that it is gone.
    if (s != stored.end() && s->path == e->path) ++s;
    // An entry that is gone adds nothing, so the path is missing from the result.
    if (e->hash) out.push_back({e->path, *e->hash, e->attributes});
    ++e;
  }
  return out;
}

FileDigests fileDigestsOf(const TreeEntries& entries) {
  FileDigests digests;
  for (const TreeEntry& entry : entries) {
    // Entries with an empty hash have no digest to compare and are left out. The order stays, so
    // the digests of a sorted tree are sorted too.
    if (!entry.hash.empty()) digests.emplace_back(entry.path, entry.hash);
  }
  return digests;
}

// Gives the tree of one report with its paths relative to the report's own root, sorted and
// without duplicates. *out is replaced only when the read succeeds.
bool readTreeEntries(mongoc_client_t* client, const DBConnect& db, const Report& report,
                     TreeEntries* out) {
  TreeEntries stored;
  if (!readReportEntries(client, db, oidOf(report.Id), &stored)) return false;
  *out = entriesBelow(std::move(stored), report.Path);
  return true;
}

// The report passed in has to be the one that baseline.reportID names; this is not checked here,
// and another report would give a mix of both. The result has the same form as that of
// readTreeEntries, so the two can be compared directly.
bool readBaselineEntries(mongoc_client_t* client, const DBConnect& db, const Baseline& baseline,
                         const Report& report, TreeEntries* out) {
  TreeEntries stored;
  if (!readTreeEntries(client, db, report, &stored)) return false;
  *out = applyBaselineEntries(std::move(stored), baseline.entries);
  return true;
}

}  // namespace integrity
