#include "server/database/dbcache/fake_handler.h"

#include "common/errors.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbcache {

namespace {

[[noreturn]] void refuse(const char* operation) {
    throw error::EFatal(std::string("FakeObjectHandler::") + operation);
}

}  // namespace

FakeObjectHandler::FakeObjectHandler(tql::id_t identity, mdb::NodeId parent)
    : TqlObjectHandler(tqlengine::kTemplateClass),
      identity_(std::move(identity)),
      parent_(parent) {}

tql::version_t FakeObjectHandler::tqlVersion() const { refuse("tqlVersion"); }

uint32_t FakeObjectHandler::tqlFlags() const { refuse("tqlFlags"); }

tqlengine::TqlInternalId FakeObjectHandler::tqlInternalId() const { refuse("tqlInternalId"); }

tqlengine::TqlObjectHandlerRef FakeObjectHandler::tqlParentHandler() {
    if (parent_ == mdb::kNullNodeId) return nullptr;
    return tqlengine::resolveId(mdb::toId(parent_));
}

tql::origin_t FakeObjectHandler::tqlOrigin() { refuse("tqlOrigin"); }

void FakeObjectHandler::tqlEncode(const tql::select_node_t&, tql::property_map&) {
    refuse("tqlEncode");
}

int32_t FakeObjectHandler::tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                                     const tql::property_vector&, int32_t) {
    refuse("tqlCreate");
}

int32_t FakeObjectHandler::tqlUpdate(const tql::version_t&, const tql::version_t&,
                                     const tql::property_vector&, int32_t) {
    refuse("tqlUpdate");
}

void FakeObjectHandler::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    refuse("tqlDelete");
}

void FakeObjectHandler::tqlAddRef() { refuse("tqlOrigin"); }

}  // namespace dbcache
