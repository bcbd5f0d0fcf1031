// The MIB database writer over an object tree in memory: which requests
// each store costs in which order, the key filters, the caches and the
// failures.
#include "kvtools/mibparser/mib_database.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/errors.h"
#include "tests/kvtools/memory_store.h"

namespace {

using namespace mibparser;
using mibtest::MemoryStore;

// Cuts each log line at its first space, so "select 100 . > MibModule" becomes "select". Tests
// compare this list when the order of requests matters and the ids in them do not; a line without
// a space would pass whole, since find then gives npos.
std::vector<std::string> kinds(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& line : log) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

// Leaves type, description, unit and containing table at their defaults, for a test to set as
// needed. The tests keep the result in a named variable because storeObject writes the stored
// object's id back into it.
MibObjectRecord record(const ObjId& oid, const std::string& name) {
    MibObjectRecord r(oid);
    r.name = name;
    return r;
}

// Quotes and backslashes in a name come out with a backslash before them, so a"b\c cannot end the
// quoted literal early. Values carry an explicit sign, zero included (+0). INT32_MIN is here
// because its magnitude does not fit an int32_t, so negating it to print the digits would
// overflow.
TEST(MibDatabase, KeyFilters) {
    EXPECT_EQ(nameFilter("IF-MIB"), "name=\"IF-MIB\"");
    EXPECT_EQ(nameFilter("a\"b\\c"), "name=\"a\\\"b\\\\c\"");
    EXPECT_EQ(snmpIdFilter({1, 3, 6, 1, 2, 1, 1}), "snmpId=\"1.3.6.1.2.1.1\"S");
    EXPECT_EQ(valueFilter(-3), "value=-3");
    EXPECT_EQ(valueFilter(0), "value=+0");
    EXPECT_EQ(valueFilter(1), "value=+1");
    EXPECT_EQ(valueFilter(INT32_MIN), "value=-2147483648");
}

TEST(MibDatabase, OneInstanceAtATime) {
    // The inner braces end the life of db before the last constructor runs. That one must succeed,
    // which shows that destroying a Database gives up its claim and that the refused second one
    // left no claim behind.
    MemoryStore store;
    {
        Database db(store, store.rootId());
        try {
            Database second(store, store.rootId());
            FAIL();
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "You cannot use multiple instances of Database");
        }
    }
    Database again(store, store.rootId());
}

TEST(MibDatabase, StoreOrderFollowsTheLastStore) {
    MemoryStore store;
    Database db(store, store.rootId());
    auto module = db.moduleHandle("M");
    db.storeModule(*module);
    MibObjectRecord a = record({1, 3}, "a");
    a.type.snmpType = kEnumeration;
    // Given out of order on purpose: the creates below must come in ascending order of value, -3,
    // 0, 1, whatever order the initializer has.
    a.type.enumeration = {{1, "x"}, {-3, "y"}, {0, "z"}};
    db.storeObject(a);
    // A first import creates every object with one request.
    EXPECT_EQ(kinds(store.log), (std::vector<std::string>(5, "create")));
    std::vector<std::string> enumFilters;
    for (auto* e : store.all("MibTypeEnum"))
        enumFilters.push_back(valueFilter(int32_t(e->number("value"))));
    EXPECT_EQ(enumFilters, (std::vector<std::string>{"value=-3", "value=+0", "value=+1"}));

    // Again: the module's create is refused, then everything selects first.
    store.log.clear();
    // The create for M is refused as a duplicate, and the select that follows finds the stored
    // module, so both handles end up with the same id.
    auto again = db.moduleHandle("M");
    db.storeModule(*again);
    EXPECT_EQ(again->id(), module->id());
    MibObjectRecord a2 = a;
    // Takes out the entry with key 0, which leaves -3 and 1 to be stored.
    a2.type.enumeration.erase(0);
    db.storeObject(a2);
    EXPECT_EQ(a2.id, a.id);
    // Nine requests: create, select and update for the module, then a select and an update each
    // for the object and its two remaining enumeration values. One refused create is enough to
    // make the later stores select first.
    EXPECT_EQ(kinds(store.log),
              (std::vector<std::string>{"create", "select", "update", "select", "update", "select",
                                        "update", "select", "update"}));
    EXPECT_EQ(store.log[1], "select " + store.rootId() + " . > MibModule{name=\"M\"}");
    // The dropped value stays stored.
    EXPECT_EQ(store.all("MibTypeEnum").size(), 3u);

    // A new object after updates: select, create, and creates first again.
    store.log.clear();
    MibObjectRecord b = record({1, 4}, "b");
    db.storeObject(b);
    MibObjectRecord c = record({1, 5}, "c");
    db.storeObject(c);
    // The select for b finds nothing, so b is created, and that miss alone turns the order back: c
    // goes out as a single create.
    EXPECT_EQ(kinds(store.log), (std::vector<std::string>{"select", "create", "create"}));
    EXPECT_EQ(store.log[0], "select " + store.rootId() + " . > MibObject{snmpId=\"1.4\"S}");
}

// The limit is 1024 bytes with the "..." counted in. 1500 bytes become 1021 plus the three dots,
// while exactly 1024 bytes are stored unchanged.
TEST(MibDatabase, DescriptionsAreCut) {
    MemoryStore store;
    Database db(store, store.rootId());
    MibObjectRecord longOne = record({1, 1}, "l");
    longOne.description = std::string(1500, 'd');
    db.storeObject(longOne);
    MibObjectRecord exact = record({1, 2}, "e");
    exact.description = std::string(1024, 'e');
    db.storeObject(exact);
    // A two-byte character across the cut goes whole.
    MibObjectRecord wide = record({1, 3}, "w");
    // 1020 bytes plus three two-byte characters make 1026, over the limit. A cut after 1021 bytes
    // would keep half of the first character, so the cut moves back to 1020 and the stored text
    // has 1023 bytes.
    wide.description = std::string(1020, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    db.storeObject(wide);
    auto objects = store.all("MibObject");
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[2]->text("description"), std::string(1020, 'w') + "...");
    EXPECT_EQ(objects[0]->text("description"), std::string(1021, 'd') + "...");
    EXPECT_EQ(objects[1]->text("description"), std::string(1024, 'e'));
    // The properties in sending order, with their type words.
    std::vector<std::pair<std::string, uint32_t>> sent;
    for (const PropertyValue& p : objects[0]->properties) sent.emplace_back(p.name, p.type);
    // Compared as a vector, so the order counts as well as the types. This record set just its
    // key, name and description, yet the hint, unit and containing table are sent too.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, uint32_t>>{{"snmpId", 15},
                                                                   {"name", 6},
                                                                   {"snmpType", 65544},
                                                                   {"displayHint", 6},
                                                                   {"description", 6},
                                                                   {"unit", 12},
                                                                   {"containingTable", 15}}));
}

TEST(MibDatabase, LookupsAskOnceAndMissesAreNotCached) {
    MemoryStore store;
    Database db(store, store.rootId());
    auto module = db.moduleHandle("SNMPv2-SMI");
    db.storeModule(*module);
    module->defineIdentifier("org", {1, 3});
    module->defineType("T", {kEnumeration, {{2, "two"}}, "h"});

    // Drops the requests of the setup, so the count of three below covers the lookups alone.
    store.log.clear();
    auto found = db.findModule("SNMPv2-SMI");
    EXPECT_EQ(found->id(), module->id());
    // Compares the handles themselves, not their contents: the second lookup must give back the
    // object that the first one cached.
    EXPECT_EQ(db.findModule("SNMPv2-SMI"), found);
    EXPECT_EQ(found->resolveIdentifier("org"), (ObjId{1, 3}));
    EXPECT_EQ(found->resolveIdentifier("org"), (ObjId{1, 3}));
    const TypeRecord t = found->resolveType("T");
    EXPECT_EQ(t, (TypeRecord{kEnumeration, {{2, "two"}}, "h"}));
    EXPECT_EQ(found->resolveType("T"), t);
    // One select each for the module, the identifier and the type; the repeated calls add none. It
    // also shows that found does not share the names defined through module, since its first
    // lookups of "org" and "T" had to ask the store.
    EXPECT_EQ(store.log.size(), 3u);
    EXPECT_EQ(store.log[1],
              "select " + module->id() + " . > MibModuleObject[snmpId]{name=\"org\"}");
    // The "$" keeps the type when it has no MibTypeEnum below it, so a type without an enumeration
    // can still be found. One request brings the type and its values together.
    EXPECT_EQ(store.log[2], "select " + module->id() +
                                " . > MibModuleType$[snmpType, displayHint]{name=\"T\"} > "
                                "MibTypeEnum[value, text]");
    // Defined names answer from the cache.
    module->defineIdentifier("dod", {1, 3, 6});
    store.log.clear();
    EXPECT_EQ(module->resolveIdentifier("dod"), (ObjId{1, 3, 6}));
    EXPECT_TRUE(store.log.empty());

    // Turns the expected exception into its message so that each case is a single comparison. A
    // call that returns normally gives "(none)", which matches no expected text; an exception of
    // another type passes through and fails the test.
    auto fail = [](auto call) {
        try {
            call();
        } catch (const errors::db_anomaly& e) {
            return e.message();
        }
        return std::string("(none)");
    };
    EXPECT_EQ(fail([&] { db.findModule("NONE"); }), "Module NONE not found");
    EXPECT_EQ(fail([&] { found->resolveIdentifier("x"); }),
              "Identifier x not found in module SNMPv2-SMI");
    // A missing type is reported with the same words as a missing identifier.
    EXPECT_EQ(fail([&] { found->resolveType("x"); }),
              "Identifier x not found in module SNMPv2-SMI");
    store.log.clear();
    EXPECT_EQ(fail([&] { db.findObject({1, 3, 9}); }), "Object 1.3.9 not found");
    EXPECT_EQ(fail([&] { db.findObject({1, 3, 9}); }), "Object 1.3.9 not found");
    // Both misses reached the store. Were a miss remembered, the findObject after the storeObject
    // below would still report 1.3.9 as not found.
    EXPECT_EQ(store.log.size(), 2u);
    EXPECT_EQ(store.log[0],
              "select " + store.rootId() +
                  " Domain* > MibObject[name, snmpType, displayHint, description, unit, "
                  "containingTable]{snmpId=\"1.3.9\"S}");

    MibObjectRecord stored = record({1, 3, 9}, "nine");
    stored.type = {kTable, {}, "hint"};
    stored.description = "desc";
    stored.unit = units::Unit(std::string("kb/s"));
    stored.containingTable = {1, 3};
    db.storeObject(stored);
    auto fetched = db.findObject({1, 3, 9});
    EXPECT_EQ(fetched->name, "nine");
    EXPECT_EQ(fetched->type.snmpType, kTable);
    EXPECT_EQ(fetched->type.displayHint, "hint");
    EXPECT_EQ(fetched->description, "desc");
    EXPECT_TRUE(fetched->unit.sameAs(stored.unit));
    EXPECT_EQ(fetched->containingTable, (ObjId{1, 3}));
    // The same handle again, so a hit is cached although the misses before it were not.
    EXPECT_EQ(db.findObject({1, 3, 9}), fetched);

    // A unit blob that does not read leaves the object without a unit.
    store.add(store.rootId(), "MibObject",
              {PropertyValue::string("snmpId", "1.3.10", kTypeSnmpOid),
               PropertyValue::string("name", "ten"),
               PropertyValue::string("unit", "\xff\xff\xff", kTypeBlob)});
    auto broken = db.findObject({1, 3, 10});
    EXPECT_EQ(broken->name, "ten");
    EXPECT_TRUE(broken->unit.empty());
}

TEST(MibDatabase, FailedStores) {
    MemoryStore store;
    Database db(store, store.rootId());
    // Code 15 is not the duplicate code, so the refusal surfaces as an error carrying the text for
    // that code.
    store.failCreates = 15;
    auto module = db.moduleHandle("M");
    try {
        db.storeModule(*module);
        FAIL();
    } catch (const errors::db_anomaly& e) {
        EXPECT_EQ(e.message(), std::string("TQL error ") + tql::errorText(15));
    }
    // A duplicate that the select then does not find: the store fails with
    // the duplicate's text, after one turn.
    store.failCreates = 4;
    store.log.clear();
    try {
        db.storeModule(*module);
        FAIL();
    } catch (const errors::db_anomaly& e) {
        EXPECT_EQ(e.message(), std::string("TQL error ") + tql::errorText(4));
    }
    // One create and one select, with no second round: a store whose duplicate cannot be found
    // gives up instead of alternating between the two requests forever.
    EXPECT_EQ(kinds(store.log), (std::vector<std::string>{"create", "select"}));
    // Two objects under one key are the server's fault and fail this store.
    store.failCreates = 0;
    // Added directly because create would refuse the second object of the same name.
    store.add(store.rootId(), "MibModule", {PropertyValue::string("name", "Twice")});
    store.add(store.rootId(), "MibModule", {PropertyValue::string("name", "Twice")});
    auto twice = db.moduleHandle("Twice");
    try {
        db.storeModule(*twice);
        FAIL();
    } catch (const errors::db_anomaly& e) {
        // The failed assertion arrives as a db_anomaly that the caller can catch, like the other
        // store failures in this test.
        EXPECT_EQ(e.message(), "Assertion failed: More than one child");
    }
}

// A module abandoned part-way takes out what its stores created, and only
// that: an object that existed stays (updated), an object below one created
// goes with it, a refused delete is reported.
TEST(MibDatabase, AnAbandonedModuleTakesOutWhatItCreated) {
    MemoryStore store;
    const std::string existing = store.add(store.rootId(), "MibObject",
                                           {PropertyValue::string("snmpId", "1.3", kTypeSnmpOid),
                                            PropertyValue::string("name", "old")});
    const std::string keptModule =
        store.add(store.rootId(), "MibModule", {PropertyValue::string("name", "K")});
    Database db(store, store.rootId());

    // From here the database notes what its stores create, until endModule or abandonModule.
    db.beginModule();
    auto module = db.moduleHandle("M");
    db.storeModule(*module);
    module->defineIdentifier("a", {1, 3});
    // Shares the key 1.3 with the object added above, so this store updates that object and
    // creates nothing; the abandon must leave it in place.
    MibObjectRecord shared = record({1, 3}, "shared");
    db.storeObject(shared);
    MibObjectRecord fresh = record({1, 4}, "fresh");
    fresh.type.enumeration = {{1, "up"}, {2, "down"}};
    db.storeObject(fresh);
    MibObjectRecord refused = record({1, 5}, "refused");
    db.storeObject(refused);
    // Set after the store because the id is not known before it.
    store.refuseDeletes[refused.id] = 15;
    store.log.clear();
    std::ostringstream errors;
    db.abandonModule(errors);

    EXPECT_EQ(store.object(module->id()), nullptr);
    EXPECT_EQ(store.object(fresh.id), nullptr);
    EXPECT_EQ(store.all("MibTypeEnum").size(), 0u);
    ASSERT_NE(store.object(existing), nullptr);
    // The object stays but its update is not taken back: the name is the new "shared", not "old".
    EXPECT_EQ(store.object(existing)->text("name"), "shared");
    EXPECT_NE(store.object(refused.id), nullptr);
    EXPECT_EQ(errors.str(), "Error: " + std::string(tql::errorText(15)) + " removing MibObject " +
                                refused.id + "\n");
    // One delete for each object not below another created one.
    std::vector<std::string> deletes;
    for (const std::string& line : store.log)
        if (line.starts_with("delete ")) deletes.push_back(line.substr(7));
    // Six objects were created: the module, its identifier "a", fresh with two enumeration values,
    // and refused. Three deletes suffice, since the identifier and the values go with their
    // parents. Comparing sets leaves the order of the deletes open.
    EXPECT_EQ(std::set<std::string>(deletes.begin(), deletes.end()),
              (std::set<std::string>{module->id(), fresh.id, refused.id}));

    // A module that existed stays; what its failed run created below it goes.
    db.beginModule();
    auto again = db.moduleHandle("K");
    db.storeModule(*again);
    EXPECT_EQ(again->id(), keptModule);
    // The only object this run creates. Its parent K existed before, so the identifier needs a
    // delete of its own.
    again->defineIdentifier("b", {1, 6});
    db.abandonModule(errors);
    ASSERT_NE(store.object(keptModule), nullptr);
    EXPECT_TRUE(store.object(keptModule)->children.empty());

    // Once ended, nothing is kept in mind: a later abandon removes nothing.
    db.beginModule();
    auto whole = db.moduleHandle("W");
    db.storeModule(*whole);
    db.endModule();
    db.abandonModule(errors);
    EXPECT_NE(store.object(whole->id()), nullptr);
}
}  // namespace

namespace {

// The order ignores case first, which puts "if-mib" before the RFC names although a lowercase
// letter has the higher byte value. Names equal but for case put the uppercase one first: the
// input has "if-mib" before "IF-MIB", so a stable sort without a tie-break would not pass.
// "RFC-1212" comes before "RFC1155-SMI" because "-" is below "1".
TEST(MibDatabase, ChildrenSortAsQueryResultsDo) {
    mibparser::ResultObject root;
    for (const char* name : {"RFC1213-MIB", "if-mib", "IF-MIB", "RFC1155-SMI", "RFC-1212"}) {
        root.children.emplace_back();
        root.children.back().properties.push_back(mibparser::PropertyValue::string("name", name));
    }
    // A child without a name property; its text reads as empty and sorts to the front.
    root.children.emplace_back();
    root.sortChildren("name");
    std::vector<std::string> names;
    for (const auto& c : root.children) names.push_back(c.text("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"", "IF-MIB", "if-mib", "RFC-1212", "RFC1155-SMI",
                                               "RFC1213-MIB"}));
}

}  // namespace
