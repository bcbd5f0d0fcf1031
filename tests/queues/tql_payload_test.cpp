#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include "common/class_names.h"
#include "payload_helpers.h"
#include "tests/param_names.h"

namespace {

using namespace payload_helpers;
using P = std::unique_ptr<tql::property_t>;

// One property value in its stream form, read back through a TQL_CREATE.
struct ValueCase {
    const char* label;
    std::function<P()> make;
    std::string valueBytes;
};

class PropertyWireTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PropertyWireTest, WritesAndReadsBack) {
    P value = GetParam().make();
    value->modifiers = 0x40000;
    for (bool null : {false, true}) {
        value->is_null = null;
        queues::event_of<queues::TQL_CREATE> e(2, 1);
        e.payload.properties.emplace_back(value->clone());
        std::string expected = le32(1) + le32(static_cast<uint32_t>(value->type())) +
                               le32(value->name) + le32(null ? 1 : 0) + le32(0x40000) +
                               GetParam().valueBytes;
        std::string payload = payloadOf(e);
        // parent_id, new_id and class_ come first.
        ASSERT_EQ(payload.substr(0, 12), le32(0) + le32(0) + le32(0));
        EXPECT_EQ(payload.substr(12, expected.size()), expected) << value->type();
        auto back = decodePayload<queues::TQL_CREATE>(payload);
        ASSERT_EQ(back->payload.properties.size(), 1u);
        ASSERT_NE(back->payload.properties[0], nullptr);
        EXPECT_TRUE(*back->payload.properties[0] == *value) << value->type();
    }
}

tql::object_ref_t ref(tql::id_t id, tql::origin_t origin = {}) { return {id, origin}; }
std::string originBytes(std::initializer_list<uint32_t> d, std::initializer_list<uint32_t> u,
                        int32_t type) {
    return id(d) + id(u) + le32(static_cast<uint32_t>(type));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, PropertyWireTest,
    ::testing::Values(
        ValueCase{"string", [] { return P(tql::property_string_t::create(51, "abc")); },
                  str("abc")},
        ValueCase{"string_list",
                  [] {
                      return P(tql::property_string_list_t::create(51, {"a", ""}));
                  },
                  le32(2) + str("a") + str("")},
        ValueCase{
            "object_set",
            [] {
                return P(tql::property_object_set_t::create(
                    51, {ref({1, 3}), ref({1, 2}, {{5}, {6}, 7})}));
            },
            le32(2) + id({1, 2}) + originBytes({5}, {6}, 7) + id({1, 3}) + originBytes({}, {}, 0)},
        ValueCase{"object",
                  [] {
                      return P(tql::property_object_t::create(51, ref({7, 42}, {{1}, {}, 3})));
                  },
                  id({7, 42}) + originBytes({1}, {}, 3)},
        ValueCase{"version",
                  [] {
                      return P(tql::property_version_t::create(51, {5, -1}));
                  },
                  le64(5) + le64(~uint64_t{0})},
        ValueCase{"action", [] { return P(tql::property_action_t::create(51, -2)); },
                  le32(0xfffffffe)},
        ValueCase{"real", [] { return P(tql::property_real_t::create(51, 1.5)); },
                  le64(std::bit_cast<uint64_t>(1.5))},
        ValueCase{"bignum",
                  [] { return P(tql::property_bignum_t::create(51, security::BigNum(0x0102))); },
                  le64(4) + bytes({2, 1, 0, 0})},
        ValueCase{"bignum_zero",
                  [] { return P(tql::property_bignum_t::create(51, security::BigNum())); },
                  le64(4) + bytes({0, 0, 0, 0})},
        ValueCase{"gid", [] { return P(tql::property_gid_t::create(51, 0x0a0b0c0d)); },
                  le32(0x0a0b0c0d)},
        ValueCase{"gid_list",
                  [] {
                      return P(tql::property_gid_list_t::create(51, {1, 2}));
                  },
                  le32(2) + le32(1) + le32(2)},
        ValueCase{"date", [] { return P(tql::property_date_t::create(51, int64_t{1} << 33)); },
                  le64(uint64_t{1} << 33)},
        ValueCase{"index", [] { return P(tql::property_index_t::create(51, 9)); }, le32(9)},
        ValueCase{"int", [] { return P(tql::property_int_t::create(51, -1)); }, le32(0xffffffff)},
        ValueCase{"uint", [] { return P(tql::property_uint_t::create(51, 4000000000u)); },
                  le32(4000000000u)},
        ValueCase{"boolean", [] { return P(tql::property_boolean_t::create(51, true)); }, le32(1)},
        ValueCase{"blob",
                  [] {
                      return P(tql::property_blob_t::create(51, {0, 0x80, 0xff}));
                  },
                  le64(3) + bytes({0, 0x80, 0xff})},
        ValueCase{"lob_empty", [] { return P(tql::property_lob_t::create(51, {})); }, le64(0)},
        ValueCase{"oid",
                  [] {
                      return P(tql::property_oid_t::create(51, {1, 3, 6}));
                  },
                  le32(3) + le32(1) + le32(3) + le32(6)},
        ValueCase{"enum", [] { return P(std::make_unique<tql::property_enum_t>(51, 2, 65540)); },
                  le32(65540) + le32(2)}),
    testnames::ByLabel());

TEST(PropertyWire, NullStringNamed51) {
    queues::event_of<queues::TQL_UPDATE> e(2, 1);
    auto s = tql::property_string_t::create(51, "", 3);
    s->is_null = true;
    e.payload.properties.emplace_back(std::move(s));
    // id, version, then the vector.
    EXPECT_EQ(payloadOf(e).substr(4 + 16),
              le32(1) + le32(7) + le32(51) + le32(1) + le32(3) + le64(0) + le32(0) + le32(0));
}

TEST(PropertyWire, NoValueAndUnknownCodesReadAsNullSlots) {
    // A vector of three: code 0, code 26 (nothing after it) and an int.
    std::string vec =
        le32(3) + le32(0) + le32(26) + le32(19) + le32(5) + le32(0) + le32(0) + le32(0xffffffff);
    std::string payload = id({1, 2}) + le64(0) + le64(0) + vec + le32(0) + id({});
    auto e = decodePayload<queues::TQL_UPDATE>(payload);
    const auto& props = e->payload.properties;
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0], nullptr);
    EXPECT_EQ(props[1], nullptr);
    ASSERT_NE(props[2], nullptr);
    EXPECT_EQ(props[2]->toString(), "-1");
    EXPECT_EQ(props[2]->name, 5u);
    // Null slots go out as code 0.
    EXPECT_EQ(payloadOf(*e).substr(28, 12), le32(3) + le32(0) + le32(0));
}

TEST(PropertyWire, ReadingReplacesTheTarget) {
    tql::property_vector v;
    tql::appendStringProperty(v, 51, "old");
    tql::appendStringProperty(v, 52, "old");
    MemoryIStream in(le32(1) + le32(20) + le32(1) + le32(0) + le32(0) + le32(4));
    fdio r(&in, nullptr);
    queues::readValue(r, v);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->type(), 20);
}

TEST(TqlSelect, ShortConstructorWritesDefaults) {
    queues::event_of<queues::TQL_SELECT> e(2, 5);
    EXPECT_EQ(e.payload.flags, 0);
    EXPECT_EQ(e.payload.min_eval_interval, 15);
    EXPECT_EQ(e.payload.pattern, nullptr);
    e.payload.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(classid::Node, 2));
    std::string node = le32(4) + le32(2) + le32(0xffffffff) + le32(0) + le32(0) + le32(0) + le32(0);
    EXPECT_EQ(payloadOf(e), le32(0) + node + le32(0) + le64(15));
}

TEST(TqlSelect, NullPatternIsNeverWritten) {
    queues::event_of<queues::TQL_SELECT> e(2, 5);
    EXPECT_DEATH(encode(e), "Assertion failed: Writing a null select node");
}

std::unique_ptr<tql::select_node_t> sampleTree() {
    tql::condition_list where;
    where.push_back(tql::condition_t{nullptr, tql::REL_EQ});
    where.push_back(
        tql::condition_t{tql::property_ptr(tql::property_string_t::create(51, "w")), 14});
    auto root = tql::select_node_t::createWithWhere(classid::Node, where, 1);
    root->wanted_properties = {51, 2, 0};
    root->setNext(tql::select_node_t::makeList(tql::select_node_t::create(classid::Check, 2),
                                               tql::select_node_t::create(classid::Domain, 4)));
    root->cond_next.emplace_back(tql::select_node_t::create(classid::User, 8));
    return root;
}

TEST(TqlSelect, TreesRoundTrip) {
    queues::event_of<queues::TQL_SELECT> e(2, 5);
    e.payload.root_ids = {tql::id_t{1, 2}, tql::id_t{}};
    e.payload.pattern = deep_ptr<tql::select_node_t>(sampleTree());
    e.payload.flags = 1;
    e.payload.min_eval_interval = -3;
    std::string bytes = encode(e);
    auto back = decode(bytes);
    const auto& data = static_cast<queues::event_of<queues::TQL_SELECT>&>(*back).payload;
    ASSERT_NE(data.pattern, nullptr);
    EXPECT_TRUE(*data.pattern == *e.payload.pattern);
    EXPECT_EQ(data.pattern->tag, -1);
    EXPECT_EQ(data.pattern->next[1]->class_, classid::Domain);
    EXPECT_EQ(data.pattern->where[0].prop, nullptr);
    EXPECT_EQ(data.root_ids.size(), 2u);
    EXPECT_EQ(encode(*back), bytes);

    // A copy of the event owns its own tree.
    auto copy = e.clone();
    e.payload.pattern.reset();
    EXPECT_EQ(encode(*copy), bytes);
}

TEST(TqlSelect, DumpOfATree) {
    queues::event_of<queues::TQL_SELECT> e(2, 5);
    auto node = tql::select_node_t::create(classid::Check, 2);
    node->where.push_back(
        tql::condition_t{tql::property_ptr(tql::property_int_t::create(51, 1, 6)), 3});
    node->wanted_properties = {51};
    node->addNext(tql::select_node_t::create(classid::Node, 0));
    e.payload.pattern = deep_ptr<tql::select_node_t>(std::move(node));
    EXPECT_EQ(dumpOf(e),
              "TQL_SELECT {\n"
              "  dest: dbms\n"
              "  inresponse: 5\n"
              "  root_ids: list {\n"
              "    }\n"
              "  pattern:     class_: 1\n"
              "    flags: 2\n"
              "    tag: -1\n"
              "    next: vector {\n"
              "                class_: 4\n"
              "        flags: 0\n"
              "        tag: -1\n"
              "        next: vector {\n"
              "          }\n"
              "        cond_next: vector {\n"
              "          }\n"
              "        where: list {\n"
              "          }\n"
              "        wanted_properties: set {\n"
              "          }\n"
              "      }\n"
              "    cond_next: vector {\n"
              "      }\n"
              "    where: list {\n"
              "                prop:           name: 51\n"
              "          is_null: false\n"
              "          modifiers: 6\n"
              "        rel_op: 3\n"
              "      }\n"
              "    wanted_properties: set {\n"
              "        51\n"
              "      }\n"
              "  flags: 0\n"
              "  min_eval_interval: 15\n"
              "}\n");
}

TEST(TqlSelect, DeepTreesAreRefused) {
    // A chain of nodes, each the only next of the one before.
    auto chain = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += le32(4) + le32(0) + le32(0) + le32(1);
        s += le32(4) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0);
        for (int i = 0; i < depth; ++i) s += le32(0) + le32(0) + le32(0);
        return le32(0) + s + le32(0) + le64(15);
    };
    EXPECT_NE(decodePayload<queues::TQL_SELECT>(chain(63)), nullptr);
    std::string data = le32(79) + le32(2) + le32(1) + le32(0) + chain(64);
    MemoryIStream in(data);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    EXPECT_THROW(r >> e, error::EParseError);
}

TEST(TqlSelect, IdentifiersOfMoreThanThreeComponentsAreRefused) {
    std::string data = le32(79) + le32(2) + le32(1) + le32(0) + le32(1) + le32(4);
    MemoryIStream in(data);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    try {
        r >> e;
        FAIL();
    } catch (const error::ERange& x) {
        EXPECT_EQ(x.message(), "small vector resize overflow 4 > 3");
    }
}

tql::select_result_t sampleResult() {
    tql::select_result_t r;
    r.class_ = classid::Node;
    r.flags = 2;
    r.tags = {3, 1};
    r.id = tql::id_t{1, 7};
    r.version = {4, 5};
    r.properties.emplace(51, tql::property_string_t::create(51, "host"));
    r.properties.emplace(2, tql::property_object_t::create(2, ref({1, 1})));
    auto child = std::make_unique<tql::select_result_t>();
    child->class_ = classid::Check;
    child->id = tql::id_t{1, 8};
    r.children.emplace_back(std::move(child));
    r.origin = {tql::id_t{0, 3}, tql::id_t{0, 9}, 12};
    return r;
}

TEST(TqlSelectResult, EmptyResultBytes) {
    queues::event_of<queues::RETURN_TQL_SELECT> e(4, 5);
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = 4;
    r->flags = 1;
    r->id = tql::id_t{1, 2};
    e.payload.res.emplace_back(std::move(r));
    e.payload.status = 16;
    e.payload.details = {{3, "m"}};
    EXPECT_EQ(payloadOf(e), le32(16) + le32(1) + le32(3) + str("m") + le32(1) + le32(4) + le32(1) +
                                le32(0) + id({1, 2}) + le64(0) + le64(0) + le32(0) + le32(0) +
                                id({}) + id({}) + le32(37));
}

TEST(TqlSelectResult, ResultsRoundTripInOrder) {
    queues::event_of<queues::RETURN_TQL_SELECT> e(4, 5);
    e.payload.res.emplace_back(std::make_unique<tql::select_result_t>(sampleResult()));
    auto second = std::make_unique<tql::select_result_t>();
    second->id = tql::id_t{2};
    e.payload.res.emplace_back(std::move(second));
    std::string bytes = encode(e);
    // Properties go out ascending by id: 2 before 51.
    EXPECT_NE(bytes.find(le32(2) + le32(10) + le32(2)), std::string::npos);
    auto back = decode(bytes);
    const auto& res = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(*back).payload.res;
    ASSERT_EQ(res.size(), 2u);
    EXPECT_TRUE(*res[0] == sampleResult());
    EXPECT_EQ(res[1]->id, tql::id_t{2});
    EXPECT_EQ(res[1]->origin.type, 37);
    EXPECT_EQ(encode(*back), bytes);
}

TEST(TqlSelectResult, PatchDump) {
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> e(4, 5);
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = 4;
    r->properties.emplace(51, tql::property_string_t::create(51, "h"));
    e.payload.patch = deep_ptr<tql::select_result_t>(std::move(r));
    e.payload.seq = {1, 2};
    EXPECT_EQ(printed(e),
              "id:   val: small_vector<3> {\n"
              "    }\n"
              "patch:   class_: 4\n"
              "  flags: 0\n"
              "  tags: set {\n"
              "    }\n"
              "  id:     val: small_vector<3> {\n"
              "      }\n"
              "  version: 0.1.0\n"
              "  properties: map {\n"
              "      key: 51\n"
              "      value:       name: 51\n"
              "      is_null: false\n"
              "      modifiers: 0\n"
              "    }\n"
              "  children: vector {\n"
              "    }\n"
              "  origin:     domain_id:       val: small_vector<3> {\n"
              "        }\n"
              "    user_id:       val: small_vector<3> {\n"
              "        }\n"
              "    type: 37\n"
              "seq: 1.1.2\n");
}

TEST(TqlMessages, Defaults) {
    queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> s(4, 0);
    EXPECT_NE(printed(s).find("\n  type: 37\n"), std::string::npos);
    queues::event_of<queues::TQL_DELETE> d(2, 0);
    d.payload.clear_master_id = true;
    EXPECT_NE(printed(d).find("clear_master_id: true\n"), std::string::npos);
    EXPECT_EQ(payloadOf(d).substr(payloadOf(d).size() - 4), le32(1));
    queues::event_of<queues::AUDIT_EVENT> a(2, 0);
    a.payload.time = {utime(86400, 5)};
    EXPECT_NE(printed(a).find("time: Fri Jan 02 00:00:00 1970\n"), std::string::npos);
    a.payload.time = {utime(-1, 0)};
    EXPECT_NE(printed(a).find("time: invalid time\n"), std::string::npos);
    EXPECT_EQ(payloadOf(a).substr(16, 8), le32(0xffffffff) + le32(0));
}

TEST(TqlMessages, SimpleSubscribeAndTranslateLayouts) {
    queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE> s(2, 0);
    s.payload.root = tql::id_t{1};
    s.payload.classes = {4, 1};
    s.payload.include_own_operations = true;
    EXPECT_EQ(payloadOf(s), id({1}) + le32(2) + le32(1) + le32(4) + le32(0) + le32(1));

    queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> r(4, 0);
    r.payload.operation = 2;
    r.payload.obj_path = {{tql::id_t{1, 2}, 4}};
    EXPECT_EQ(payloadOf(r), le32(2) + id({}) + id({}) + le32(37) + le32(1) + id({1, 2}) + le32(4));

    queues::event_of<queues::RETURN_NODECLASS_TRANSLATE> t(4, 0);
    t.payload.ids = {{tql::id_t{1}}, {}};
    EXPECT_EQ(payloadOf(t), le32(2) + le32(1) + id({1}) + le32(0));

    queues::event_of<queues::RETURN_TQL_PROPERTY_NAMES> n(4, 0);
    n.payload.names = {{51, "name"}};
    EXPECT_EQ(payloadOf(n), le32(1) + le32(51) + str("name"));
}

TEST(TqlMessages, MessageTextsJoin) {
    tql::message_list details = {{3, "A"}, {1, "B"}};
    EXPECT_EQ(joinMessages(tql::messageTexts(details)), "A; B");
}

}  // namespace
