#include "server/netscan/nodeclass_guess.h"

#include <gtest/gtest.h>

#include "fake_dbms.h"

namespace netscan {
namespace {

struct Evidence : ScanEvidence {
    tql::id_t domain{2, 5};
    std::map<tql::id_t, TargetRecord> records;
    std::map<tql::id_t, snmp_agent_t> agents;
    const tql::id_t& targetDomain() const override { return domain; }
    const TargetRecord* nodeRecord(const tql::id_t& node) const override {
        auto it = records.find(node);
        return it == records.end() ? nullptr : &it->second;
    }
    snmp_agent_t snmpAgentOf(const tql::id_t& node) const override {
        auto it = agents.find(node);
        return it == agents.end() ? snmp_agent_t{} : it->second;
    }
};

const tql::id_t kNode{3, 77};

tql::select_result_t rule(uint32_t type, const char* regex) {
    tql::select_result_t r;
    r.class_ = 46;
    r.id = tql::id_t{46, type};
    r.properties[3500] = std::make_unique<tql::property_enum_t>(3500, type, 0x1001A);
    if (regex != nullptr) r.properties[3501] = tql::property_string_t::create(3501, regex);
    r.properties[54] = tql::property_string_t::create(54, "the rule");
    return r;
}

tql::select_result_t nodeClass(uint32_t n, std::vector<tql::select_result_t> rules,
                               std::vector<uint32_t> inherits = {}, bool named = true) {
    tql::select_result_t c;
    c.class_ = 49;
    c.id = tql::id_t{49, n};
    if (named) c.properties[51] = tql::property_string_t::create(51, "class " + std::to_string(n));
    tql::object_set_t set;
    for (uint32_t i : inherits) set.insert(tql::object_ref_t{tql::id_t{49, i}, {}});
    c.properties[57] = tql::property_object_set_t::create(57, set);
    for (auto& r : rules) c.children.emplace_back(std::make_unique<tql::select_result_t>(r));
    return c;
}

// The root domain holding the target domain and its classes.
tql::select_result_t tree(std::vector<tql::select_result_t> classes) {
    tql::select_result_t target;
    target.class_ = 3;
    target.id = tql::id_t{2, 5};
    for (auto& c : classes) target.children.emplace_back(std::make_unique<tql::select_result_t>(c));
    tql::select_result_t root;
    root.class_ = 3;
    root.id = tql::id_t{0, 1};
    root.children.emplace_back(std::make_unique<tql::select_result_t>(target));
    return root;
}

tql::select_result_t nodeWithInfo(std::vector<std::pair<std::string, std::string>> lines) {
    tql::select_result_t n;
    n.class_ = 4;
    n.id = kNode;
    n.version = tql::version_t{12, 0};
    tql::select_result_t group;
    group.class_ = 0;
    tql::select_result_t inner;
    inner.class_ = 0;
    for (auto& [tag, text] : lines) {
        tql::select_result_t line;
        line.class_ = 21;
        line.properties[1600] = tql::property_string_t::create(1600, tag);
        line.properties[1700] = tql::property_string_t::create(1700, text);
        inner.children.emplace_back(std::make_unique<tql::select_result_t>(line));
    }
    group.children.emplace_back(std::make_unique<tql::select_result_t>(inner));
    n.children.emplace_back(std::make_unique<tql::select_result_t>(group));
    return n;
}

std::set<tql::id_t> ids(std::vector<uint32_t> n) {
    std::set<tql::id_t> out;
    for (uint32_t i : n) out.insert(tql::id_t{49, i});
    return out;
}

struct Fixture : ::testing::Test {
    netscan_test::FakeDbms db;
    Evidence ev;
    std::unique_ptr<NodeClassGuesser> guesser;

    void load(std::vector<tql::select_result_t> classes) {
        db.reply({tree(std::move(classes))});
        db.reply({});
        guesser = std::make_unique<NodeClassGuesser>(ev, db.link);
    }
    std::set<tql::id_t> matchOne(tql::select_result_t r,
                                 tql::select_result_t node = nodeWithInfo({})) {
        load({nodeClass(1, {std::move(r)})});
        return guesser->match(node);
    }
};

TEST_F(Fixture, EachRuleTypeMatchesItsEvidenceOnly) {
    ev.records[kNode].services = {{21, {"220 FileServ ready"}},
                                  {25, {"220 mail ESMTP Postfix"}},
                                  {110, {"+OK pop"}},
                                  {80, {"HTTP/1.1 200 OK\r\nServer: lighttpd"}},
                                  {143, {"* OK imap2"}},
                                  {0, {}},
                                  {53, {}},
                                  {22, {}},
                                  {443, {"Server: Apache"}},
                                  {995, {"+OK secure"}},
                                  {993, {"* OK secure"}}};
    ev.agents[kNode] = snmp_agent_t{{1, 3, 6, 1, 4, 1, 8072}, 2};
    struct Case {
        uint32_t type;
        const char* regex;
        bool match;
    };
    const Case cases[] = {
        {0, "FileServ", true},
        {0, "vsftpd", false},
        {1, "Postfix", true},
        {2, "^\\+OK", true},
        {3, "lighttpd", true},
        {3, "nginx", false},
        {4, "1.3.6.1.4.1", true},
        {4, "1.3.6.2", false},
        {4, "", true},
        {4, "1.3.6.1.4.1.8072.1", false},
        {5, nullptr, true},
        {6, nullptr, true},
        {7, "imap2", true},
        {8, "22", true},
        // 22 once cut to 16 bits: no port, so a bad rule that matches nothing
        {8, "65558", false},
        {8, "0", false},
        {8, "23", false},
        {9, "^os Linux", true},
        {9, "Windows", false},
        {10, "Apache", true},
        {11, "secure", true},
        {12, "secure", true},
        {13, "x", false},
    };
    for (const Case& c : cases) {
        std::set<tql::id_t> got =
            matchOne(rule(c.type, c.regex), nodeWithInfo({{"os", "Linux 6"}}));
        EXPECT_EQ(got.size(), c.match ? 1u : 0u) << c.type << " " << (c.regex ? c.regex : "");
    }
}

TEST_F(Fixture, PortFoundWithoutStringsDoesNotMatchAStringRule) {
    ev.records[kNode].services = {{80, {}}};
    EXPECT_TRUE(matchOne(rule(3, "lighttpd")).empty());
    EXPECT_TRUE(matchOne(rule(3, "")).empty());
    ev.records[kNode].services = {{80, {"x"}}};
    EXPECT_EQ(matchOne(rule(3, "")).size(), 1u);
}

TEST_F(Fixture, ImapTriesPort220First) {
    ev.records[kNode].services = {{220, {"imap3 here"}}};
    EXPECT_EQ(matchOne(rule(7, "imap3")).size(), 1u);
}

TEST_F(Fixture, AncestorsOfMatchedClassesAreDropped) {
    ev.records[kNode].services = {{0, {}}};
    // 3 inherits from 2, which inherits from 1; 4 names a class not held.
    load({nodeClass(1, {rule(5, nullptr)}), nodeClass(2, {rule(5, nullptr)}, {1}),
          nodeClass(3, {rule(5, nullptr)}, {2}), nodeClass(4, {rule(5, nullptr)}, {9}),
          nodeClass(5, {rule(6, nullptr)})});
    EXPECT_EQ(guesser->match(nodeWithInfo({})), ids({3, 4}));
}

TEST_F(Fixture, BadRulesCostOnlyThemselves) {
    ev.records[kNode].services = {{0, {}}, {80, {"x"}}};
    tql::select_result_t noType = rule(3, "x");
    noType.properties.erase(3500);
    tql::select_result_t wrongType = rule(3, "x");
    wrongType.properties[3500] = tql::property_uint_t::create(3500, 3);
    tql::select_result_t noRegex = rule(3, nullptr);
    tql::select_result_t numberRegex = rule(3, nullptr);
    numberRegex.properties[3501] = tql::property_uint_t::create(3501, 3);
    load({
        nodeClass(1, {noType, rule(5, nullptr)}),
        nodeClass(2, {wrongType, rule(5, nullptr)}),
        nodeClass(3, {noRegex, rule(5, nullptr)}),
        nodeClass(4, {numberRegex, rule(5, nullptr)}),
        nodeClass(5, {rule(3, "(unclosed"), rule(5, nullptr)}),
        nodeClass(6, {rule(8, "twenty-two"), rule(5, nullptr)}),
        nodeClass(7, {rule(4, "1.x.3"), rule(5, nullptr)}),
        nodeClass(8, {rule(5, nullptr)}, {}, false),
    });
    // Every class still matches through its second rule; the nameless
    // class is skipped.
    EXPECT_EQ(guesser->match(nodeWithInfo({})), ids({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_THROW(regexMatches("(unclosed", "x"), errors::matcherror);
}

TEST_F(Fixture, GuessWritesClassesAndSnmpVersionOnlyWhenKnown) {
    ev.records[kNode].services = {{0, {}}};
    load({nodeClass(1, {rule(5, nullptr)}), nodeClass(2, {rule(6, nullptr)})});
    db.reply({nodeWithInfo({})});
    guesser->guess(kNode);
    ASSERT_EQ(db.updates.size(), 1u);
    EXPECT_EQ(db.updates[0].version.first, 12);
    ASSERT_EQ(db.updates[0].properties.size(), 1u);  // no SNMP answer: version untouched
    tql::object_set_t set;
    db.updates[0].properties[0]->getObjectSet(set);
    EXPECT_EQ(set.size(), 1u);

    ev.records[kNode].services.clear();
    ev.agents[kNode] = snmp_agent_t{{1, 3}, 2};
    db.reply({nodeWithInfo({})});
    guesser->guess(kNode);
    ASSERT_EQ(db.updates.size(), 2u);
    ASSERT_EQ(db.updates[1].properties.size(), 2u);
    db.updates[1].properties[0]->getObjectSet(set);
    EXPECT_TRUE(set.empty());  // nothing matched: the classes are cleared
    uint32_t version = 0;
    db.updates[1].properties[1]->getEnum(version, 0x10014);
    EXPECT_EQ(version, 2u);

    // A node that is gone and a refused update are logged, not fatal.
    db.reply({});
    guesser->guess(kNode);
    EXPECT_EQ(db.updates.size(), 2u);
    db.reply({nodeWithInfo({})});
    db.updateStatus = {1};
    guesser->guess(kNode);
    EXPECT_EQ(db.updates.size(), 3u);
}

TEST_F(Fixture, ClassesBelowMountPointsCountToo) {
    ev.records[kNode].services = {{0, {}}};
    db.reply({});
    tql::select_result_t mounted = tree({nodeClass(8, {rule(5, nullptr)})});
    db.reply({mounted});
    guesser = std::make_unique<NodeClassGuesser>(ev, db.link);
    EXPECT_EQ(guesser->match(nodeWithInfo({})), ids({8}));
    // Neither select finds anything: no classes, nothing matches.
    db.reply({});
    db.reply({});
    guesser = std::make_unique<NodeClassGuesser>(ev, db.link);
    EXPECT_TRUE(guesser->classes().empty());
}

}  // namespace
}  // namespace netscan
