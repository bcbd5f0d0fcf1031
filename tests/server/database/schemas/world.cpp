/*
 * Opens a fixture database holding the schema tables' classes and drives its objects through their
 * handlers. openSchemaWorld comes first: it registers the classes, sets the layouts and creates a
 * domain, whose id the caller passes to create as a parent. From then on objects are known by
 * NodeId, and the helpers look the handler up again through the resolver. Each write carries a new
 * version from a process-wide counter. The refusal helpers run the same create and update but turn
 * a thrown refusal into text, while the encoders return property maps that shown, flagsOf and
 * unitOf read.
 */
#include "tests/server/database/schemas/world.h"

#include <memory>
#include <set>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/schemas/classes.h"
#include "tests/server/database/dbcache/fixture.h"

namespace schematest {

namespace {

// The first part stays 11 and the second rises with each call: {11, 1}, then {11, 2}. The counter
// is static, so it runs on when another world is opened in the same process.
tql::version_t nextVersion() {
    static int64_t n = 0;
    return {11, ++n};
}

// An errors::tql with code 13 and text "no" gives "13 no", and an error::Exception with the same
// text gives "error no". Exceptions of other types pass through to the caller.
template <class Call>
std::string refusalOf(Call&& call) {
    try {
        call();
    } catch (const errors::tql& e) {
        return std::to_string(e.code()) + " " + e.text();
    } catch (const error::Exception& e) {
        return "error " + e.text();
    }
    return "none";
}

}  // namespace

NodeId openSchemaWorld() { return openSchemaWorld({}); }

NodeId openSchemaWorld(std::span<const dbcache::ClassFactory> extra) {
    // Node types are read from objects the factories make. A table class whose type also occurs in
    // extra is left out below, so the extra class takes its place instead of being registered
    // beside it.
    std::set<dbcache::node_type_t> replaced;
    for (dbcache::ClassFactory factory : extra) replaced.insert(factory()->nodeType());
    std::vector<dbcache::ClassFactory> factories;
    for (dbcache::ClassFactory factory : schemas::classFactories())
        if (replaced.count(factory()->nodeType()) == 0) factories.push_back(factory);
    factories.insert(factories.end(), extra.begin(), extra.end());
    dbtest::openHandlerWorld(factories);
    // The layouts are set before the first object of the world, the domain, is created.
    dbcache::standardLayouts().incident = seriesLayout(4);
    dbcache::standardLayouts().state = seriesLayout(2);
    return create(dbcache::kRootId, classid::Domain, values({text(kName, freshName("top"))}));
}

tql::property_ptr text(uint32_t id, std::string value) {
    return tql::property_string_t::create(id, std::move(value));
}
tql::property_ptr flag(uint32_t id, bool value) {
    return tql::property_boolean_t::create(id, value);
}
tql::property_ptr number(uint32_t id, uint32_t value) {
    return tql::property_uint_t::create(id, value);
}
tql::property_ptr integer(uint32_t id, int32_t value) {
    return tql::property_int_t::create(id, value);
}
tql::property_ptr gid(uint32_t id, uint32_t value) {
    return tql::property_gid_t::create(id, value);
}
tql::property_ptr enumeration(uint32_t id, uint32_t value, uint32_t type) {
    return tql::property_ptr(new tql::property_enum_t(id, value, type));
}
tql::property_ptr date(uint32_t id, int64_t value) {
    return tql::property_date_t::create(id, value);
}
// Only the id of each reference is filled in; its other fields keep their defaults.
tql::property_ptr objects(uint32_t id, std::initializer_list<NodeId> targets) {
    tql::object_set_t set;
    for (NodeId target : targets) {
        tql::object_ref_t ref;
        ref.id = mdb::toId(target);
        set.insert(ref);
    }
    return tql::property_object_set_t::create(id, set);
}
tql::property_ptr object(uint32_t id, NodeId target) {
    tql::object_ref_t ref;
    ref.id = mdb::toId(target);
    return tql::property_object_t::create(id, ref);
}
tql::property_ptr nullText(uint32_t id) {
    // The null mark is set while p still has its concrete type; after that the pointer moves into
    // the general property_ptr.
    auto p = tql::property_string_t::create(id, "");
    p->is_null = true;
    return tql::property_ptr(std::move(p));
}
tql::property_ptr nullObject(uint32_t id) {
    auto p = tql::property_object_t::create(id, {});
    p->is_null = true;
    return tql::property_ptr(std::move(p));
}
tql::property_vector values(std::initializer_list<tql::property_ptr> list) {
    return tql::property_vector(list);
}

tqlengine::TqlObjectHandlerRef handlerOf(NodeId id) { return dbtest::resolver().getHandler(id); }

// The reference is borrowed: it holds good only as long as h or another reference keeps the
// handler alive.
dbcache::ObjectHandler& objectOf(const tqlengine::TqlObjectHandlerRef& h) {
    return *dbcache::asObjectHandler(h.get());
}

// The parent's handler does the creating, under an id picked here beforehand. A refusal leaves by
// exception, so an id is returned only when the create went through.
NodeId create(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
    NodeId id = dbtest::freshId();
    handlerOf(parent)->tqlCreate(mdb::toId(id), tqlClass, nextVersion(), given, 0);
    return id;
}

// The handler is watched just for the length of the write. The mark is taken back on both ways
// out, and the rethrow lets refusalOfUpdate see the original exception. The object's current
// version goes in as the expected one.
void update(NodeId id, tql::property_vector given) {
    tqlengine::TqlObjectHandlerRef h = handlerOf(id);
    h->setWatched(true);
    try {
        h->tqlUpdate(h->tqlVersion(), nextVersion(), given, 0);
    } catch (...) {
        h->setWatched(false);
        throw;
    }
    h->setWatched(false);
}

void remove(NodeId id) {
    tqlengine::TqlObjectHandlerRef h = handlerOf(id);
    h->tqlDelete(h->tqlVersion(), nextVersion(), 0);
    // Erasing comes after the delete has passed; if tqlDelete throws, this step is skipped. h
    // gives its pointer up to the call and must not be used afterwards.
    dbcache::idResolver().erase(h.release(), {});
}

// "none" means the object now exists below parent, though its id is not handed back.
std::string refusalOfCreate(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
    return refusalOf([&] { create(parent, tqlClass, std::move(given)); });
}

std::string refusalOfUpdate(NodeId id, tql::property_vector given) {
    return refusalOf([&] { update(id, std::move(given)); });
}

tql::property_map encode(NodeId id, std::set<uint32_t> wanted) {
    tql::select_node_t step;
    step.wanted_properties = std::move(wanted);
    tql::property_map map;
    handlerOf(id)->tqlEncode(step, map);
    return map;
}

tql::property_map encodeAll(NodeId id) {
    tql::select_node_t step;
    // No properties are named here; the flag value 2 asks for all of them instead.
    step.flags = 2;
    tql::property_map map;
    handlerOf(id)->tqlEncode(step, map);
    return map;
}

std::string shown(const tql::property_map& map, uint32_t id) {
    auto at = map.find(id);
    if (at == map.end()) return "absent";
    auto* s = dynamic_cast<const tql::property_string_t*>(at->second.get());
    // Only a string that is not null is returned raw. A null string and values of other types go
    // on to toString.
    if (s != nullptr && !s->is_null) return s->value;
    return at->second->toString();
}

// 0 also comes back for a value present without modifiers; shown tells the two cases apart.
uint32_t flagsOf(const tql::property_map& map, uint32_t id) {
    auto at = map.find(id);
    return at == map.end() ? 0 : uint32_t(at->second->modifiers);
}

std::string unitOf(const tql::property_map& map) {
    auto found = map.find(2300);
    if (found == map.end()) return "absent";
    auto* blob = dynamic_cast<const tql::property_blob_t*>(found->second.get());
    if (blob == nullptr) return "not a blob";
    return units::Unit::fromBlob(std::string(blob->value.begin(), blob->value.end())).label();
}

tsdb::time_series_layout_t seriesLayout(int32_t dataType) {
    tsdb::time_series_layout_t l;
    l.data_type = dataType;
    l.levels.push_back({});
    l.levels.back().entries = 100;
    return l;
}

std::string idText(NodeId id) { return tql::id_t::toString(mdb::toId(id)); }

// One counter serves all stems: "top" may give "top1", and "node" asked for next gives "node2".
std::string freshName(const std::string& stem) {
    static int n = 0;
    return stem + std::to_string(++n);
}

}  // namespace schematest
