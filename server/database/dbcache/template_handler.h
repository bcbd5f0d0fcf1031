// A template a class schema offers below a parent: a read-only object made
// of preset values, listed among the parent's children so that a client
// can show it and copy it. It holds a reference to its parent (a stored
// object, a group or another template), is made fresh for every request and
// deletes itself at its last release. Every change is refused.
#pragma once

#include <cstdint>

#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class TemplateHandler : public tqlengine::TqlObjectHandler {
  public:
    // The index-th template of the class schema below parent; takes over
    // the reference to the parent.
    TemplateHandler(NodetypeSchema& schema, tqlengine::TqlObjectHandlerRef parent, int32_t index,
                    TemplateEntry values);

    // The parent's identifier, or none below another template.
    tql::id_t id() const override;
    tql::version_t tqlVersion() const override { return {}; }
    uint32_t tqlFlags() const override { return tqlengine::kTemplateObject; }
    // Kind 1: the class number and the index.
    tqlengine::TqlInternalId tqlInternalId() const override {
        return tqlengine::TqlInternalId::indexed(classNumber(), index_);
    }
    // The templates below this template, for the template classes the
    // step asks for.
    void tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                             const tql::select_node_t& step) override;
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override { return parent_; }
    // The parent's origin (an empty one without parent), its kind the
    // class's, or 33 when the class keeps the parent's.
    tql::origin_t tqlOrigin() override;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    // errors::tql code 13: "Cannot create children of templates", "Cannot
    // update templates", "Cannot delete templates".
    int32_t tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                      const tql::property_vector&, int32_t) override;
    int32_t tqlUpdate(const tql::version_t&, const tql::version_t&, const tql::property_vector&,
                      int32_t) override;
    void tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) override;
    tqlengine::TqlIdResolver* obviousMatchResolver() override;
    void tqlAddRef() override {}
    void releaseHook() override { delete this; }

    NodetypeSchema& schema() const { return schema_; }
    node_type_t nodeType() const { return schema_.nodeType(); }
    int32_t index() const { return index_; }
    const TemplateEntry& values() const { return values_; }

  private:
    NodetypeSchema& schema_;
    tqlengine::TqlObjectHandlerRef parent_;
    int32_t index_;
    TemplateEntry values_;
};

}  // namespace dbcache
