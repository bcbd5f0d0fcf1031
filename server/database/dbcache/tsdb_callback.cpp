#include "server/database/dbcache/tsdb_callback.h"

#include "common/errors.h"
#include "common/logging.h"

AsyncTsdbCallback::~AsyncTsdbCallback() = default;

void AsyncTsdbCallback::idle() {}

bool AsyncTsdbCallback::decRefCount() {
    if (refCount_ == 0) error::assertFail("AsyncTsdbCallback::decRefCount would go below zero");
    return --refCount_ == 0;
}

namespace dbcache {

void PutDataRecord::error(const std::string& text) { log_message(prefix_ + ": " + text, 0); }

}  // namespace dbcache
