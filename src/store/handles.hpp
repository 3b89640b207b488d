// SPDX-License-Identifier: Apache-2.0

// Owning pointers for the database driver's handles. Each one frees its handle
// with the driver's own destroy function. Declare them in the order they are
// acquired: the driver wants a cursor or bulk operation freed before its
// collection, and a collection before its client.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace integrity {

using UriPtr = std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)>;
using ClientPtr = std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)>;
using ApmCallbacksPtr =
    std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, decltype(&mongoc_bulk_operation_destroy)>;
// Also fits a bson_t on the stack after bson_init: bson_destroy then frees
// only its heap buffer. bson_t carries an alignment attribute that a template
// argument drops; harmless here, as only the pointer is stored.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, decltype(&bson_destroy)>;
#pragma GCC diagnostic pop

}  // namespace integrity
