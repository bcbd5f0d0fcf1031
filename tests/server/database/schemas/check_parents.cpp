/*
 * Builds a small tree of objects that tests can hang tags, tag matches and log-check rules on.
 * Constant row tables describe the classes, a factory per table turns them into schemas, and
 * openCheckParents opens a world with those factories before it stores any object. The node comes
 * before its agent status, check and group, which are created beneath it. The ids it returns are
 * the input of agentGroup, which adds further groups, and takeReconfigRequest, which reads and
 * resets a flag on the agent status.
 */
#include "tests/server/database/schemas/check_parents.h"

#include <array>
#include <span>

#include "common/class_names.h"
#include "server/database/schemas/table_schema.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {

namespace {

using schemas::Base;
using schemas::Kind;
using schemas::Row;
using schemas::RowType;

// Node types no class of the tables uses (yet: the SNMP check group and
// the node-class check-group configuration are not built).
constexpr int32_t kNodeType = 9;
constexpr int32_t kStatusType = 25;
constexpr int32_t kCheckType = 68;
constexpr int32_t kGroupType = 15;
constexpr int32_t kClassGroupType = 69;

// The id field changes meaning with the row type: here and in child it holds a class number, in
// prop a property id.
constexpr Row klass(const char* name, int32_t nodeType, uint32_t tqlClass, Base base) {
    return Row{
        .type = RowType::klass, .id = tqlClass, .nodeType = nodeType, .base = base, .name = name};
}
constexpr Row prop(uint32_t id, Kind kind, uint32_t flags) {
    return Row{.type = RowType::prop, .id = id, .kind = kind, .flags = flags};
}
constexpr Row child(uint32_t tqlClass, int32_t nodeType) {
    return Row{.type = RowType::child, .id = tqlClass, .nodeType = nodeType};
}
constexpr Row kEnd{.type = RowType::end};

constexpr Row kNodeRows[] = {
    klass("FixtureNodeSchema", kNodeType, classid::Node, Base::Plain),
    prop(kName, Kind::String, 0x400000),
    child(classid::NodeAgentStatus, kStatusType),
    child(classid::Check, kCheckType),
    child(classid::CheckGroup, kGroupType),
    kEnd,
};
// The flag's row is written out because prop has no parameter for a default value.
constexpr Row kStatusRows[] = {
    klass("FixtureAgentStatusSchema", kStatusType, classid::NodeAgentStatus, Base::Singleton),
    Row{.type = RowType::prop,
        .id = kAgentReconfig,
        .kind = Kind::Bool,
        .def = schemas::Def(false)},
    kEnd,
};
constexpr Row kCheckRows[] = {
    klass("FixtureCheckSchema", kCheckType, classid::Check, Base::Plain),
    prop(kName, Kind::String, 0x400000),
    child(classid::LogCheckRule, 33),
    child(classid::LogCheckRuleComment, 36),
    child(classid::EnumCheckTagRule, 84),
    kEnd,
};
constexpr Row kGroupRows[] = {
    klass("FixtureGroupSchema", kGroupType, classid::CheckGroup, Base::Plain),
    prop(kName, Kind::String, 0x400000),
    prop(kIsArray, Kind::Bool, 0x40000),
    child(classid::Tag, 86),
    child(classid::TagRuleMatch, 85),
    kEnd,
};
constexpr Row kClassGroupRows[] = {
    klass("FixtureClassGroupSchema", kClassGroupType, classid::NodeClassCheckGroupConfig,
          Base::Plain),
    prop(kName, Kind::String, 0x400000),
    child(classid::Tag, 86),
    kEnd,
};

// Taking the table as a template argument gives each one its own function without parameters,
// whose address fits in kFactories. The reference keeps the array's length, so the span covers the
// rows up to and including kEnd.
template <const auto& rows>
std::unique_ptr<dbcache::NodetypeSchema> build() {
    return schemas::buildClass(std::span<const Row>(rows));
}

constexpr int32_t kAgentGroup = 1;
constexpr int32_t kAgentGroupType = 12;

// The rows declare no group, so group 1 is added to the finished schema. A CheckGroup thus gets
// type 12 inside that group but type 15 as a direct child of the node.
std::unique_ptr<dbcache::NodetypeSchema> buildNode() {
    std::unique_ptr<dbcache::NodetypeSchema> node = build<kNodeRows>();
    node->addGroup(kAgentGroup, classid::CheckGroup);
    node->addGroupChildClass(classid::CheckGroup, kAgentGroup, kAgentGroupType);
    return node;
}

// The size has to match the list: with fewer entries than 5 the rest would be null pointers.
constexpr std::array<dbcache::ClassFactory, 5> kFactories = {&buildNode, &build<kStatusRows>,
                                                             &build<kCheckRows>, &build<kGroupRows>,
                                                             &build<kClassGroupRows>};

}  // namespace

CheckParents openCheckParents() {
    CheckParents p;
    p.domain = openSchemaWorld(kFactories);
    // The domain takes no stand-in as a child: the node and the node-class
    // configuration are stored directly.
    p.node = dbtest::freshId();
    dbtest::Record(p.node, p.domain, kNodeType).text(kName, "web1").store();
    p.classGroup = dbtest::freshId();
    dbtest::Record(p.classGroup, p.domain, kClassGroupType).text(kName, "disks").store();
    p.agentStatus = create(p.node, classid::NodeAgentStatus, values({}));
    p.check = create(p.node, classid::Check, values({text(kName, "log")}));
    p.group = create(p.node, classid::CheckGroup, values({text(kName, "disk")}));
    // Discards a request that the creations above may have left, so a test's first call reports
    // only what the test itself caused.
    takeReconfigRequest(p);
    return p;
}

NodeId agentGroup(const CheckParents& parents, NodeId parent, const std::string& agentId,
                  const std::string& name) {
    tql::property_vector given = values({text(520, agentId), text(kName, name)});
    if (parent != kNoGroup) return create(parent, classid::CheckGroup, given);
    NodeId id = dbtest::freshId();
    // A group of the node is reached through its sub-handler, not by a node id, so create cannot
    // be used and the new id is chosen here.
    tqlengine::TqlObjectHandlerRef group = handlerOf(parents.node)->subHandler(kAgentGroup, 0);
    group->tqlCreate(mdb::toId(id), classid::CheckGroup, {11, 777777}, given, 0);
    return id;
}

bool takeReconfigRequest(const CheckParents& parents) {
    const bool requested =
        shown(encode(parents.agentStatus, {kAgentReconfig}), kAgentReconfig) == "true";
    // Writes only when the flag was set; of two calls in a row with no request between them, the
    // second returns false.
    if (requested) update(parents.agentStatus, values({flag(kAgentReconfig, false)}));
    return requested;
}

}  // namespace schematest
