/*
 * Supplies the reference count check of the time-series callbacks and the text and logging for
 * failed writes.
 */
#include "server/database/dbcache/tsdb_callback.h"

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/queue_names.h"
#include "server/database/dbcache/request_state.h"

AsyncTsdbCallback::~AsyncTsdbCallback() = default;

void AsyncTsdbCallback::idle() {}

// The test comes before the decrement because the count is unsigned and would wrap at 0. The
// caller acts on true; nothing is deleted here.
bool AsyncTsdbCallback::decRefCount() {
    if (refCount_ == 0) error::assertFail("AsyncTsdbCallback::decRefCount would go below zero");
    return --refCount_ == 0;
}

namespace dbcache {

// Reads the current request's sender, so build the prefix while that request is being handled, not
// when the answer arrives.
std::string putFailurePrefix(int32_t dataType, uint32_t propertyId, const std::string& idText) {
    return "Error putting datatype " + std::to_string(dataType) + " into " +
           tql::propertyName(propertyId) + " of " + idText + " by " +
           queues::queueName(requestSender());
}

void PutDataRecord::error(const std::string& text) { log_message(prefix_ + ": " + text, 0); }

}  // namespace dbcache
