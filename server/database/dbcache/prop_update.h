// A pending change of one stored property of an object: empty, a value to
// put into the record, or the removal of the property. Committing it
// rewrites the object's record with that one change, notes the object as
// changed in the open transaction and keeps the object cache in step; the
// mark indexes change their members this way.
#pragma once

#include <cstdint>
#include <memory>

#include "server/database/mdb/property.h"

namespace dbcache {

class ObjectHandler;

class PropUpdate {
  public:
    PropUpdate() = default;
    static PropUpdate put(std::unique_ptr<mdb::Property> value);
    static PropUpdate remove(uint32_t number);

    bool empty() const { return !value_ && !removal_; }
    bool removes() const { return removal_; }
    // The value to put; reading an empty update is an assertion.
    const mdb::Property& operator*() const;
    const mdb::Property* operator->() const { return &**this; }

    // Applies the change to the handler's stored record. Committing an
    // empty update is an assertion.
    void commit(ObjectHandler& handler) const;

  private:
    std::unique_ptr<mdb::Property> value_;
    bool removal_ = false;
    uint32_t number_ = 0;
};

}  // namespace dbcache
