// The create and encode paths of stored objects, groups and templates.
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/utime.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/update_watcher.h"

namespace dbcache {

namespace {

constexpr uint32_t kInherits = 59;
constexpr uint32_t kAnyOverridden = 64;
// The "!" mark of a select step: every property.
constexpr int32_t kAllProperties = 2;
// The flags of a value that the object's own entry would not show.
constexpr uint32_t kNotOwnFlags = pflag::const_ | pflag::noInherit;

// A bit test, so other flags may be set as well: flags 3 gives 3 & 2 = 2 and selects everything,
// flags 5 gives 0 and leaves the choice to wanted_properties.
bool wantsAll(const tql::select_node_t& step) { return (step.flags & kAllProperties) != 0; }

bool wants(const tql::select_node_t& step, uint32_t number) {
    return wantsAll(step) || step.wanted_properties.count(number) != 0;
}

// The failures of a class's computed properties that belong to the
// request, under the request's code 14, after the text what() gives; what()
// runs only on a failure, since every encode passes here.
template <class What, class Encode>
void encodeComputedAs(What&& what, Encode&& encode) {
    try {
        encode();
    } catch (const mdb::error_nullprop& e) {
        throw errors::tql(14, what() + e.text());
    } catch (const mdb::error_wrongtype& e) {
        throw errors::tql(14, what() + e.text());
    } catch (const mdb::error_nomatch& e) {
        throw errors::tql(14, what() + e.text());
    }
}

// Shared by objects and groups, which differ only in the child map, the class name for errors and
// the parent passed in. The map turns the requested class number into the node type this parent
// stores it as, so a class missing from it is refused with code 5 before any handler exists.
int32_t createBelow(const std::map<uint32_t, node_type_t>& childMap, const std::string& parentClass,
                    mdb::NodeId parent, const tql::id_t& newId, uint32_t classNumber,
                    const tql::version_t& version, const tql::property_vector& values,
                    int32_t flags) {
    auto child = childMap.find(classNumber);
    if (child == childMap.end())
        throw errors::tql(5,
                          tql::className(classNumber) + " not allowed as child of " + parentClass);
    mdb::NodeId id = newId.empty() ? mdb::kNullNodeId : mdb::toNodeId(newId);
    return createObject(parent, id, child->second, version, values, flags);
}

}  // namespace

int32_t ObjectHandler::tqlCreate(const tql::id_t& newId, uint32_t classNumber,
                                 const tql::version_t& version, const tql::property_vector& values,
                                 int32_t flags) {
    return createBelow(schema_->childMap(), tql::className(schema_->tqlClass()), id_, newId,
                       classNumber, version, values, flags);
}

// The new object goes below the owner's node, while the allowed classes and the class name in the
// error text are the group's.
int32_t GroupHandler::tqlCreate(const tql::id_t& newId, uint32_t classNumber,
                                const tql::version_t& version, const tql::property_vector& values,
                                int32_t flags) {
    return createBelow(record_.childMap, tql::className(this->classNumber()), owner().nodeId(),
                       newId, classNumber, version, values, flags);
}

// Builds an empty handler and lets tqlUpdate fill and store it as a first update. On success the
// cache queue keeps the handler after the release at the end; a failure goes on to the caller as
// the original exception.
int32_t createObject(mdb::NodeId parent, mdb::NodeId id, node_type_t nodeType,
                     const tql::version_t& version, const tql::property_vector& values,
                     int32_t flags) {
    auto* handler = new ObjectHandler(id, parent, nodeType);
    int32_t result = 0;
    {
        // The first update is watched as a creation: its end tells the
        // subscriptions and simple subscriptions of the new object.
        tqlengine::TqlUpdateWatcher watch(handler, true);
        try {
            result = handler->tqlUpdate(handler->tqlVersion(), version, values, flags);
        } catch (...) {
            // The watcher is destroyed only when the exception leaves the enclosing block, which
            // is after the handler is gone, so it must drop the handler first.
            watch.forget();
            failedCreations() += 1;
            handler->tqlRelease();
            delete handler;
            throw;
        }
    }
    // Checked after the watcher has ended and before the creating reference is given up, as a
    // handler on no queue would then have no owner.
    if (handler->cacheQueue() == CacheQueue::none)
        error::assertFail("Newly created object is not on any queue");
    handler->tqlRelease();
    return result;
}

// Walks the schema once, encoding the selected properties into map and gathering what the
// kAnyOverridden answer needs; the computed properties come last. A failure leaves through the
// exception, so the encode time is sampled for successful calls only.
void ObjectHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    const utime start = utime_now();
    InheritanceChain chain(ref_, recoveryOnly_);
    const bool all = wantsAll(step);
    const bool overrideCheck = all || step.wanted_properties.count(kAnyOverridden) != 0;
    bool someOwn = false;
    bool hasInherits = false;
    bool inherits = false;
    for (const PropertyEntry& e : schema_->properties()) {
        if (!appliesToSubtype(e)) continue;
        if (overrideCheck && e.schema->appliesTo(chain)) {
            ValueSlot slot;
            if (!e.schema->has(kNotOwnFlags)) {
                e.schema->loadValue(chain, slot);
                if (!slot.inherited()) someOwn = true;
                e.schema->releaseValue(slot);
            }
            if (e.number == kInherits) {
                hasInherits = true;
                e.schema->loadValue(chain, slot);
                // The presence of a value counts here, not its content.
                inherits = slot.value != nullptr;
                e.schema->releaseValue(slot);
            }
        }
        // A secret goes out only to a select that names it, with or without
        // the all-properties flag.
        const bool named = step.wanted_properties.count(e.number) != 0;
        if (all ? e.schema->secret() && !named : !named) continue;
        e.schema->encodeInto(chain, map, 0);
    }
    // The answer is added only for a class with an applicable kInherits property. Both conditions
    // are needed: an object with a value of its own but no kInherits value gives true && false =
    // false.
    if (overrideCheck && hasInherits)
        map[kAnyOverridden] =
            tql::property_boolean_t::create(kAnyOverridden, someOwn && inherits, pflag::computed);
    encodeComputedAs(
        [&] {
            return "Error computing properties for " + tql::className(classNumber()) + " " +
                   tql::id_t::toString(id()) + ": ";
        },
        [&] { schema_->encodeComputed(*this, chain, step, map); });
    encodeTime().sample(utime_diff(utime_now(), start));
}

// The slots start from the class's initial values, the template's values are laid over them in two
// passes, and the result is encoded. Two passes are needed because the subtype decides which
// entries apply, and it can be worked out only once the entries that determine it are filled.
void TemplateHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    const std::vector<PropertyEntry>& entries = schema_.properties();
    // The values are converted as for a new object of the class.
    auto* scratch = new ObjectHandler(mdb::kNullNodeId, mdb::kNullNodeId, schema_.nodeType());
    InheritanceChain chain(mdb::ObjectRef{});
    ValueVector slots(entries.size());
    std::vector<bool> setByTemplate(entries.size(), false);
    auto release = [&] {
        for (size_t i = 0; i < entries.size(); ++i) entries[i].schema->releaseValue(slots[i]);
        scratch->tqlRelease();
        delete scratch;
    };
    try {
        for (size_t i = 0; i < entries.size(); ++i) entries[i].schema->initialValue(slots[i]);
        // With selectors true, only entries that determine the subtype are converted; with false,
        // the entries common to all subtypes and those of the given one, including selectors that
        // fit. Null values and numbers the class does not have are passed over.
        auto convert = [&](bool selectors, int32_t subtype) {
            for (const tql::property_ptr& v : values_) {
                if (!v) continue;
                for (size_t i = 0; i < entries.size(); ++i) {
                    const PropertyEntry& e = entries[i];
                    // A number may stand in several entries for different subtypes, so the search
                    // goes on past an entry that does not fit and stops at the first that does.
                    if (e.number != v->name) continue;
                    if (selectors ? !e.determinesSubtype
                                  : e.subtype != kAllSubtypes && e.subtype != subtype)
                        continue;
                    e.schema->fromTql(*v, *scratch, chain, slots[i]);
                    setByTemplate[i] = true;
                    break;
                }
            }
        };
        convert(true, kAllSubtypes);
        const int32_t subtype = schema_.templateSubtypeOf(slots, *this);
        convert(false, subtype);
        for (size_t i = 0; i < entries.size(); ++i) {
            const PropertyEntry& e = entries[i];
            if (e.subtype != kAllSubtypes && e.subtype != subtype) continue;
            if (!wants(step, e.number) ||
                (e.schema->secret() && step.wanted_properties.count(e.number) == 0))
                continue;
            std::unique_ptr<tql::property_t> out = e.schema->encode(slots[i], chain, 0);
            if (!out) continue;
            // The const_ mark can stay only on what the template itself sets; a property still at
            // its initial value loses it.
            if (!setByTemplate[i]) out->modifiers &= ~int32_t(pflag::const_);
            map[e.number] = tql::property_ptr(std::move(out));
        }
        encodeComputedAs(
            [&] {
                return "Error computing properties for template " + tql::className(classNumber()) +
                       " to " + tql::id_t::toString(id()) + ": ";
            },
            [&] { schema_.encodeTemplateComputed(*this, values_, step, map); });
    } catch (...) {
        release();
        throw;
    }
    release();
}

}  // namespace dbcache
