// A numbered group of a stored object's children: an object of the group's
// own class that has no record. It stands between the owner and the
// children its class puts into the group, is made fresh for every request
// and deletes itself at its last release; it holds a reference to its owner
// while it lives.
#pragma once

#include <cstdint>

#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class GroupHandler : public tqlengine::TqlObjectHandler {
  public:
    // Takes over the reference to the owner; the record is the owner's
    // class schema's description of the group.
    GroupHandler(tqlengine::TqlObjectHandlerRef owner, int32_t group, const GroupRecord& record);

    // The owner's identifier and the group number: a fourth word is
    // error::ERange.
    tql::id_t id() const override;
    tql::version_t tqlVersion() const override { return {}; }
    void tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                             const tql::select_node_t& step) override;
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override { return owner_; }
    tql::origin_t tqlOrigin() override { return owner_->tqlOrigin(); }
    // The owner's class schema encodes the group.
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    // Changes nothing.
    int32_t tqlUpdate(const tql::version_t&, const tql::version_t&, const tql::property_vector&,
                      int32_t) override {
        return 0;
    }
    // errors::tql code 13 "Cannot delete this object".
    void tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) override;
    tqlengine::TqlIdResolver* obviousMatchResolver() override;
    void tqlAddRef() override {}
    void releaseHook() override { delete this; }

    ObjectHandler& owner() const { return static_cast<ObjectHandler&>(*owner_); }
    int32_t group() const { return group_; }
    const GroupRecord& record() const { return record_; }

  private:
    tqlengine::TqlObjectHandlerRef owner_;
    int32_t group_;
    const GroupRecord& record_;
};

}  // namespace dbcache
