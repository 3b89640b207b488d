// SPDX-License-Identifier: Apache-2.0

#include "store/insert.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/handles.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Size of the groups in which a command that a server refused as a whole is
// sent again.
constexpr std::size_t kRetryGroup = 100;

// Documents to send, by index; `again` once they have been sent before, so
// that some of them may already be stored.
struct Group {
  std::vector<std::size_t> items;
  bool again = false;
};

struct Refusal {
  std::size_t position = 0;  // in the group
  std::int64_t code = -1;
  std::string message;
};

// What one bulk insert of a group came back with.
struct Outcome {
  bool done = false;
  std::size_t inserted = 0;
  std::vector<Refusal> refused;
  bool allQueued = true;
  bson_error_t error{};
  // The text of a writeConcernError: the documents reached the server, but
  // not as durably as asked (with w=majority, an election may roll them back).
  std::string concernError;
};

void noteError(InsertTally* tally, const std::string& text) {
  if (tally->error.empty()) tally->error = text.empty() ? "unknown error" : text;
}

std::int64_t numberAt(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_NUMBER(&iter)) return -1;
  return bson_iter_as_int64(&iter);
}

std::string textAt(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_UTF8(&iter)) return {};
  return bson_iter_utf8(&iter, nullptr);
}

bool duplicateKey(std::int64_t code) { return code == 11000 || code == 11001 || code == 12582; }

// Server errors about one document (duplicate key, failed validation) rather
// than about the whole command.
bool documentRefused(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER && (duplicateKey(error.code) || error.code == 121);
}

// The documents the server refused, by their position in the group; queued
// maps the bulk's positions to the group's.
std::vector<Refusal> refusalsIn(const bson_t* reply, const std::vector<std::size_t>& queued) {
  std::vector<Refusal> refused;
  bson_iter_t iter;
  bson_iter_t entry;
  if (!bson_iter_init_find(&iter, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &entry)) {
    return refused;
  }
  while (bson_iter_next(&entry)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&entry)) continue;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&entry, &length, &data);
    bson_t error;
    if (!bson_init_static(&error, data, length)) continue;
    std::int64_t index = numberAt(&error, "index");
    if (index < 0 || static_cast<std::size_t>(index) >= queued.size()) continue;
    refused.push_back({queued[static_cast<std::size_t>(index)], numberAt(&error, "code"),
                       textAt(&error, "errmsg")});
  }
  return refused;
}

// The text of the first writeConcernError of a bulk insert's reply, or
// nothing when there is none.
std::optional<std::string> concernErrorIn(const bson_t* reply) {
  bson_iter_t iter;
  bson_iter_t entry;
  if (!bson_iter_init_find(&iter, reply, "writeConcernErrors") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &entry) || !bson_iter_next(&entry)) {
    return std::nullopt;
  }
  std::string text;
  if (BSON_ITER_HOLDS_DOCUMENT(&entry)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&entry, &length, &data);
    bson_t error;
    if (bson_init_static(&error, data, length)) text = textAt(&error, "errmsg");
  }
  return text.empty() ? "write concern error" : text;
}

Outcome sendGroup(mongoc_collection_t* collection, const Group& group,
                  const DocumentWriter& write) {
  Outcome outcome;
  BsonPtr unordered(BCON_NEW("ordered", BCON_BOOL(false)), bson_destroy);
  // The driver's own check would refuse a path that is not UTF-8; the bytes
  // are stored as they are instead.
  BsonPtr unchecked(BCON_NEW("validate", BCON_BOOL(false)), bson_destroy);
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(collection, unordered.get()),
               mongoc_bulk_operation_destroy);
  // On the stack, where it keeps the alignment the library declares for it.
  bson_t document;
  bson_init(&document);
  BsonPtr documentOwner(&document, bson_destroy);
  std::vector<std::size_t> queued;
  for (std::size_t position = 0; position < group.items.size(); ++position) {
    bson_reinit(&document);
    write(group.items[position], &document);
    bson_error_t error;
    if (mongoc_bulk_operation_insert_with_opts(bulk.get(), &document, unchecked.get(), &error)) {
      queued.push_back(position);
    } else {
      outcome.refused.push_back({position, -1, error.message});
      outcome.allQueued = false;
    }
  }
  if (queued.empty()) return outcome;

  bson_t reply;
  outcome.done = mongoc_bulk_operation_execute(bulk.get(), &reply, &outcome.error) != 0;
  BsonPtr replyOwner(&reply, bson_destroy);
  outcome.inserted =
      static_cast<std::size_t>(std::max<std::int64_t>(numberAt(&reply, "nInserted"), 0));
  std::vector<Refusal> refused = refusalsIn(&reply, queued);
  outcome.refused.insert(outcome.refused.end(), refused.begin(), refused.end());
  if (std::optional<std::string> text = concernErrorIn(&reply)) outcome.concernError = *text;
  if (!outcome.allQueued) outcome.done = false;
  return outcome;
}

// Adds the documents the server confirmed to tally, with those refused as
// duplicates after an earlier send: they arrived then. After a
// writeConcernError these are unconfirmed instead. Notes the error of the
// others it refused.
void countAnswered(const Group& group, const Outcome& outcome, InsertTally* tally) {
  std::size_t confirmed = outcome.inserted;
  for (const Refusal& refusal : outcome.refused) {
    if (group.again && duplicateKey(refusal.code)) {
      ++confirmed;
    } else {
      noteError(tally, refusal.message);
    }
  }
  if (outcome.concernError.empty()) {
    tally->stored += confirmed;
  } else {
    tally->unconfirmed += confirmed;
    noteError(tally, outcome.concernError);
  }
}

// Counts what is left when no server came back: of the group in flight, what
// the server did not answer for, and the groups still to send. Those sent
// before may be stored; the others certainly are not.
void countUnanswered(const Group& group, const Outcome& outcome, const std::vector<Group>& pending,
                     InsertTally* tally) {
  countAnswered(group, outcome, tally);
  std::size_t settled = std::min(outcome.inserted + outcome.refused.size(), group.items.size());
  if (group.again) tally->unconfirmed += group.items.size() - settled;
  for (const Group& left : pending) {
    if (left.again) tally->unconfirmed += left.items.size();
  }
}

// The group's documents after `next` go again, as do those of a command
// refused as a whole, in smaller groups. Some servers do not keep going
// after a refused document as an unordered insert should. Those that stop at
// the first one stored the documents before it. Those that refuse the whole
// command stored nothing: its documents are sent again in small groups, and a
// group refused again one by one, so that each refused document costs a
// bounded number of extra round trips.
// Whether the server refused the whole command for a document of it, storing
// nothing: its documents then go again in smaller groups.
bool refusedAsAWhole(const Group& group, const Outcome& outcome) {
  return outcome.refused.empty() && outcome.inserted == 0 && group.items.size() > 1 &&
         documentRefused(outcome.error);
}

void queueTheRest(const Group& group, const Outcome& outcome, std::vector<Group>* pending) {
  std::size_t size = group.items.size();
  std::size_t next = outcome.inserted + 1;
  if (outcome.refused.size() == 1 && outcome.refused[0].position == outcome.inserted &&
      next < size) {
    pending->push_back(
        {{group.items.begin() + static_cast<std::ptrdiff_t>(next), group.items.end()},
         group.again});
  } else if (refusedAsAWhole(group, outcome)) {
    std::size_t step = size > kRetryGroup ? kRetryGroup : 1;
    for (std::size_t end = size; end > 0;) {
      std::size_t start = end - std::min(step, end);
      pending->push_back({{group.items.begin() + static_cast<std::ptrdiff_t>(start),
                           group.items.begin() + static_cast<std::ptrdiff_t>(end)},
                          group.again});
      end = start;
    }
  }
}

}  // namespace

Outage::Clock::time_point Outage::begin(Clock::time_point began) {
  std::lock_guard lock(mutex_);
  if (!giveUpAt_) giveUpAt_ = began + kServerWait;
  return *giveUpAt_;
}

void Outage::end() {
  std::lock_guard lock(mutex_);
  giveUpAt_.reset();
}

std::optional<Outage::Clock::time_point> Outage::giveUpAt() const {
  std::lock_guard lock(mutex_);
  return giveUpAt_;
}

std::chrono::milliseconds waitLeft(const Outage& outage) {
  std::optional<Outage::Clock::time_point> giveUpAt = outage.giveUpAt();
  if (!giveUpAt) return kServerWait;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *giveUpAt - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool worthResending(const bson_error_t& error, bool direct) {
  if (serverLost(error)) return true;
  if (error.domain != MONGOC_ERROR_SERVER) return false;
  switch (error.code) {
    case 6:      // HostUnreachable
    case 7:      // HostNotFound
    case 89:     // NetworkTimeout
    case 91:     // ShutdownInProgress
    case 9001:   // SocketException
    case 11600:  // InterruptedAtShutdown
      return true;
    case 189:    // PrimarySteppedDown
    case 10107:  // NotWritablePrimary
    case 11602:  // InterruptedDueToReplStateChange
    case 13435:  // NotPrimaryNoSecondaryOk
    case 13436:  // NotPrimaryOrSecondary
      // Another member takes over, unless this is the only server we use.
      return !direct;
    default:
      return false;
  }
}

void insertDocuments(mongoc_collection_t* collection, bool direct, std::size_t count,
                     const DocumentWriter& write, Outage* outage, InsertTally* tally) {
  using Clock = std::chrono::steady_clock;
  std::vector<Group> pending(1);
  for (std::size_t i = 0; i < count; ++i) pending[0].items.push_back(i);
  while (!pending.empty()) {
    Group group = std::move(pending.back());
    pending.pop_back();
    if (group.items.empty()) continue;
    const Clock::time_point sentAt = Clock::now();
    Outcome outcome = sendGroup(collection, group, write);

    if (!outcome.done && worthResending(outcome.error, direct)) {
      // A send that found no server reached none; the driver has looked for
      // one since sentAt, for as long as kServerWait, so the outage began
      // then at the latest. A broken connection may have carried the
      // documents to the server, which was there until now: whatever of the
      // group arrived is stored under its own _id and, sent again, comes
      // back as a duplicate.
      bool reachedNone = outcome.error.domain == MONGOC_ERROR_SERVER_SELECTION;
      const Clock::time_point giveUpAt = outage->begin(reachedNone ? sentAt : Clock::now());
      group.again = group.again || !reachedNone;
      // A server that answers only to break the connection again is waited
      // for as long as one that is gone, but no longer.
      if (!reachedNone && Clock::now() < giveUpAt) {
        pending.push_back(std::move(group));
        continue;
      }
      countUnanswered(group, outcome, pending, tally);
      noteError(tally, driverErrorText(outcome.error));
      tally->serverLost = true;
      return;
    }
    // A server answered: the outage, if there was one, is over.
    outage->end();

    countAnswered(group, outcome, tally);
    if (outcome.done) continue;
    if (outcome.refused.empty()) {
      if (group.again && group.items.size() == 1 && outcome.error.domain == MONGOC_ERROR_SERVER &&
          duplicateKey(outcome.error.code)) {
        ++tally->stored;
        continue;
      }
      // The error of a command refused as a whole is noted once one of its
      // documents is refused alone: all of them may yet be stored.
      if (!refusedAsAWhole(group, outcome)) noteError(tally, driverErrorText(outcome.error));
    }
    if (outcome.allQueued) queueTheRest(group, outcome, &pending);
  }
}

std::string notStoredText(std::size_t total, const InsertTally& tally) {
  std::size_t unknownOrMissing = total - std::min(tally.stored, total);
  std::size_t missing = unknownOrMissing - std::min(tally.unconfirmed, unknownOrMissing);
  std::string text = std::to_string(missing);
  if (missing != unknownOrMissing) text += " to " + std::to_string(unknownOrMissing);
  return text + " of " + std::to_string(total);
}

}  // namespace integrity
