// Nodes: their defaults and the template's check-in frequency, their
// labels, the names of their three check groups, the subtype a secret key
// gives and its release, the clearing of a failed upgrade, the agent told
// to fetch its configuration after every write, the refused values and an
// older record's check-in frequency.
#include <gtest/gtest.h>

#include <string>

#include "common/bignum.h"
#include "common/class_names.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/template_handler.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// The tests write nodes through create and update and read them back as text, mostly by encodeAll,
// which leaves secrets out, or by encode, which returns the properties it is asked for. Where a
// value can no longer be written through those checks, the test stores it with dbtest::Record and
// then shows which updates the old node still takes. Handlers and the node schema are used
// directly for the template, the check groups and the subtype. Many case tables run on one node or
// below one domain, so an accepted row can affect later ones.
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kComment = 524;
constexpr uint32_t kCheckinFrequency = 200;
constexpr uint32_t kReleaseKey = 201;
constexpr uint32_t kClearUpgrade = 202;
constexpr uint32_t kKeySecret = 222;
constexpr uint32_t kSnmpCommunity = 213;
constexpr uint32_t kSnmpPort = 231;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kAgentReconfig = 216;
constexpr uint32_t kFailedBuildno = 258;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kIsArray = 56;
constexpr uint32_t kAlertGroup = 203;
// The number under which nodetypeSchema finds the schema of nodes, and which a directly stored
// dbtest::Record needs to be read as a node.
constexpr int32_t kNodeType = 7;

// Wraps a small integer as the big number the key secret is stored as; 0 counts as no key.
tql::property_ptr secret(uint32_t value) {
    return tql::property_bignum_t::create(kKeySecret, security::BigNum(value));
}

// Takes the other properties by value, so that the name can be appended and the whole list moved
// into create.
NodeId makeNode(NodeId domain, const std::string& name, tql::property_vector more = {}) {
    more.push_back(text(kName, name));
    return create(domain, classid::Node, std::move(more));
}

// A new node starts from the initial values, as its template shows them: a
// check-in every 30 seconds; a stored node without one reads null (below).
TEST(Node, StartsWithItsDefaultsAndTheTemplatesThirtySecondCheckIns) {
    NodeId top = openSchemaWorld();
    NodeId web = makeNode(top, "web1");
    tql::property_map all = encodeAll(web);
    struct Expected {
        uint32_t id;
        const char* value;
    };
    // The values are compared as text, so an enumeration shows its type and value together. The
    // last two rows are secrets, which reading everything does not return.
    for (const Expected& e : {Expected{209, "200"},
                              {210, "300"},
                              {211, "1000"},
                              {212, "1100"},
                              {207, "-5"},
                              {208, "10"},
                              {231, "161"},
                              {226, "enum(65556, 0)"},
                              {503, "enum(65548, 0)"},
                              {536, "false"},
                              {kLabel, ""},
                              {kCheckinFrequency, "30"},
                              {kSnmpCommunity, "absent"},
                              {kKeySecret, "absent"}}) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(shown(all, e.id), e.value);
    }
    // The community has a default after all: it was only withheld above, and asking for it by id
    // returns it.
    EXPECT_EQ(shown(encode(web, {kSnmpCommunity}), kSnmpCommunity), "public");
    // Creating the node also created a time series on the server port; the node must hold the id
    // of the series created last.
    EXPECT_EQ(shown(encode(web, {kTsdbIncident}), kTsdbIncident),
              std::to_string(dbtest::serverPort().createdSeries.back()));
    EXPECT_EQ(handlerOf(web)->tsdbGetDataType(kTsdbIncident), 4u);

    // The template is what a client sees before a node exists. The schema lists the templates that
    // the domain offers, exactly one here, and a TemplateHandler made from that entry and the
    // domain's handler encodes it as if it were an object. The assertion on the size guards the
    // access to entries[0].
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kNodeType);
    dbcache::TemplateEntries entries;
    schema.templatesOf(entries, objectOf(handlerOf(top)));
    ASSERT_EQ(entries.size(), 1u);
    dbcache::TemplateHandler templ(schema, handlerOf(top), 0, entries[0]);
    tql::select_node_t step;
    // Only the frequency is asked for, so the three names checked below can be there only because
    // the template adds them by itself.
    step.wanted_properties = {kCheckinFrequency};
    tql::property_map byTemplate;
    templ.tqlEncode(step, byTemplate);
    EXPECT_EQ(shown(byTemplate, kCheckinFrequency), "30");
    // The names come whether the select asks for them or not.
    EXPECT_EQ(shown(byTemplate, kSiblingName), "template");
    EXPECT_EQ(shown(byTemplate, kTreeLabel), "Add Node");
    EXPECT_EQ(shown(byTemplate, kLongLabel), "Add Node");
}

TEST(Node, IsNamedByItsNameAndLabelledByItsLabel) {
    NodeId top = openSchemaWorld();
    struct Case {
        const char* label;
        const char* shownAs;
    };
    // The label goes in front with the name in brackets; an empty label leaves the bare name,
    // without empty brackets.
    for (const Case& c : {Case{"Shop", "Shop (web1)"}, Case{"", "web1"}}) {
        SCOPED_TRACE(c.label);
        // Both rows name their node web1, which would be a duplicate among siblings, so each row
        // gets a domain of its own.
        NodeId domain = create(top, classid::Domain, values({text(kName, freshName("d"))}));
        NodeId web = makeNode(domain, "web1", values({text(kLabel, c.label)}));
        tql::property_map all = encodeAll(web);
        EXPECT_EQ(shown(all, kSiblingName), "web1");
        EXPECT_EQ(shown(all, kTreeLabel), c.shownAs);
        EXPECT_EQ(shown(all, kLongLabel), c.shownAs);
        EXPECT_EQ(shown(all, 218), "false");
        EXPECT_EQ(shown(all, 219), "false");
        // A stored node returns just the one text asked for, unlike the template, which adds its
        // names unasked.
        tql::property_map treeOnly = encode(web, {kTreeLabel});
        EXPECT_EQ(treeOnly.size(), 1u);
    }
}

// A label and a name may each hold 1024 bytes, the most a client's message
// carries; the texts made of both are cut to that bound, never inside a
// character, and keep what fits of their beginning.
TEST(Node, CutsTheTextsMadeOfItsLabelAndNameToTheProtocolsBound) {
    NodeId top = openSchemaWorld();
    const std::string twoByte = "\xC3\xA9";        // e acute
    const std::string threeByte = "\xE2\x82\xAC";  // euro sign
    // Appends whole units while they fit, so the result never ends inside a character: 1024 bytes
    // hold 512 two-byte characters, and 1023 bytes hold 341 three-byte ones.
    auto repeat = [](const std::string& unit, std::size_t bytes) {
        std::string out;
        while (out.size() + unit.size() <= bytes) out += unit;
        return out;
    };
    struct Case {
        const char* what;
        std::string label;
        std::string name;
    };
    // The cut rows are laid out so that byte 1024 falls inside a character. With label "x" the
    // name starts at offset 3, behind "x (". Two-byte characters then start at 3, 5 and so on up
    // to 1023, and three-byte ones at 3, 6 and so on up to 1023; in both rows the character at
    // 1023 would be split, so the text has to end after 1023 bytes. In the last row the text is
    // exactly 1024 bytes and has to stay whole.
    const Case cases[] = {
        {"ascii label", std::string(1024, 'l'), "web1"},
        {"two-byte label", repeat(twoByte, 1024), "web1"},
        {"three-byte label", "a" + repeat(threeByte, 1023), "web1"},
        {"name and label at the bound", std::string(1024, 'l'), std::string(1024, 'n')},
        {"two-byte name, cut inside a character", "x", repeat(twoByte, 1024)},
        {"three-byte name, cut inside a character", "x", repeat(threeByte, 1023) + "a"},
        {"two-byte name, no label", "", repeat(twoByte, 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeId domain = create(top, classid::Domain, values({text(kName, freshName("d"))}));
        NodeId web = makeNode(domain, c.name, values({text(kLabel, c.label)}));
        // The uncut text, built by the same pattern as the node's labels, serves as the reference
        // for the checks below.
        const std::string full = c.label.empty() ? c.name : c.label + " (" + c.name + ")";
        tql::property_map all = encodeAll(web);
        for (uint32_t id : {kTreeLabel, kLongLabel}) {
            SCOPED_TRACE(id);
            const std::string shownText = shown(all, id);
            EXPECT_LE(shownText.size(), 1024u);
            // What is shown must be a beginning of the uncut text, so a shortened text carries no
            // ellipsis or other addition.
            EXPECT_EQ(full.compare(0, shownText.size(), shownText), 0);
            // Cut only where the text is too long, and at a character's start.
            if (full.size() <= 1024) {
                EXPECT_EQ(shownText, full);
            } else {
                // A character here has at most three bytes, so backing up to its start gives away
                // at most two: 1022 bytes is the shortest correct result.
                EXPECT_GT(shownText.size(), 1021u);
                // In UTF-8 a byte of the form 10xxxxxx continues a character. The first byte left
                // out must not be one, or the cut would have split a character. The index is valid
                // because this branch has a text longer than what is shown.
                EXPECT_NE(static_cast<unsigned char>(full[shownText.size()]) & 0xC0, 0x80);
            }
        }
        // The labels of the check groups contain the node's own label as well, so they have to
        // keep to the same bound.
        tql::select_node_t groups;
        groups.class_ = classid::CheckGroup;
        tqlengine::TqlObjectHandlerList children;
        handlerOf(web)->tqlChildrenHandlres(children, groups);
        ASSERT_FALSE(children.empty());
        for (const tqlengine::TqlObjectHandlerRef& child : children) {
            tql::select_node_t step;
            step.flags = 2;
            tql::property_map map;
            child->tqlEncode(step, map);
            const std::string groupLabel = shown(map, kLongLabel);
            EXPECT_LE(groupLabel.size(), 1024u);
            // Every row gives a node text of more than 1000 bytes, so a shorter group label would
            // have lost more than the bound requires.
            EXPECT_GT(groupLabel.size(), 1000u);
        }
    }
}

TEST(Node, NamesItsThreeCheckGroups) {
    NodeId top = openSchemaWorld();
    NodeId web = makeNode(top, "web1", values({text(kLabel, "Shop")}));
    tql::select_node_t groups;
    groups.class_ = classid::CheckGroup;
    tqlengine::TqlObjectHandlerList children;
    handlerOf(web)->tqlChildrenHandlres(children, groups);
    struct Expected {
        const char* sibling;
        const char* tree;
    };
    // Ordered by group number, since the loop below uses that number as the index.
    const Expected expected[] = {
        {"netchecks", "NetChecks"}, {"agentchecks", "AgentChecks"}, {"snmpchecks", "snmpChecks"}};
    ASSERT_EQ(children.size(), 3u);
    for (const tqlengine::TqlObjectHandlerRef& child : children) {
        auto* group = dynamic_cast<dbcache::GroupHandler*>(child.get());
        // These assertions come before the table is read: the cast has to succeed and the number
        // has to lie from 0 to 2, or the index would run past the array. The handlers may come in
        // whatever order they like.
        ASSERT_NE(group, nullptr);
        ASSERT_GE(group->group(), 0);
        ASSERT_LT(group->group(), 3);
        const Expected& e = expected[group->group()];
        SCOPED_TRACE(e.sibling);
        tql::select_node_t step;
        step.flags = 2;
        tql::property_map map;
        child->tqlEncode(step, map);
        EXPECT_EQ(shown(map, kSiblingName), e.sibling);
        EXPECT_EQ(flagsOf(map, kSiblingName), 0x20000u);
        EXPECT_EQ(shown(map, kTreeLabel), e.tree);
        // The long label joins the group's tree label with the node's full label, here "NetChecks
        // on Shop (web1)" for group 0.
        EXPECT_EQ(shown(map, kLongLabel), std::string(e.tree) + " on Shop (web1)");
        EXPECT_EQ(flagsOf(map, kLongLabel), 0x80000u);
        EXPECT_EQ(shown(map, kIsArray), "false");
    }
    // Groups 0 to 2 exist, so 3 is the first number without one. encodeGroup is called directly
    // because the handlers above do not produce that number. It has to throw EFatal with this
    // text; returning normally is reported as a failure.
    dbcache::InheritanceChain chain(objectOf(handlerOf(web)).storageRef());
    tql::select_node_t step;
    step.flags = 2;
    tql::property_map map;
    try {
        dbcache::nodetypeSchema(kNodeType)->encodeGroup(objectOf(handlerOf(web)), 3, chain, step,
                                                        map);
        ADD_FAILURE() << "group 3 encoded";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "NodeSchema::encodeGroupSpecials invoked with group_id=3");
    }
}

TEST(Node, IsKeyedByASecretOtherThanZeroUntilItsKeyIsReleased) {
    NodeId top = openSchemaWorld();
    // A secret of zero is accepted but gives no key: the subtype stays 0 and the secret reads as
    // null.
    NodeId web = makeNode(top, "web1", values({secret(0)}));
    EXPECT_EQ(objectOf(handlerOf(web)).subtype(), 0);
    // The flags of the release action tell the two states apart: 0x300000 without a key and
    // 0x200000 with one, so bit 0x100000 is set only while there is nothing to release.
    EXPECT_EQ(flagsOf(encode(web, {kReleaseKey}), kReleaseKey), 0x300000u);
    EXPECT_EQ(shown(encode(web, {kKeySecret}), kKeySecret), "(null)");

    update(web, values({secret(5)}));
    EXPECT_EQ(objectOf(handlerOf(web)).subtype(), 1);
    EXPECT_EQ(flagsOf(encode(web, {kReleaseKey}), kReleaseKey), 0x200000u);
    EXPECT_EQ(shown(encodeAll(web), kKeySecret), "absent");
    // Only the presence of the secret is checked, not its value.
    EXPECT_NE(shown(encode(web, {kKeySecret}), kKeySecret), "(null)");

    // Writing true to the release property works as an action: the subtype returns to 0, the
    // secret is emptied and the flags are those of a node without a key again.
    update(web, values({flag(kReleaseKey, true)}));
    EXPECT_EQ(objectOf(handlerOf(web)).subtype(), 0);
    EXPECT_EQ(shown(encode(web, {kKeySecret}), kKeySecret), "(null)");
    EXPECT_EQ(flagsOf(encode(web, {kReleaseKey}), kReleaseKey), 0x300000u);
}

TEST(Node, ClearsAFailedUpgradeAndAsksItsAgentToReconfigureAfterEveryWrite) {
    NodeId top = openSchemaWorld();
    NodeId web = makeNode(top, "web1");
    // Without an agent status the action is not returned at all, even when it is asked for by id.
    EXPECT_EQ(shown(encode(web, {kClearUpgrade}), kClearUpgrade), "absent");
    // Without an agent status, pressing it changes nothing else.
    EXPECT_EQ(refusalOfUpdate(web, values({flag(kClearUpgrade, true)})), "none");

    // The flag is set to false on purpose, because a new status starts with true and the change
    // made by the node's update would not show. The failed build number 77 gives the action
    // something to clear.
    NodeId status = create(web, classid::NodeAgentStatus,
                           values({flag(kAgentReconfig, false), number(kFailedBuildno, 77)}));
    EXPECT_EQ(shown(encode(status, {kAgentReconfig}), kAgentReconfig), "false");
    EXPECT_NE(shown(encode(web, {kClearUpgrade}), kClearUpgrade), "absent");

    // One write to the node changes two properties of another object, its agent status: the failed
    // build becomes 0 and the flag for reconfiguring is raised.
    update(web, values({flag(kClearUpgrade, true)}));
    EXPECT_EQ(shown(encode(status, {kFailedBuildno}), kFailedBuildno), "0");
    EXPECT_EQ(shown(encode(status, {kAgentReconfig}), kAgentReconfig), "true");
    // 0 is a value: the action stays offered.
    EXPECT_NE(shown(encode(web, {kClearUpgrade}), kClearUpgrade), "absent");

    // Lowered again, so that the write of a label, which has nothing to do with upgrades, has to
    // raise the flag by itself.
    update(status, values({flag(kAgentReconfig, false)}));
    update(web, values({text(kLabel, "Shop")}));
    EXPECT_EQ(shown(encode(status, {kAgentReconfig}), kAgentReconfig), "true");
}

TEST(Node, RefusesValuesOutsideItsRules) {
    NodeId top = openSchemaWorld();
    // This node serves only as the sibling that the row with the name WEB1 collides with.
    NodeId web = makeNode(top, "web1");
    struct Case {
        const char* label;
        tql::property_vector given;
        std::string refusal;
    };
    // Limits are tested from both sides where they are inclusive: 86400 passes and 86401 does not,
    // 65535 passes and 65536 does not, a label of 1024 bytes passes and one of 1025 does not. The
    // ports past 16 bits also show that the bound is applied to the full number: cut to 16 bits,
    // 65536 would be 0 and be called too low, and 89626 would be 24090 and pass.
    const Case cases[] = {
        {"checkin frequency zero", values({number(kCheckinFrequency, 0)}),
         "10 Value for checkinFrequency too low"},
        {"checkin frequency above a day", values({number(kCheckinFrequency, 86401)}),
         "10 Value for checkinFrequency too high"},
        {"a day of checkin frequency", values({number(kCheckinFrequency, 86400)}), "none"},
        {"SNMP port 0", values({number(kSnmpPort, 0)}), "10 Value for snmpPort too low"},
        {"SNMP port 65536", values({number(kSnmpPort, 65536)}), "10 Value for snmpPort too high"},
        {"SNMP port 89626", values({number(kSnmpPort, 89626)}), "10 Value for snmpPort too high"},
        {"SNMP port 65535", values({number(kSnmpPort, 65535)}), "none"},
        {"comment too long", values({text(kComment, std::string(1001, 'x'))}),
         "10 Value of property comment too long"},
        {"label past the client protocol's bound", values({text(kLabel, std::string(1025, 'x'))}),
         "10 Value of property label too long"},
        {"label at the client protocol's bound", values({text(kLabel, std::string(1024, 'x'))}),
         "none"},
        {"node class that is a domain", values({objects(kNodeClasses, {top})}),
         "10 nodeClasses points at the wrong class (Domain given, should be one of NodeClass)"},
        {"name of a sibling in other case", values({text(kName, "WEB1")}),
         "4 EXISTS{" + idText(web) + "} Duplicate value given for primary key"},
        {"empty name", values({text(kName, "")}),
         "10 You must supply the host name or address of the node."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row updates a new node, so a value accepted in one row cannot influence the next.
        NodeId other = makeNode(top, freshName("other"));
        EXPECT_EQ(refusalOfUpdate(other, c.given), c.refusal);
    }
}

// A node is made and renamed with a name, whoever asks: a client that
// leaves the form's host name empty is told so. A node stored without a
// name before keeps taking its other changes, and a name.
TEST(Node, NeedsANameToBeMadeOrRenamed) {
    NodeId top = openSchemaWorld();
    const std::string refusal = "10 You must supply the host name or address of the node.";
    EXPECT_EQ(refusalOfCreate(top, classid::Node, values({text(kName, "")})), refusal);
    // Other properties given beside the empty name do not change the answer.
    EXPECT_EQ(refusalOfCreate(
                  top, classid::Node,
                  values({text(kName, ""), text(kLabel, "blank"), number(kCheckinFrequency, 30)})),
              refusal);
    EXPECT_EQ(refusalOfCreate(top, classid::Node, values({text(kName, "x")})), "none");

    // Creation refuses an empty name, so the old node is stored as a record, past those checks.
    NodeId old = dbtest::freshId();
    dbtest::Record record(old, top, kNodeType);
    record.text(kName, "");
    record.store();
    EXPECT_EQ(refusalOfUpdate(old, values({text(kLabel, "Old one")})), "none");
    // The steps depend on their order. Sending an empty name to a node whose name is already empty
    // changes nothing and passes. After the node has been given a real name, the same update would
    // take it away and is refused.
    EXPECT_EQ(refusalOfUpdate(old, values({text(kName, "")})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({text(kName, freshName("named"))})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({text(kName, "")})), refusal);
}

// A name of white space alone names no host either: blanks, tabs, line
// ends and no-break spaces are refused as an empty name is; a name with
// anything else in it is a name. A node stored with such a name before
// keeps taking its other changes.
TEST(Node, NeedsANameThatIsMoreThanWhiteSpace) {
    NodeId top = openSchemaWorld();
    const std::string refusal = "10 You must supply the host name or address of the node.";
    struct Case {
        const char* label;
        std::string name;
        std::string refusal;
    };
    // The rows mix complete white space characters with near misses. A lone \xC2 or the cut pair
    // \xE2\x80 is only the beginning of such a character and counts as content, and so does the
    // figure dash, which is close in code to the refused spaces. White space around or inside a
    // name does no harm as long as something else is there. The literal with the 4 is split in two
    // because a hexadecimal escape takes in every hexadecimal digit that follows, so \x8B4 would
    // be read as one escape.
    const Case cases[] = {
        {"a blank", " ", refusal},
        {"blanks", "   ", refusal},
        {"a tab", "\t", refusal},
        {"a line end", "\n", refusal},
        {"a carriage return and line end", "\r\n", refusal},
        {"a no-break space", "\xC2\xA0", refusal},
        {"all of them", " \t\xC2\xA0\n ", refusal},
        {"a name between blanks", " web1 ", "none"},
        {"a name after a no-break space", "\xC2\xA0web2", "none"},
        {"a lone lead byte", "\xC2", "none"},
        {"an ogham space mark", "\xE1\x9A\x80", refusal},
        {"a mongolian vowel separator", "\xE1\xA0\x8E", refusal},
        {"an en quad", "\xE2\x80\x80", refusal},
        {"an em space", "\xE2\x80\x83", refusal},
        {"a hair space", "\xE2\x80\x8A", refusal},
        {"a zero-width space", "\xE2\x80\x8B", refusal},
        {"a zero-width non-joiner", "\xE2\x80\x8C", refusal},
        {"a zero-width joiner", "\xE2\x80\x8D", refusal},
        {"a line separator", "\xE2\x80\xA8", refusal},
        {"a paragraph separator", "\xE2\x80\xA9", refusal},
        {"a narrow no-break space", "\xE2\x80\xAF", refusal},
        {"a medium mathematical space", "\xE2\x81\x9F", refusal},
        {"a word joiner", "\xE2\x81\xA0", refusal},
        {"an ideographic space", "\xE3\x80\x80", refusal},
        {"a byte order mark", "\xEF\xBB\xBF", refusal},
        {"em spaces and blanks", " \xE2\x80\x83\xE2\x80\x83\t", refusal},
        {"a name behind an em space", "\xE2\x80\x83web3", "none"},
        {"a zero-width space inside a name",
         "web\xE2\x80\x8B"
         "4",
         "none"},
        {"a name between ideographic spaces", "\xE3\x80\x80web5\xE3\x80\x80", "none"},
        {"a figure dash, which shows", "\xE2\x80\x92", "none"},
        {"a cut three-byte space", "\xE2\x80", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfCreate(top, classid::Node, values({text(kName, c.name)})), c.refusal);
        // Only refused names are tried again as a rename, each on a new node with a proper name,
        // so that the update really changes it.
        if (c.refusal == "none") continue;
        NodeId named = makeNode(top, freshName("named"));
        EXPECT_EQ(refusalOfUpdate(named, values({text(kName, c.name)})), c.refusal);
    }

    NodeId old = dbtest::freshId();
    dbtest::Record record(old, top, kNodeType);
    // The stored name is a tab, which creation would refuse. The label can still be changed and a
    // proper name given; after that a name of white space alone is refused as for other nodes.
    record.text(kName, "\t");
    record.store();
    EXPECT_EQ(refusalOfUpdate(old, values({text(kLabel, "Old one")})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({text(kName, freshName("named"))})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({text(kName, "\xC2\xA0")})), refusal);
}

// A node's alert group is one of the groups of its domains: the special
// groups of checks ("as the node", "as the domain") are no group a node can
// take, although no object stands behind them. A node stored with one
// before keeps taking its other changes.
TEST(Node, TakesNoSpecialAlertGroup) {
    NodeId top = openSchemaWorld();
    const std::string refusal = "10 alertGroup given illegal value";
    // Both ids have 0 as their first part. They are tried on creation, on the update of an
    // ordinary node and on a node that already holds them.
    for (const NodeId special : {NodeId{0, 2}, NodeId{0, 3}}) {
        SCOPED_TRACE(idText(special));
        EXPECT_EQ(
            refusalOfCreate(top, classid::Node,
                            values({text(kName, freshName("n")), object(kAlertGroup, special)})),
            refusal);
        NodeId node = makeNode(top, freshName("node"));
        EXPECT_EQ(refusalOfUpdate(node, values({object(kAlertGroup, special)})), refusal);

        // The reference is written straight into the record, since neither creation nor an update
        // would accept it.
        NodeId old = dbtest::freshId();
        dbtest::Record record(old, top, kNodeType);
        record.text(kName, freshName("old"));
        record.reference(kAlertGroup, special);
        record.store();
        EXPECT_EQ(refusalOfUpdate(old, values({text(kLabel, "Old one")})), "none");
        // Sending the value that the node already holds is no change and passes, while the same
        // value was refused for `node` above.
        EXPECT_EQ(refusalOfUpdate(old, values({object(kAlertGroup, special)})), "none");
    }
    // The counterpart to the refusals: an alert group that exists as an object in the same domain
    // is accepted, so it is the special ids that are turned down and not the property.
    NodeId group =
        create(top, classid::AlertGroup, values({text(kName, freshName("g")), objects(1300, {})}));
    EXPECT_EQ(
        refusalOfUpdate(makeNode(top, freshName("node")), values({object(kAlertGroup, group)})),
        "none");
}

// An SNMP port stored past 1 to 65535 before ports were bounded stays while
// an update leaves it: the node's other values are still stored, and only
// an SNMP port the update changes is held to the bound.
TEST(Node, KeepsAnSnmpPortStoredPastTheBoundWhileAnUpdateLeavesIt) {
    NodeId top = openSchemaWorld();
    NodeId old = dbtest::freshId();
    // The port is stored as a record because an update with 89626 would be refused as too high.
    dbtest::Record(old, top, kNodeType)
        .text(kName, freshName("legacy"))
        .unsignedValue(kSnmpPort, 89626)
        .store();
    const std::string renamed = freshName("renamed");
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* refusal;
        const char* port;  // as stored after it
    };
    // All rows run on the same node, in this order. The refused ports must leave 89626 in place,
    // and the valid port comes last because it replaces the old value for good; a row behind it
    // would no longer test a port past the bound.
    const Case cases[] = {
        {"its name", values({text(kName, renamed)}), "none", "89626"},
        {"its comment", values({text(kComment, "kept")}), "none", "89626"},
        {"another SNMP port past 16 bits", values({number(kSnmpPort, 65536)}),
         "10 Value for snmpPort too high", "89626"},
        {"SNMP port 0", values({number(kSnmpPort, 0)}), "10 Value for snmpPort too low", "89626"},
        {"the last port", values({number(kSnmpPort, 65535)}), "none", "65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfUpdate(old, c.given), c.refusal);
        EXPECT_EQ(shown(encode(old, {kSnmpPort}), kSnmpPort), c.port);
    }
    // Being accepted is not enough: the name and the comment have to be stored although the port
    // beside them is out of bounds.
    EXPECT_EQ(shown(encode(old, {kName}), kName), renamed);
    EXPECT_EQ(shown(encode(old, {kComment}), kComment), "kept");
}

TEST(Node, ReadsTheCheckInFrequencyOfAnOlderRecordFromItsActiveFrequency) {
    NodeId top = openSchemaWorld();
    struct Case {
        const char* label;
        int active;  // -1: no older frequency either
        const char* frequency;
    };
    // Property 501 holds the older frequency, 300 here, and 502 says whether it was active. Only
    // the active row yields 300; an inactive frequency is ignored, and a record with neither reads
    // as null and not as the 30 that a new node starts with.
    for (const Case& c :
         {Case{"active", 1, "300"}, Case{"inactive", 0, "(null)"}, Case{"neither", -1, "(null)"}}) {
        SCOPED_TRACE(c.label);
        NodeId old = dbtest::freshId();
        dbtest::Record record(old, top, kNodeType);
        record.text(kName, freshName("old"));
        // For -1 both properties are left out of the record, which is different from storing the
        // flag as false.
        if (c.active >= 0) record.unsignedValue(501, 300).flag(502, c.active == 1);
        record.store();
        EXPECT_EQ(shown(encode(old, {kCheckinFrequency}), kCheckinFrequency), c.frequency);
    }
}

}  // namespace
}  // namespace schematest
