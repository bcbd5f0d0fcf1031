// A placeholder for an object that is named but not loaded, or not made
// yet: it carries an identity (up to three words) and a parent, and answers
// its parent through the registered resolvers, so that a walk up from it
// finds the would-be object's ancestors. Everything else is refused with
// error::EFatal naming the operation.
#pragma once

#include "common/identifiers.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class FakeObjectHandler : public tqlengine::TqlObjectHandler {
  public:
    FakeObjectHandler(tql::id_t identity, mdb::NodeId parent);

    tql::id_t id() const override { return identity_; }
    tql::version_t tqlVersion() const override;
    uint32_t tqlFlags() const override;
    tqlengine::TqlInternalId tqlInternalId() const override;
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override;
    void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                   int32_t flags) override;
    // Taking a first reference again is refused too, with the text
    // "FakeObjectHandler::tqlOrigin" that its callers know.
    void tqlAddRef() override;
    void releaseHook() override { delete this; }

    mdb::NodeId parent() const { return parent_; }

  private:
    tql::id_t identity_;
    mdb::NodeId parent_;
};

}  // namespace dbcache
