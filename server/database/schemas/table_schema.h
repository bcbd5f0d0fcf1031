// The class schema built from a class's rows. The class row gives node
// type, class id, origin kind and base; the property rows go through the
// kind factories into the property table; the children, sibling classes,
// computed values and hook strategies are kept for the hooks, which read
// them on every call. Only the special bodies of a few classes are code of
// their own (hooks.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "server/database/dbcache/check_schema.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/schemas/rows.h"

namespace schemas {

struct ComputedValue {
    uint32_t id;
    Compute compute;
};

// What a class's rows say beyond the property table.
class ClassTable {
  public:
    // rows begins with the class row and ends with its end row.
    explicit ClassTable(std::span<const Row> rows);

    const Row& classRow() const { return rows_.front(); }
    std::span<const Row> rows() const { return rows_; }
    // Every property row of the class in registration order: a check
    // class's base rows first, its forecast rows under their subtype keys
    // where the class names them.
    const std::vector<Row>& properties() const { return properties_; }
    // The alertStrategy default of a check class's CHECK_BASE row; none
    // for another class.
    const Row* checkBase() const { return checkBase_; }
    // The property row of a number for a subtype: its own or the one for
    // every subtype; null for none (the base's grid properties).
    const Row* propertyRow(uint32_t id, int32_t subtype) const;
    const std::vector<ComputedValue>& computed() const { return computed_; }
    const std::vector<ComputedValue>& templateComputed() const { return templateComputed_; }
    // The strategy of a slot, none when the class keeps the base's.
    Hook templates() const { return templates_; }
    Hook beforeStore() const { return beforeStore_; }
    Hook dataType() const { return dataType_; }
    Hook origin() const { return origin_; }
    Hook children() const { return children_; }
    Hook subtype() const { return subtype_; }
    Hook computedBody() const { return computedBody_; }
    Hook templateBody() const { return templateBody_; }
    Hook constraints() const { return constraints_; }
    // What a write or delete drops from a cache.
    Hook forgets() const { return forgets_; }
    Hook group() const { return group_; }
    Hook templatesBelowTemplate() const { return templatesBelowTemplate_; }
    Hook afterStore() const { return afterStore_; }

  private:
    std::span<const Row> rows_;
    std::vector<Row> properties_;
    const Row* checkBase_ = nullptr;
    std::vector<ComputedValue> computed_;
    std::vector<ComputedValue> templateComputed_;
    Hook templates_ = Hook::none;
    Hook beforeStore_ = Hook::none;
    Hook dataType_ = Hook::none;
    Hook origin_ = Hook::none;
    Hook children_ = Hook::none;
    Hook subtype_ = Hook::none;
    Hook computedBody_ = Hook::none;
    Hook templateBody_ = Hook::none;
    Hook constraints_ = Hook::none;
    Hook forgets_ = Hook::none;
    Hook group_ = Hook::none;
    Hook templatesBelowTemplate_ = Hook::none;
    Hook afterStore_ = Hook::none;
};

// Reached from any table-built class schema, whatever its base.
class TableBacked {
  public:
    virtual ~TableBacked();
    virtual const ClassTable& table() const = 0;
};

template <class Base>
class TableSchemaOf : public Base, public TableBacked {
  public:
    explicit TableSchemaOf(std::span<const Row> rows);

    const ClassTable& table() const override { return table_; }

    void encodeComputed(dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override;
    void encodeGroup(dbcache::ObjectHandler& owner, int32_t group,
                     dbcache::InheritanceChain& ownerChain, const tql::select_node_t& selection,
                     tql::property_map& result) override;
    void encodeTemplateComputed(tqlengine::TqlObjectHandler& templateHandler,
                                const tql::property_vector& templateValues,
                                const tql::select_node_t& selection,
                                tql::property_map& result) override;
    bool childrenHandlers(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                          const tql::select_node_t& step) override;
    void templatesOf(dbcache::TemplateEntries& out, dbcache::ObjectHandler& parent) override;
    void templatesOfTemplate(dbcache::TemplateEntries& out,
                             tqlengine::TqlObjectHandler& templateHandler) override;
    void checkConstraints(dbcache::ObjectHandler& handler, dbcache::ValueVector& values) override;
    void beforeStore(dbcache::ObjectHandler& handler, const tql::version_t& version,
                     dbcache::ValueVector& values) override;
    void checkDelete(dbcache::ObjectHandler& handler, const tql::version_t& version,
                     int32_t flags) override;
    void afterStore(dbcache::ObjectHandler& handler) override;
    tql::origin_t tqlOrigin(tql::origin_t origin, dbcache::ObjectHandler& handler) override;
    int32_t tsdbGetDataType(dbcache::ObjectHandler& handler, uint32_t propertyId) override;
    int32_t storedSubtypeOf(dbcache::InheritanceChain& chain) override;
    int32_t getSubtype(const dbcache::ValueVector& values) override;

  private:
    // The class's own rows into the schema, after the base's.
    void registerRows();

    ClassTable table_;
};

using TableSchema = TableSchemaOf<dbcache::NodetypeSchema>;
using SingletonTableSchema = TableSchemaOf<dbcache::SingletonSchema>;
using CheckTableSchema = TableSchemaOf<dbcache::CheckSchema>;

template <>
TableSchemaOf<dbcache::CheckSchema>::TableSchemaOf(std::span<const Row> rows);

extern template class TableSchemaOf<dbcache::NodetypeSchema>;
extern template class TableSchemaOf<dbcache::SingletonSchema>;
extern template class TableSchemaOf<dbcache::CheckSchema>;

// The check base's property schemas with the class's alertStrategy
// default.
dbcache::CheckBaseProperties checkBaseProperties(uint32_t alertStrategyDefault);

// The class schema of a class's rows, of the class row's base.
std::unique_ptr<dbcache::NodetypeSchema> buildClass(std::span<const Row> rows);

// The table of a class schema built from rows; null for another schema.
const ClassTable* classTableOf(const dbcache::NodetypeSchema* schema);

}  // namespace schemas
