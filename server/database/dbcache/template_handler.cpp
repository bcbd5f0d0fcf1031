/*
 * Presents a class schema's preset values as a read-only object whose identity and origin are
 * derived from the parent it holds. Create, update and delete all end in code 13 before touching
 * any state.
 */
#include "server/database/dbcache/template_handler.h"

#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"

namespace dbcache {

namespace {

// The origin kind of a template whose class keeps its parent's.
constexpr int32_t kTemplateOrigin = 33;

}  // namespace

// The schema is kept by reference and must outlive the template; the parent reference and the
// values are moved in.
TemplateHandler::TemplateHandler(NodetypeSchema& schema, tqlengine::TqlObjectHandlerRef parent,
                                 int32_t index, TemplateEntry values)
    : TqlObjectHandler(schema.tqlClass()),
      schema_(schema),
      parent_(std::move(parent)),
      index_(index),
      values_(std::move(values)) {}

// Without the cast, a template below a template would pass the question up and return the
// identifier of the object above them both.
tql::id_t TemplateHandler::id() const {
    if (!parent_ || dynamic_cast<const TemplateHandler*>(parent_.get()) != nullptr) return {};
    return parent_->id();
}

tql::origin_t TemplateHandler::tqlOrigin() {
    tql::origin_t origin = parent_ ? parent_->tqlOrigin() : tql::origin_t{};
    // Only the type is replaced; the rest of the parent's origin stays. With kKeepOrigin the type
    // becomes 33, otherwise the schema's own code.
    origin.type = schema_.originCode() == NodetypeSchema::kKeepOrigin ? kTemplateOrigin
                                                                      : schema_.originCode();
    return origin;
}

int32_t TemplateHandler::tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                                   const tql::property_vector&, int32_t) {
    throw errors::tql(13, "Cannot create children of templates");
}

int32_t TemplateHandler::tqlUpdate(const tql::version_t&, const tql::version_t&,
                                   const tql::property_vector&, int32_t) {
    throw errors::tql(13, "Cannot update templates");
}

void TemplateHandler::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    throw errors::tql(13, "Cannot delete templates");
}

tqlengine::TqlIdResolver* TemplateHandler::obviousMatchResolver() {
    return DbcacheIdResolver::instance();
}

}  // namespace dbcache
