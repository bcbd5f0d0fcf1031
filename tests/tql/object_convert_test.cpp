/*
 * Checks the conversion of objects, properties and search patterns between their stored and their
 * wire form, with the access rights applied on the way. A fixture joins the converter to a monitor
 * that answers from plain sets and to a database link that knows a set of ids, so a test steers a
 * conversion by changing those sets between calls. Outbound, hidden things are dropped or sent as
 * null; inbound, refused writes raise errors::tql with a code, and unusable where clauses raise
 * ENoConversion. The name tables, typed getters and the text form of patterns are checked on their
 * own.
 */
#include "tql/object_convert.h"

#include <gtest/gtest.h>

#include <set>

#include "tql/md5.h"
#include "tql/property_helpers.h"
#include "tql/value_codec.h"
#include "tql/where_clause.h"

namespace {

using objectio::ObjectConverter;
using objectio::PASSWORD_PROPERTY;
using protocol::Property;

constexpr uint32_t kName = 51;     // "name"
constexpr uint32_t kParentId = 2;  // "parentId"
constexpr uint32_t kNodeType = 3;  // "nodeType"

// Allows everything until an id is put into one of the sets, except passwords, which are refused
// until the flag is set. Objects are judged by their id and properties by their property id alone;
// the object passed along is ignored, so a right set here holds for that property on every object.
struct FakeMonitor : objectio::ReferenceMonitor {
    std::set<tql::id_t> hidden;
    std::set<tql::id_t> fixed;
    std::set<uint32_t> unreadable;
    std::set<uint32_t> unwritable;
    bool passwords = false;

    bool mayRead(const tql::object_ref_t& r) override { return !hidden.count(r.id); }
    bool mayChange(const tql::object_ref_t& r) override { return !fixed.count(r.id); }
    bool mayCreate(const tql::object_ref_t&, uint32_t) override { return true; }
    bool mayReadProperty(uint32_t id, const tql::select_result_t*) override {
        return !unreadable.count(id);
    }
    bool mayWriteProperty(uint32_t id, const tql::select_result_t*,
                          const tql::select_result_t*) override {
        return !unwritable.count(id);
    }
    bool mayHandlePasswords(const tql::select_result_t*, const tql::select_result_t*) override {
        return passwords;
    }
};

// A database that holds the objects of `present` and counts the lookups.
struct FakeDatabase {
    std::set<tql::id_t> present;
    int lookups = 0;
    tqlutil::dbms_link link;

    // The lambda keeps a pointer to this object, so a FakeDatabase must stay where it was built; a
    // copy's link would still count and search in the original.
    FakeDatabase() {
        link.select = [this](const dbms::Tql_Select_Data& req) {
            ++lookups;
            dbms::Return_Tql_Select_Data reply;
            // Only the first root id is looked at, so a request needs at least one root id and a
            // pattern. An unknown id gives an empty reply, not an error.
            const tql::id_t& id = req.root_ids.front();
            if (present.count(id)) {
                auto r = std::make_unique<tql::select_result_t>();
                r->id = id;
                // The class is echoed from the request, so an object is found under whatever class
                // it is asked for.
                r->class_ = req.pattern->class_;
                reply.res.emplace_back(std::move(r));
            }
            return reply;
        };
    }
};

tql::id_t id(std::initializer_list<uint32_t> parts) {
    tql::id_t r;
    for (uint32_t p : parts) r.push_back(p);
    return r;
}

tql::object_ref_t ref(std::initializer_list<uint32_t> parts) {
    tql::object_ref_t r;
    r.id = id(parts);
    return r;
}

// Without a value the property is encoded as a null that still carries its name and full type
// code, modifier bits included.
Property prop(const std::string& name, uint32_t type) {
    Property p;
    tql::encode(p, name, type);
    return p;
}

template <typename V>
Property prop(const std::string& name, uint32_t type, const V& v) {
    Property p;
    tql::encode(p, name, type, v);
    return p;
}

// The converter is built from the addresses of the two members above it, so it has to stay last.
// Each test gets a fresh fixture, hence empty sets and a lookup count of zero.
struct Fixture : ::testing::Test {
    FakeMonitor monitor;
    FakeDatabase db;
    ObjectConverter conv{&monitor, &db.link};
};

// Gives null when the property holds another alternative or none. The property keeps ownership, so
// the pointer is good only until the property is converted into again or destroyed.
template <typename Alt>
const Alt* alt(const Property& p) {
    return dynamic_cast<const Alt*>(p.data.get());
}

// Returns the code of the errors::tql that f raises, or -1 when it raises nothing, in which case
// the text is left untouched. Exceptions of other kinds pass through and fail the test.
int32_t tqlCode(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const errors::tql& e) {
        if (text) *text = e.message();
        return e.code();
    }
    return -1;
}

// ---- name tables, getters, builders

TEST(NameTables, LookUps) {
    EXPECT_EQ(objectio::classIdOf("."), 13u);
    EXPECT_EQ(objectio::classIdOf("Node"), 4u);
    EXPECT_EQ(objectio::classNameOf(4), "Node");
    // A failed lookup gives an empty name or the id 0xFFFFFFFF, and that id in turn has no name.
    // Zero could not serve as the mark, since it is the id of the property "id".
    EXPECT_EQ(objectio::classNameOf(95), "");
    EXPECT_EQ(objectio::classNameOf(0xFFFFFFFF), "");
    EXPECT_EQ(objectio::classIdOf("NoSuchClass"), 0xFFFFFFFFu);
    EXPECT_EQ(objectio::propertyIdOf("parentId"), 2u);
    EXPECT_EQ(objectio::propertyIdOf("id"), 0u);
    EXPECT_EQ(objectio::propertyIdOf("noSuchProperty"), 0xFFFFFFFFu);
    EXPECT_EQ(objectio::propertyNameOf(51), "name");
    EXPECT_EQ(objectio::propertyNameOf(123456), "");
    // The closing entry of the table names nothing.
    EXPECT_EQ(objectio::propertyNameOf(16383), "");
    EXPECT_EQ(objectio::propertyIdOf("capGridConf"), 913u);
}

TEST(PropertyHelpers, DottedNumbers) {
    struct Case {
        const char* text;
        tql::id_t want;
    };
    // Empty fields are skipped, so "1..2" has two parts and "1.2.3." still has three. A fourth
    // field that is not empty, or a character that is no digit, empties the whole result instead
    // of cutting it short: "1.2..3.4" counts four fields and gives nothing.
    const Case cases[] = {{"0.1", id({0, 1})},
                          {"", id({})},
                          {"1.x", id({})},
                          {"1.2.3.4", id({})},
                          {"7", id({7})},
                          {"1..2", id({1, 2})},
                          {"4.5.6", id({4, 5, 6})},
                          {".3.", id({3})},
                          {"1.2.3.", id({1, 2, 3})},
                          {"1.2..3.4", id({})},
                          {"..", id({})},
                          // Each field as strtoul reads it: out of range at
                          // its top, a minus modulo 2^32.
                          {"1.4294967296", id({1, 4294967295u})},
                          {"1.-2", id({1, 4294967294u})}};
    for (const auto& c : cases) EXPECT_EQ(parseDottedNumbers(c.text), c.want) << c.text;
    // An agent's text of any length: a field of a hundred thousand digits,
    // and more fields than an id holds.
    EXPECT_EQ(parseDottedNumbers("7." + std::string(100000, '9')), id({7, 4294967295u}));
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "1.";
    EXPECT_EQ(parseDottedNumbers(many), id({}));
}

TEST(PropertyHelpers, TypedGetters) {
    tql::property_action_t action(kName, 5);
    EXPECT_EQ(tql::getAction(action), 5);
    tql::property_index_t index(kName, 6u);
    EXPECT_EQ(tql::getIndex(index), 6);
    tql::property_int_t i(kName, -3);
    EXPECT_EQ(tql::getInt(i), -3);
    tql::property_gid_t gid(kName, 9u);
    EXPECT_EQ(tql::asGid(gid), 9u);
    tql::property_bignum_t bn(kName, security::BigNum());
    (void)tql::getBignum(bn);

    std::string text;
    // The value -3 is still in place; the flag alone makes the getter refuse.
    i.is_null = true;
    EXPECT_EQ(tqlCode([&] { tql::getInt(i); }, &text), 9);
    EXPECT_EQ(text, "Null given for property_int_t: name");
    // The getters go by the class of the property and not by whether its value would convert: an
    // index holds a number too, but is no action. The text names the class that was wanted, then
    // the property.
    EXPECT_EQ(tqlCode([&] { tql::getAction(index); }, &text), 9);
    EXPECT_EQ(text, "Type mismatch for property_action_t: name");
    EXPECT_EQ(tqlCode([&] { tql::asGid(index); }, &text), 9);
    EXPECT_EQ(text, "Type mismatch for property_gid_t: name");
    EXPECT_EQ(tqlCode([&] { tql::getBignum(gid); }, &text), 9);
    EXPECT_EQ(text, "Type mismatch for property_bignum_t: name");
    EXPECT_EQ(tqlCode([&] { tql::getIndex(gid); }, &text), 9);
    EXPECT_EQ(text, "Type mismatch for property_index_t: name");
}

TEST(PropertyHelpers, BuildersAndSetProperties) {
    tql::property_vector v;
    tql::addString(v, kName, "a", 0x20000);
    tql::addNullString(v, kName);
    tql::addNullReal(v, 3);
    tql::addNullUint(v, 4);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_FALSE(v[0]->is_null);
    EXPECT_EQ(v[0]->modifiers, 0x20000);
    EXPECT_TRUE(v[1]->is_null);
    // A null keeps the class of its type, so the receiver can still tell a null real from a null
    // string.
    EXPECT_NE(dynamic_cast<tql::property_real_t*>(v[2].get()), nullptr);
    EXPECT_TRUE(v[3]->is_null);

    tql::select_result_t node;
    tql::property_vector two;
    tql::addString(two, kName, "first");
    tql::addString(two, kName, "second");
    // Properties are stored under their name id, so of two with the same name the later one wins.
    // The source vector keeps both of its entries.
    tql::setProperties(node, two);
    ASSERT_EQ(node.properties.size(), 1u);
    std::string s;
    node.properties[kName]->getString(s);
    EXPECT_EQ(s, "second");
    EXPECT_EQ(two.size(), 2u);
}

// ---- outbound

TEST_F(Fixture, OutboundTypeCodes) {
    struct Case {
        tql::property_ptr value;
        uint32_t type;
    };
    std::vector<Case> cases;
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_boolean_t>(kName, true)), 1});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_uint_t>(kName, 2u)), 2});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_index_t>(kName, 2u)), 10});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_int_t>(kName, -2)), 3});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_real_t>(kName, 2.5)), 4});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_date_t>(kName, 5)), 5});
    // The modifiers travel in the upper bits of the wire type: 0x20000 together with the string
    // code 6 gives 0x20006.
    cases.push_back(
        {tql::property_ptr(std::make_unique<tql::property_string_t>(kName, "x", 0x20000)),
         0x20006});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_string_list_t>(
                         kName, std::vector<std::string>{"a"})),
                     11});
    cases.push_back(
        {tql::property_ptr(std::make_unique<tql::property_blob_t>(kName, tql::blob_t{1})), 12});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_gid_t>(kName, 1u)), 13});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_gid_list_t>(
                         kName, std::vector<uint32_t>{1})),
                     14});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_oid_t>(
                         kName, std::vector<uint32_t>{1, 3, 6})),
                     15});
    cases.push_back(
        {tql::property_ptr(std::make_unique<tql::property_lob_t>(kName, tql::blob_t{})), 19});
    cases.push_back(
        {tql::property_ptr(std::make_unique<tql::property_object_t>(kName, ref({1, 2}))), 7});
    cases.push_back({tql::property_ptr(std::make_unique<tql::property_object_set_t>(
                         kName, tql::object_set_t{ref({1, 2})})),
                     8});
    // An enum sends its whole enum type as the wire type. A bare 7 is the code of an object
    // reference, so the 0x10000 part is what tells the two apart.
    cases.push_back(
        {tql::property_ptr(std::make_unique<tql::property_enum_t>(kName, 4u, 0x10007u)), 0x10007});
    for (const auto& c : cases) {
        Property out;
        objectio::convert_out_property(conv, out, *c.value, false);
        EXPECT_EQ(out.name, "name");
        EXPECT_EQ(out.type, c.type);
        EXPECT_FALSE(tql::holdsNull(out)) << c.type;
        // Round trip.
        auto back = objectio::convert_in_property(conv, out, nullptr);
        ASSERT_NE(back, nullptr) << c.type;
        // The fake database is empty in this test, so the reference 1.2 finds no object on its way
        // back. Codes 7 and 8 therefore need only give some property, while the others must return
        // an equal one.
        EXPECT_TRUE(*back == *c.value || c.type == 7 || c.type == 8) << c.type;
        EXPECT_EQ(back->modifiers, static_cast<int32_t>(out.type & ~tql::TYPE_CODE_MASK));
        // The last argument marks the property read-only, which may change nothing in the type
        // except that one bit.
        objectio::convert_out_property(conv, out, *c.value, true);
        EXPECT_EQ(out.type, c.type | objectio::READ_ONLY_BIT);
        auto null = c.value->clone();
        null->is_null = true;
        // The wire property still holds a value and the read-only bit from the call before, so
        // this also shows that a conversion replaces both and does not merge with what was there.
        objectio::convert_out_property(conv, out, *null, false);
        EXPECT_TRUE(tql::holdsNull(out));
        EXPECT_EQ(out.type, c.type);
    }
}

TEST_F(Fixture, OutboundSpecialValues) {
    Property out;
    // An empty oid is a value of its own: it goes out as an empty string and not as null.
    objectio::convert_out_property(conv, out, tql::property_oid_t(kName, {}), false);
    EXPECT_EQ(alt<protocol::StringProp>(out)->value, "");
    objectio::convert_out_property(conv, out, tql::property_oid_t(kName, {1, 3, 6}), false);
    EXPECT_EQ(alt<protocol::StringProp>(out)->value, "1.3.6");
    // The value is 2^32 + 1; the wire field keeps the low 32 bits, which leaves 1.
    objectio::convert_out_property(conv, out, tql::property_date_t(kName, 4294967297), false);
    EXPECT_EQ(alt<protocol::SignedIntProp>(out)->value, 1);

    monitor.hidden.insert(id({1, 9}));
    // A single reference to a hidden object goes out as null under its usual code 7. In a set the
    // hidden member is left out instead, so 1.2, 1.9 and 1.3 become 1.2 and 1.3.
    objectio::convert_out_property(conv, out, tql::property_object_t(kName, ref({1, 9})), false);
    EXPECT_TRUE(tql::holdsNull(out));
    EXPECT_EQ(out.type, 7u);
    objectio::convert_out_property(
        conv, out, tql::property_object_set_t(kName, {ref({1, 2}), ref({1, 9}), ref({1, 3})}),
        false);
    EXPECT_EQ(alt<protocol::StringListProp>(out)->values, (std::list<std::string>{"1.2", "1.3"}));

    try {
        // A version property has no wire form. This is reported as EFatal, unlike the errors::tql
        // that bad input from a peer gives.
        objectio::convert_out_property(conv, out, tql::property_version_t(kName, {}), false);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unknown property type encountered in convert_out_property(): name");
    }
}

TEST_F(Fixture, OutboundObjectAndProperties) {
    tql::select_result_t node;
    node.class_ = 4;
    node.id = id({1, 5});
    node.version = {5, 7};
    node.flags = 1;
    node.tags = {3};
    node.properties[kName] =
        tql::property_ptr(std::make_unique<tql::property_string_t>(kName, "n"));
    node.properties[kNodeType] =
        tql::property_ptr(std::make_unique<tql::property_int_t>(kNodeType, 1));
    node.properties[kParentId] =
        tql::property_ptr(std::make_unique<tql::property_object_t>(kParentId, ref({1, 1})));
    auto child = std::make_unique<tql::select_result_t>();
    child->id = id({1, 6});
    node.children.emplace_back(std::move(child));
    auto hiddenChild = std::make_unique<tql::select_result_t>();
    hiddenChild->id = id({1, 7});
    node.children.emplace_back(std::move(hiddenChild));
    monitor.hidden.insert(id({1, 7}));
    // Each set gets one entry with its own visible effect: nodeType disappears, name stays but
    // turns read-only, and the object as a whole may not be changed.
    monitor.unreadable.insert(kNodeType);
    monitor.unwritable.insert(kName);
    monitor.fixed.insert(id({1, 5}));

    auto o = objectio::convert_out_object(conv, node);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->className, "Node");
    // The stored flags are 1; the conversion adds 4 for an object that the monitor does not let
    // change, and 1 + 4 = 5.
    EXPECT_EQ(o->flags, 5u);
    EXPECT_EQ(o->id, "1.5");
    EXPECT_EQ(o->version, "5.1.7");
    EXPECT_EQ(o->tags, (std::list<uint32_t>{3}));
    ASSERT_EQ(o->properties.size(), 2u);
    // The properties come out by ascending id, parentId (2) before name (51), although they were
    // stored the other way round.
    EXPECT_EQ(o->properties.front()->name, "parentId");
    EXPECT_EQ(o->properties.back()->name, "name");
    EXPECT_EQ(o->properties.back()->type, 6u | objectio::READ_ONLY_BIT);
    // The hidden child 1.7 is dropped without a trace, and its visible sibling stays.
    ASSERT_EQ(o->children.size(), 1u);
    EXPECT_EQ(o->children.front()->id, "1.6");

    // For a hidden object itself the result is a null pointer and no exception, so callers have to
    // test it before use.
    monitor.hidden.insert(id({1, 5}));
    EXPECT_EQ(objectio::convert_out_object(conv, node), nullptr);
}

TEST_F(Fixture, OutboundPassword) {
    tql::property_map props;
    props[PASSWORD_PROPERTY] = tql::property_ptr(std::make_unique<tql::property_string_t>(
        PASSWORD_PROPERTY, security::md5Hex("secret"), 0x20000));
    // With the write right gone and no password right, the property is still listed under its
    // usual type, but as a read-only null.
    monitor.unwritable.insert(PASSWORD_PROPERTY);
    objectio::PropertyList out;
    objectio::convert_out_properties(conv, out, props, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(tql::holdsNull(*out.front()));
    EXPECT_EQ(out.front()->type, 0x20006u | objectio::READ_ONLY_BIT);

    // The password right outweighs the missing write right here: the stored digest goes out and
    // the read-only bit is gone, although the property is still in the unwritable set. The list is
    // reused, so its size of 1 also shows that it was cleared first.
    monitor.passwords = true;
    objectio::convert_out_properties(conv, out, props, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(alt<protocol::StringProp>(*out.front())->value, security::md5Hex("secret"));
    EXPECT_EQ(out.front()->type, 0x20006u);

    monitor.passwords = false;
    props[PASSWORD_PROPERTY] =
        tql::property_ptr(std::make_unique<tql::property_int_t>(PASSWORD_PROPERTY, 1));
    std::string text;
    EXPECT_EQ(tqlCode([&] { objectio::convert_out_properties(conv, out, props, nullptr); }, &text),
              10);
    EXPECT_EQ(text, "Out password not of string type, but " + tql::propertyName(PASSWORD_PROPERTY));
}

// ---- inbound

TEST_F(Fixture, InboundValues) {
    auto v = objectio::convert_in_property(conv, prop("name", 0x20006u), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->is_null);
    EXPECT_EQ(v->name, kName);
    EXPECT_EQ(v->modifiers, 0x20000);

    // An unknown name is no error at this level; the property comes back under the id 0xFFFFFFFF,
    // and the caller has to decide what that means.
    v = objectio::convert_in_property(conv, prop("unknownName", 3u, int32_t{4}), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name, 0xFFFFFFFFu);

    // Oid text is read with empty fields skipped, so "1..3.6" becomes 1, 3, 6. Empty text gives an
    // empty oid, matching the way out.
    v = objectio::convert_in_property(conv, prop("name", 15u, std::string("1..3.6")), nullptr);
    EXPECT_EQ(dynamic_cast<tql::property_oid_t&>(*v).value, (std::vector<uint32_t>{1, 3, 6}));
    v = objectio::convert_in_property(conv, prop("name", 15u, std::string("")), nullptr);
    EXPECT_TRUE(dynamic_cast<tql::property_oid_t&>(*v).value.empty());

    // The property is encoded as an integer and then relabelled, so it carries the value 1 under
    // code 9. The action still arrives as null: its payload is not taken over.
    Property action = prop("name", 3u, int32_t{1});
    action.type = 9;
    v = objectio::convert_in_property(conv, action, nullptr);
    EXPECT_TRUE(v->is_null);
    EXPECT_NE(dynamic_cast<tql::property_action_t*>(v.get()), nullptr);

    v = objectio::convert_in_property(conv, prop("name", 0x10005u, uint32_t{3}), nullptr);
    auto& e = dynamic_cast<tql::property_enum_t&>(*v);
    EXPECT_EQ(e.enum_type, 0x10005u);
    EXPECT_EQ(e.value, 3u);

    // For these codes the result is a null pointer and not a null property. Callers must tell the
    // two apart; convert_in_properties turns the pointer into an error with code 9.
    for (uint32_t code : {0u, 16u, 17u, 20u})
        EXPECT_EQ(objectio::convert_in_property(conv, prop("name", code), nullptr), nullptr);

    // A code and an alternative that disagree.
    Property wrong = prop("name", 1u, true);
    wrong.type = 3;
    EXPECT_EQ(tqlCode([&] { objectio::convert_in_property(conv, wrong, nullptr); }), 9);
}

TEST_F(Fixture, InboundReferences) {
    db.present.insert(id({1, 4}));
    db.present.insert(id({1, 9}));
    monitor.hidden.insert(id({1, 9}));
    struct Case {
        const char* text;
        tql::id_t want;
        int lookups;
    };
    // The last column counts database lookups. 0.2 and 0.3 are accepted without one, as is empty
    // text, which means no reference. The missing 1.5 and the hidden 1.9 both give an empty id
    // after one lookup, so the result does not tell them apart.
    const Case cases[] = {{"0.2", id({0, 2}), 0}, {"0.3", id({0, 3}), 0}, {"1.4", id({1, 4}), 1},
                          {"1.5", id({}), 1},     {"1.9", id({}), 1},     {"", id({}), 0}};
    for (const auto& c : cases) {
        db.lookups = 0;
        EXPECT_EQ(objectio::parseObjectReference(conv, c.text), c.want) << c.text;
        EXPECT_EQ(db.lookups, c.lookups) << c.text;
    }
    // A text not written as ids are is refused before any lookup, also the
    // other spellings of 1.4 a lenient reading would find it by.
    for (const char* text : {"1.x", "1.2.3.4", "+1.4", " 1.4", "1.4 ", "1..4", "1.4.", ".1.4",
                             "1.-4294967292", "-4294967295.4", "4294967297.4"}) {
        db.lookups = 0;
        try {
            objectio::parseObjectReference(conv, text);
            ADD_FAILURE() << text << " was read";
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), "Bad object id \"" + std::string(text) + "\"");
        }
        EXPECT_EQ(db.lookups, 0) << text;
    }

    objectio::NoReferenceMonitor open;
    // This converter has no database link and a monitor without rules, so 7.8 is taken as written,
    // with no check that it exists. Malformed text gives an empty id here and not the EParseError
    // above.
    ObjectConverter trusting(&open);
    EXPECT_EQ(objectio::parseObjectReference(trusting, "1.2.3.4"), id({}));
    EXPECT_EQ(objectio::parseObjectReference(trusting, "1.x"), id({}));
    EXPECT_EQ(objectio::parseObjectReference(trusting, "7.8"), id({7, 8}));
}

TEST_F(Fixture, HiddenReferenceIsKept) {
    monitor.hidden.insert(id({1, 9}));
    tql::property_map existing;
    existing[kParentId] =
        tql::property_ptr(std::make_unique<tql::property_object_t>(kParentId, ref({1, 9})));
    // The way out shows a hidden target as null, so a peer that returns the object unchanged sends
    // null back. That null has to keep the stored reference 1.9; taking it literally would erase a
    // link the peer never saw.
    auto v = objectio::convert_in_property(conv, prop("parentId", 7u), &existing);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->is_null);
    EXPECT_EQ(dynamic_cast<tql::property_object_t&>(*v).value.id, id({1, 9}));

    // Starts with a value that no message has, so that text left unset would be noticed.
    std::string text = "x";
    EXPECT_EQ(tqlCode(
                  [&] {
                      // Replacing the hidden target by another object is refused with code 15,
                      // even though 0.2 itself would be accepted.
                      objectio::convert_in_property(conv, prop("parentId", 7u, std::string("0.2")),
                                                    &existing);
                  },
                  &text),
              15);
    // An error built with empty text carries the standard message of its code, so the refusal adds
    // no detail about the hidden reference.
    EXPECT_EQ(text, errors::tql(15, "").message());

    // Without a stored hidden target, null is null.
    v = objectio::convert_in_property(conv, prop("parentId", 7u), nullptr);
    EXPECT_TRUE(v->is_null);
}

TEST_F(Fixture, ObjectSetKeepsHiddenMembers) {
    monitor.hidden.insert(id({1, 9}));
    // 1.4 is found only by a lookup, so it has to be present; 0.2 needs none.
    db.present.insert(id({1, 4}));
    tql::property_map existing;
    existing[kName] = tql::property_ptr(std::make_unique<tql::property_object_set_t>(
        kName, tql::object_set_t{ref({1, 9}), ref({1, 2})}));
    auto v = objectio::convert_in_property(
        conv, prop("name", 8u, std::list<std::string>{"1.4", "0.2"}), &existing);
    auto& set = dynamic_cast<tql::property_object_set_t&>(*v).value;
    // The result is the peer's list plus the stored members it could not see. The visible 1.2 is
    // missing from that list and so counts as removed, while the hidden 1.9 is carried over.
    EXPECT_EQ(set, (tql::object_set_t{ref({0, 2}), ref({1, 4}), ref({1, 9})}));

    v = objectio::convert_in_property(conv, prop("name", 8u), nullptr);
    // A null set is read as an empty one, unlike a single reference, which stays null.
    EXPECT_FALSE(v->is_null);
    EXPECT_TRUE(dynamic_cast<tql::property_object_set_t&>(*v).value.empty());
}

TEST_F(Fixture, InboundPropertiesRights) {
    objectio::PropertyList in;
    in.emplace_back(std::make_unique<Property>(prop("name", 6u, std::string("a"))));
    in.emplace_back(std::make_unique<Property>(prop("nodeType", 3u, int32_t{2})));
    tql::property_vector out;
    objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr);
    EXPECT_EQ(out.size(), 2u);

    struct Case {
        std::set<uint32_t> unreadable, unwritable;
        int32_t code;
    };
    // Lacking either right is enough for a refusal: a property that can be written but not read is
    // refused as well. The refused one may stand first (name) or second (nodeType) in the list.
    const Case cases[] = {{{kNodeType}, {}, 15}, {{}, {kNodeType}, 15}, {{}, {kName}, 15}};
    for (const auto& c : cases) {
        monitor.unreadable = c.unreadable;
        monitor.unwritable = c.unwritable;
        std::string text;
        EXPECT_EQ(
            tqlCode(
                [&] { objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr); },
                &text),
            c.code);
        EXPECT_EQ(text.rfind("Tried to update property ", 0), 0u) << text;
        // The list held two properties from the successful call, so finding it empty shows that a
        // refusal leaves neither old entries nor a partial result.
        EXPECT_TRUE(out.empty());
    }
    monitor.unreadable.clear();
    monitor.unwritable.clear();
    // Code 17 has no inbound form. It comes last, so the two good properties before it are lost as
    // well when the call fails.
    in.emplace_back(std::make_unique<Property>(prop("name", 17u)));
    std::string text;
    EXPECT_EQ(
        tqlCode([&] { objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr); },
                &text),
        9);
    EXPECT_EQ(text, "Tried to convert unknown type");
    EXPECT_TRUE(out.empty());
}

// The password rules need the property-name table to know "password".
struct PasswordFixture : Fixture {
    void SetUp() override {
        // Skipping during SetUp keeps the test body from running at all; with the name unknown,
        // "password" would be treated like any other unknown property.
        if (objectio::propertyIdOf("password") != PASSWORD_PROPERTY)
            GTEST_SKIP() << "the property-name table does not name the password property";
    }
};

TEST_F(PasswordFixture, InboundPassword) {
    objectio::PropertyList in;
    in.emplace_back(std::make_unique<Property>(prop("password", 6u, std::string("secret"))));
    tql::property_vector out;
    objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr);
    ASSERT_EQ(out.size(), 1u);
    std::string s;
    out[0]->getString(s);
    // Without the password right the text counts as a plain password, and its MD5 digest is what
    // gets stored.
    EXPECT_EQ(s, security::md5Hex("secret"));

    // Writing a password needs write access, digest or not.
    monitor.unwritable.insert(PASSWORD_PROPERTY);
    EXPECT_EQ(
        tqlCode([&] { objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr); }),
        15);
    // The right to handle passwords does not replace the write right on this path, unlike on the
    // way out, where it was enough by itself.
    monitor.passwords = true;
    EXPECT_EQ(
        tqlCode([&] { objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr); }),
        15);
    monitor.unwritable.clear();
    // With both rights the text is stored as received, without hashing. This matches the way out,
    // where the same right delivers the digest: sending it back must not hash it a second time.
    objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr);
    out[0]->getString(s);
    EXPECT_EQ(s, "secret");

    monitor.passwords = false;
    in.clear();
    in.emplace_back(std::make_unique<Property>(prop("password", 3u, int32_t{1})));
    std::string text;
    EXPECT_EQ(
        tqlCode([&] { objectio::convert_in_properties(conv, out, in, nullptr, nullptr, nullptr); },
                &text),
        10);
    EXPECT_EQ(text, "In password was not of string type");
}

// ---- where clauses

protocol::PathPattern pattern(const std::string& cls) {
    protocol::PathPattern p;
    p.className = cls;
    return p;
}

// The operator is the wire number, which differs from the internal code: 0 here becomes rel_op 1.
// The property is moved into the expression, which owns it from then on.
void addWhere(protocol::PathPattern& p, Property prop_, int32_t op) {
    auto e = std::make_unique<protocol::RelativeExpr>();
    e->prop.reset(new Property(std::move(prop_)));
    e->relOp = op;
    p.where.emplace_back(std::move(e));
}

TEST(WhereClause, OperatorTable) {
    struct Case {
        int32_t wire, code;
        const char* text;
    };
    // Each row gives the wire number, the internal code and the text of that code. The codes are
    // mostly the wire number plus one, but 8 and 9 cross over to 12 and 11. Wire 10 and 11 print
    // like 4 and 3 while keeping codes of their own, so the text does not identify the operator.
    // Unknown numbers give code 0, printed as a question mark.
    const Case cases[] = {{0, 1, " = "},         {1, 2, " > "},           {2, 3, " < "},
                          {3, 4, " >= "},        {4, 5, " <= "},          {5, 6, " <> "},
                          {6, 7, " ~= "},        {7, 8, " !~= "},         {10, 9, " <= "},
                          {11, 10, " >= "},      {9, 11, " intersects "}, {8, 12, " in "},
                          {12, 14, " isubstr "}, {13, 0, " ? "},          {-1, 0, " ? "}};
    for (const auto& c : cases) {
        EXPECT_EQ(tql::relOperatorCode(c.wire), c.code) << c.wire;
        EXPECT_STREQ(tql::relOperatorText(c.code), c.text) << c.wire;
    }
    // Code 13 has a text although none of the wire numbers above leads to it.
    EXPECT_STREQ(tql::relOperatorText(13), " contains ");
}

TEST_F(Fixture, PatternConversion) {
    auto p = pattern("Node");
    p.flags = 3;
    // Zero is a real tag, so a separate flag says whether one is given. A pattern without a tag
    // gets -1, as the next node below shows.
    p.hasTag = true;
    p.nodeTag = 0;
    addWhere(p, prop("name", 6u, std::string("x")), 0);
    addWhere(p, prop("nodeType", 3u), 5);
    // An unknown name among the wanted properties is silently dropped, whereas in a where clause
    // it is an error. An unknown class is kept as 0xFFFFFFFF.
    p.wantedProperties = {"name", "noSuchProperty"};
    p.next.emplace_back(std::make_unique<protocol::PathPattern>(pattern("NoSuchClass")));
    auto node = objectio::convert_in_pattern(conv, p);
    EXPECT_EQ(node->class_, 4u);
    EXPECT_EQ(node->flags, 3);
    EXPECT_EQ(node->tag, 0);
    ASSERT_EQ(node->where.size(), 2u);
    EXPECT_EQ(node->where[0].rel_op, 1);
    EXPECT_EQ(node->where[1].rel_op, 6);
    EXPECT_EQ(node->wanted_properties, (std::set<uint32_t>{kName}));
    ASSERT_EQ(node->next.size(), 1u);
    EXPECT_EQ(node->next[0]->class_, 0xFFFFFFFFu);
    EXPECT_EQ(node->next[0]->tag, -1);
    // Flags 3 print as the marks "*!", followed by the wanted properties in brackets, the
    // conditions in braces joined by "&", and the next node after ">". The null condition prints
    // as "<> null".
    EXPECT_EQ(tql::selectNodeToString(*node),
              "Node*![name]{name = " + tql::property_string_t(kName, "x").toString() +
                  " & nodeType <> null} > " + tql::className(0xFFFFFFFF));
}

TEST_F(Fixture, PatternRefusals) {
    struct Case {
        std::string name;
        std::set<uint32_t> unreadable;
        std::string text;
    };
    const Case cases[] = {
        {"noSuchProperty", {}, "Unknown property in where clause: noSuchProperty"},
        {"nodeType", {kNodeType}, "Inaccessible property in where clause: nodeType"},
    };
    for (const auto& c : cases) {
        monitor.unreadable = c.unreadable;
        auto p = pattern("Node");
        addWhere(p, prop(c.name, 3u, int32_t{1}), 0);
        // A second bad condition follows the first in both cases; the message has to name the
        // first, so the order of the conditions decides what is reported.
        addWhere(p, prop("otherUnknown", 3u, int32_t{1}), 0);
        try {
            objectio::convert_in_pattern(conv, p);
            ADD_FAILURE() << c.name;
        } catch (const objectio::ENoConversion& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
}

TEST_F(PasswordFixture, PatternOnPassword) {
    auto p = pattern("User");
    // The condition compares with a digest, yet without the password right it is refused with the
    // same text as an unreadable property.
    addWhere(p, prop("password", 6u, security::md5Hex("secret")), 0);
    try {
        objectio::convert_in_pattern(conv, p);
        ADD_FAILURE();
    } catch (const objectio::ENoConversion& e) {
        EXPECT_EQ(e.message(), "Inaccessible property in where clause: password");
    }
    monitor.passwords = true;
    auto node = objectio::convert_in_pattern(conv, p);
    auto text = tql::selectNodeToString(*node);
    // Even when the condition is allowed, its text form must not show the digest; the operator
    // stays visible and the value prints as three asterisks.
    EXPECT_EQ(text.find(security::md5Hex("secret")), std::string::npos);
    EXPECT_NE(text.find("password = ***"), std::string::npos) << text;
}

TEST(WhereClause, TextOfPasswordCondition) {
    tql::select_node_t node;
    node.class_ = 4;
    // Built by hand, this condition carries the internal code 1 for "=", not a wire number. The
    // expected name comes from propertyName, so the test also works when the table has no entry
    // for the password property.
    node.where.push_back(tql::condition_t{
        tql::property_ptr(std::make_unique<tql::property_string_t>(PASSWORD_PROPERTY, "digest")),
        1});
    EXPECT_EQ(tql::selectNodeToString(node),
              "Node{" + tql::propertyName(PASSWORD_PROPERTY) + " = ***}");
}

TEST(WhereClause, TextForms) {
    auto leaf = [](uint32_t cls) { return tql::select_node_t::create(cls, 0); };
    tql::select_node_t node;
    node.class_ = 4;
    node.flags = 15;
    // Six wanted properties are one too many to list and shrink to "[...]"; the five further down
    // are printed in full. Of the six next nodes the first three and the last are shown with dots
    // between, so classes 3 and 4 are left out.
    node.wanted_properties = {0, 1, 2, 3, 50, 51};
    for (uint32_t i = 0; i < 6; ++i) node.next.emplace_back(leaf(i));
    std::string n[6];
    for (uint32_t i = 0; i < 6; ++i) n[i] = tql::className(i);
    EXPECT_EQ(tql::selectNodeToString(node), "Node*!$#[...] > ( " + n[0] + " | " + n[1] + " | " +
                                                 n[2] + " |  ... | " + n[5] + " )");

    node.flags = 0;
    node.wanted_properties = {0, 1, 2, 3, 51};
    node.next.clear();
    node.next.emplace_back(leaf(1));
    // Conditional successors follow the ordinary ones after a colon, inside the same parentheses.
    // Once a single successor is left, the parentheses go away.
    node.cond_next.emplace_back(leaf(2));
    EXPECT_EQ(tql::selectNodeToString(node),
              "Node[id, version, parentId, nodeType, name] > ( " + n[1] + " : " + n[2] + " )");
    node.cond_next.clear();
    node.wanted_properties.clear();
    EXPECT_EQ(tql::selectNodeToString(node), "Node > " + n[1]);
}

}  // namespace
