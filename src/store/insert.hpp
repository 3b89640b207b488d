// SPDX-License-Identifier: Apache-2.0

// Inserting documents so that a connection that breaks part-way (a server
// that restarts, a replica-set election) loses none and stores none twice.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace integrity {

// What became of the documents given to insertDocuments.
struct InsertTally {
  std::size_t stored = 0;       // confirmed by the server, or refused as already there
  std::size_t unconfirmed = 0;  // sent but never confirmed for good: stored or not
  std::string error;            // the first error that left documents out, for the log
  bool serverLost = false;      // no server came back in time; nothing more can be sent
};

// The database's outage, if one lasts: from the send that found the
// connection broken, or found no server at all, until a server answers
// again. Each outage is waited out once, for kServerWait from its start, however
// many batches and connections of one operation meet it. Connections that
// send at once on several threads share one.
class Outage {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes an outage that began at `began`, unless one already lasts; returns
  // when the wait for the one that lasts is over.
  Clock::time_point begin(Clock::time_point began);
  // A server answered: the outage, if there was one, is over.
  void end();
  // When the wait for the outage that lasts is over, if one lasts.
  std::optional<Clock::time_point> giveUpAt() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> giveUpAt_;
};

// What is left of outage's wait (zero once it is over), or kServerWait when
// no outage lasts.
std::chrono::milliseconds waitLeft(const Outage& outage);

// Appends document `index` to an empty document. Its _id comes first and is
// the same each time the document is built, so that a document sent again
// cannot be stored twice. (As in handles.hpp, the template argument drops
// bson_t's alignment attribute, which is harmless for a pointer.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using DocumentWriter = std::function<void(std::size_t index, bson_t* document)>;
#pragma GCC diagnostic pop

// Inserts documents 0 to count - 1, built by write, in unordered bulk
// inserts, and adds what became of them to tally. A document the server
// refuses is left out, its error noted; one stored without the write concern
// asked for (a writeConcernError) counts as unconfirmed. When the connection
// breaks (or, unless `direct`, the server is no longer the primary), the
// documents of that command are sent again once a server answers, until
// *outage's wait is over; one refused as a duplicate key then had arrived
// before and counts as stored. When no server comes back in time, the
// documents that may have reached a server are counted unconfirmed, those
// that never did not at all, and tally->serverLost is set.
void insertDocuments(mongoc_collection_t* collection, bool direct, std::size_t count,
                     const DocumentWriter& write, Outage* outage, InsertTally* tally);

// Whether a failed command is worth sending again once a server is back: a
// broken connection, no usable server, a server shutting down, or, unless
// `direct`, a server that is no longer the primary.
bool worthResending(const bson_error_t& error, bool direct);

// How many of `total` documents are not stored: "N of M", or "N to K of M"
// when some were unconfirmed (at least N and at most K).
std::string notStoredText(std::size_t total, const InsertTally& tally);

}  // namespace integrity
