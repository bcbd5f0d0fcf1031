// The shared bodies: the computed values of the rows, the singleton rule
// and the incident series.
#include <cstdio>
#include <memory>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/ipv4.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/schemas/hooks.h"
#include "server/database/schemas/kinds.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;

// The "!" mark of a select step: every property.
constexpr int32_t kAllProperties = 2;
constexpr uint32_t kTsdbIncident = 2601;
// The enumeration of what a view's entry shows; clients have its texts.
constexpr uint32_t kViewTypeEnum = 0x1001D;
// The Tag object a node-class configuration is filed under.
constexpr uint32_t kTagId = 3557;

// The object's own stored values that the computed values of one encoding
// read, each loaded once.
class OwnValues {
  public:
    // The arguments are kept by reference, so they must outlive this object. encodeComputedValues
    // makes one per call on its stack, which also keeps cached values from reaching a later
    // encoding.
    OwnValues(const ClassTable& table, dbcache::NodetypeSchema& schema,
              dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain)
        : table_(table), schema_(schema), handler_(handler), chain_(chain) {}

    // The stored value of the object's own record; a null one raises the
    // storage engine's null-property error.
    const mdb::Property& load(uint32_t id) {
        // The values are held through pointers, so a reference returned earlier stays valid when
        // the vector grows during a later load.
        for (const Loaded& l : loaded_)
            if (l.id == id) return *l.value;
        // The row's kind decides the concrete type created here, and the unchecked casts elsewhere
        // depend on it. The value is cached only after its load succeeds, so a null one leaves no
        // entry and raises again on the next call.
        std::unique_ptr<mdb::Property> value = newStored(rowOf(id).kind, id);
        schemaOf(id).loadStored(*value, chain_);
        loaded_.push_back({id, std::move(value)});
        return *loaded_.back().value;
    }
    // The cast is unchecked: the row behind this id must be of a text kind.
    std::string text(uint32_t id) {
        return static_cast<const mdb::PropertyString&>(load(id)).value;
    }
    // The empty text for a null one.
    std::string textOrEmpty(uint32_t id) { return present(id) ? text(id) : std::string(); }
    // Widens dates, unsigned and signed numbers and two enumerations to one 64-bit type. A row of
    // another kind ends in the assertion, so a recipe that reads a number from a new kind needs a
    // branch here. A null value raises out of load.
    int64_t number(uint32_t id) {
        const mdb::Property& p = load(id);
        if (auto* d = dynamic_cast<const dbcache::StoredDate*>(&p)) return d->value;
        if (auto* u = dynamic_cast<const dbcache::StoredUnsigned*>(&p)) return u->value;
        if (auto* s = dynamic_cast<const dbcache::StoredSigned*>(&p)) return s->value;
        if (auto* e = dynamic_cast<const mdb::PropertyEnum<tql::report_text_type_t>*>(&p))
            return int64_t(e->value);
        if (auto* e = dynamic_cast<const mdb::PropertyEnum<scan::rule_type_t>*>(&p))
            return int64_t(e->value);
        error::assertFail("Computed value reads a number from another kind");
    }
    // A station's gid: the key a label is made of. Without it only the
    // request that asks for the label fails, as a database error.
    uint32_t gid(uint32_t id) {
        // Only the null error is translated, to code 14. Recipes that have an answer for a missing
        // gid must ask present first, or call number and meet the null error themselves.
        try {
            return uint32_t(number(id));
        } catch (const mdb::error_nullprop& x) {
            throw errors::tql(14, x.message());
        }
    }
    // Answers from the cache, then from the cheap test for a missing value, and only then by
    // loading. A true answer leaves the value cached, so the read that follows it costs no second
    // load.
    bool present(uint32_t id) {
        for (const Loaded& l : loaded_)
            if (l.id == id) return true;
        // Most objects lack most of the values asked after here (a tag
        // object, a gid): an unwinding load would cost more than the rest
        // of their encoding.
        rowOf(id);
        // Only a positive answer settles the matter; otherwise the load below decides, and its
        // null error also counts as absent.
        if (schemaOf(id).ownValueMissing(chain_)) return false;
        try {
            load(id);
            return true;
        } catch (const mdb::error_nullprop&) {
            return false;
        }
    }

  private:
    // The lookup takes the handler's subtype into account, so a property that belongs only to
    // another subtype trips the assertion too.
    const Row& rowOf(uint32_t id) const {
        const Row* row = table_.propertyRow(id, handler_.subtype());
        if (row == nullptr) error::assertFail("Computed value reads a property the class lacks");
        return *row;
    }
    // The index from findProperty is used without a check. Both load and present therefore call
    // rowOf first, which stops on an id the class lacks; keep that order.
    const dbcache::PropertySchema& schemaOf(uint32_t id) const {
        return *schema_.properties()[schema_.findProperty(id, handler_.subtype())].schema;
    }

    struct Loaded {
        uint32_t id;
        std::unique_ptr<mdb::Property> value;
    };
    const ClassTable& table_;
    dbcache::NodetypeSchema& schema_;
    dbcache::ObjectHandler& handler_;
    dbcache::InheritanceChain& chain_;
    std::vector<Loaded> loaded_;
};

// Keeps the low 32 bits and reads them as signed: 4294967297 becomes "1" and 4294967295 becomes
// "-1".
std::string lowWord(int64_t value) { return std::to_string(int32_t(uint32_t(uint64_t(value)))); }

// Clips the text to what the protocol allows and marks it as computed. An entry already present
// under the id is replaced.
void addText(tql::property_map& result, uint32_t id, std::string text) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)), computed);
}

void addFlag(tql::property_map& result, uint32_t id, bool value) {
    result[id] = tql::property_boolean_t::create(id, value, computed);
}

// Looks among the parent's children for another object of the handler's class and throws with that
// object's id, so the client can find the one in the way.
void refuseSecond(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandler& parent) {
    tql::select_node_t step;
    step.class_ = handler.classNumber();
    tqlengine::TqlObjectHandlerList children;
    parent.tqlChildrenHandlres(children, step);
    for (const tqlengine::TqlObjectHandlerRef& child : children) {
        // The class is compared again for each child, so one of another class that the step
        // returned is not held against the object.
        if (child.get() == &handler || child->classNumber() != handler.classNumber()) continue;
        const tql::id_t other = child->id();
        // The same object may be listed through a different handler, which the pointer test
        // misses, so ids are compared as well. An object that has no id yet can only be recognised
        // by its pointer.
        if (!handler.id().empty() && other == handler.id()) continue;
        throw errors::tql_exists(
            "EXISTS{" + tql::id_t::toString(other) + "} One object of same class already exists",
            other);
    }
}

}  // namespace

// The flag for all properties is a bit in the selection's flags, so it is masked out rather than
// compared; failing that, the id must be listed by name.
bool wants(const tql::select_node_t& selection, uint32_t id) {
    return (selection.flags & kAllProperties) != 0 || selection.wanted_properties.count(id) != 0;
}

// Walks the class's computed rows and runs the recipe of each one wanted. In a recipe, a and b are
// mostly ids of stored properties, while n and text tune the result. A null value that a recipe
// does not handle raises out of the loop and ends the whole encoding, so each recipe must settle
// what null means for it.
void encodeComputedValues(const ClassTable& table, dbcache::NodetypeSchema& schema,
                          dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                          const tql::select_node_t& selection, tql::property_map& result) {
    OwnValues own(table, schema, handler, chain);
    for (const ComputedValue& c : table.computed()) {
        const Compute& r = c.compute;
        // Unwanted rows are skipped before any load, so a null source cannot fail a request that
        // did not ask for its value.
        if (!wants(selection, c.id)) continue;
        switch (r.recipe) {
            case Recipe::none:
                break;
            case Recipe::sameAs:
                addText(result, c.id, own.text(r.a));
                break;
            case Recipe::labelParenName: {
                // The label may be null or empty, and then the name stands alone; the name itself
                // must exist. Label "Web" and name "srv1" give "Web (srv1)".
                std::string label = own.textOrEmpty(r.a);
                std::string name = own.text(r.b);
                addText(result, c.id, label.empty() ? name : label + " (" + name + ")");
                break;
            }
            case Recipe::nameParen:
                addText(result, c.id, own.text(r.a) + " (" + own.text(r.b) + ")");
                break;
            case Recipe::fixed:
                addText(result, c.id, r.text);
                break;
            case Recipe::joined:
                addText(result, c.id, own.text(r.a) + r.text + own.text(r.b));
                break;
            case Recipe::pair:
                // Each number is cut to its low 32 bits on its own, so 3 and 17 give "3:17".
                addText(result, c.id, lowWord(own.number(r.a)) + ":" + lowWord(own.number(r.b)));
                break;
            case Recipe::ownId:
                addText(result, c.id, tql::id_t::toString(handler.id()));
                break;
            case Recipe::hasInherits:
                // Tests the object's own value only: the flag is false when the object itself
                // stores nothing, whatever it may inherit.
                addFlag(result, c.id, own.present(r.a));
                break;
            case Recipe::equals: {
                bool equal = false;
                try {
                    // A null value counts as not equal, even when n is 0, so the flag is false
                    // instead of the encoding failing.
                    equal = own.number(r.a) == r.n;
                } catch (const mdb::error_nullprop&) {
                }
                addFlag(result, c.id, equal);
                break;
            }
            case Recipe::fixedFlag:
                addFlag(result, c.id, r.n != 0);
                break;
            case Recipe::gidText:
                // Without a gid the object has no sibling name; it still
                // loads, so a request can mend or delete it.
                if (!own.present(r.a)) {
                    auto null = tql::property_string_t::create(c.id, {}, computed);
                    null->is_null = true;
                    result[c.id] = std::move(null);
                    break;
                }
                addText(result, c.id, tql::gidToString(own.gid(r.a)));
                break;
            case Recipe::nameOrGid: {
                std::string name;
                bool missing = false;
                try {
                    name = own.text(r.a);
                    // With n equal to 1 an empty name is treated like a null one; with any other n
                    // an empty name is kept and sent as it is.
                    missing = r.n == 1 && name.empty();
                } catch (const mdb::error_nullprop&) {
                    missing = true;
                }
                // The text has to bring its own opening bracket, as only the closing one is added
                // here. A gid that is null as well raises the null error, which this recipe does
                // not catch.
                if (missing) name = r.text + tql::gidToString(uint32_t(own.number(r.b))) + ")";
                addText(result, c.id, std::move(name));
                break;
            }
            case Recipe::scanLabel: {
                std::string range = "existing nodes";
                try {
                    // Both bounds are read before the assignment takes place, so if either is null
                    // the text stays "existing nodes" and no half range is shown.
                    range = formatIPv4(uint32_t(own.number(r.a))) + " - " +
                            formatIPv4(uint32_t(own.number(r.b)));
                } catch (const mdb::error_nullprop&) {
                }
                addText(result, c.id, "Scanning " + range);
                break;
            }
            case Recipe::lowWord:
                // n chooses the answer for a missing value: 0 lets the load below raise, 2 gives
                // an empty text, and any other number gives a null property.
                if (r.n != 0 && !own.present(r.a)) {
                    if (r.n == 2) {
                        addText(result, c.id, {});
                    } else {
                        auto null = tql::property_string_t::create(c.id, {}, computed);
                        null->is_null = true;
                        result[c.id] = std::move(null);
                    }
                    break;
                }
                addText(result, c.id, lowWord(own.number(r.a)));
                break;
            case Recipe::sameOrEmpty:
                addText(result, c.id, own.textOrEmpty(r.a));
                break;
            case Recipe::exportLabel:
                // A missing gid fails the request with code 14, while a missing name is passed on
                // as empty.
                addText(result, c.id, exportLabel(own.gid(r.a), own.textOrEmpty(r.b)));
                break;
            case Recipe::decimal:
                // A fallback text makes the value optional; without one a null value raises. The
                // number is printed in full here, so 4294967296 stays "4294967296" where the low
                // word would be "0".
                if (r.text != nullptr && !own.present(r.a)) {
                    addText(result, c.id, r.text);
                } else {
                    addText(result, c.id, std::to_string(own.number(r.a)));
                }
                break;
            case Recipe::nullReference: {
                auto ref = tql::property_object_t::create(c.id, {}, computed);
                ref->is_null = true;
                result[c.id] = std::move(ref);
                break;
            }
            case Recipe::constFlag:
                // Differs from the fixed flag only by the extra const mark on the property.
                result[c.id] = tql::property_boolean_t::create(c.id, r.n != 0,
                                                               computed | dbcache::pflag::const_);
                break;
            // Nothing is sent for stored objects; encodeTemplateValues is what writes the text of
            // these rows.
            case Recipe::always:
                break;
            case Recipe::prefixed:
                // A missing number shows as "(null)" after the prefix instead of raising: prefix
                // "x" gives "x7" or "x(null)".
                addText(result, c.id,
                        std::string(r.text) +
                            (own.present(r.a) ? lowWord(own.number(r.a)) : std::string("(null)")));
                break;
            case Recipe::viewType: {
                // The type stays unset both when the reference is missing and when viewTypeOf
                // finds none for it. Either way the property is sent as a null enumeration, with 0
                // as a mere filler.
                std::optional<int32_t> type;
                if (own.present(r.a))
                    type = viewTypeOf(static_cast<const mdb::PropertyNodeId&>(own.load(r.a)).value,
                                      r.n != 0);
                auto* value = new tql::property_enum_t(c.id, uint32_t(type.value_or(0)),
                                                       kViewTypeEnum, int32_t(computed));
                value->is_null = !type;
                result[c.id] = tql::property_ptr(value);
                break;
            }
            case Recipe::decimalJoined:
                addText(result, c.id, std::to_string(own.number(r.a)) + r.text + own.text(r.b));
                break;
            case Recipe::nullText: {
                auto null = tql::property_string_t::create(c.id, {}, computed);
                null->is_null = true;
                result[c.id] = std::move(null);
                break;
            }
            case Recipe::configSibling: {
                std::string name;
                // The prefix needs both the recipe's consent through n and a stored tag; otherwise
                // the name starts empty.
                if (r.n != 0 && own.present(kTagId))
                    name =
                        tagPrefix(static_cast<const mdb::PropertyNodeId&>(own.load(kTagId)).value);
                // A zero b means the class has no such switch. It must be tested first, because
                // present asserts on a property the class lacks.
                const bool all = r.b != 0 && own.present(r.b) &&
                                 static_cast<const mdb::PropertyBool&>(own.load(r.b)).value;
                // With the switch on, the name ends in "*" and the text of a is not read, so it
                // may be null. Otherwise "router" gives "1router", and the leading "1" keeps a
                // text of "*" distinct from the switch.
                addText(result, c.id, name + (all ? std::string("*") : "1" + own.text(r.a)));
                break;
            }
            case Recipe::realZero:
                result[c.id] = tql::property_real_t::create(c.id, 0, computed);
                break;
            case Recipe::agentMultiName:
                addText(result, c.id, agentMultiCheckLabel(handler, own.text(r.a)));
                break;
            case Recipe::snmpMultiName:
                addText(result, c.id, snmpMultiCheckLabel(handler, own.text(r.a)));
                break;
        }
    }
}

// A template has no record of its own, so only recipes that carry their whole text can be
// answered. Rows marked always are written whatever the selection says; fixed ones only when
// wanted; the rest are passed over.
void encodeTemplateValues(const ClassTable& table, const tql::select_node_t& selection,
                          tql::property_map& result) {
    for (const ComputedValue& c : table.templateComputed()) {
        if (c.compute.recipe == Recipe::always ||
            (wants(selection, c.id) && c.compute.recipe == Recipe::fixed))
            addText(result, c.id, c.compute.text);
    }
}

// An object without a parent has no siblings to clash with and is accepted.
void refuseSecondOfClass(dbcache::ObjectHandler& handler) {
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    if (parent) refuseSecond(handler, *parent);
}

void refuseSecondBelowMountPoint(dbcache::ObjectHandler& handler) {
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    // Below a parent of any other class the object may have siblings of its own class; the rule
    // holds only directly under a mount point.
    if (parent && parent->classNumber() == classid::MountPoint) refuseSecond(handler, *parent);
}

// Works out the subtype from the incoming values and hands the matching slot to allocateIf. The
// index is used unchecked, so this may only serve classes whose subtype has the incident property
// and whose values cover it.
void allocateIncidentBlock(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                           dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    const size_t at = schema.findProperty(kTsdbIncident, subtype);
    // Bound by reference, so the pointer passed on leads to the layout itself and not to a local
    // copy. When no layout is set, the allocation gets a null pointer.
    const auto& layout = dbcache::standardLayouts().incident;
    dbcache::allocateIf(true, values[at], kTsdbIncident, layout ? &*layout : nullptr);
}

}  // namespace schemas
