/*
 * Builds small report trees by hand, gives them to buildCheckSelection with a FakeLink, and
 * compares the resulting patterns as text. The build step returns a node pattern and a selector;
 * the selector then takes a found node and asks the database for its checks. With ReportSelection
 * children, the tags on a found node link the two stages, as they tell the selector which
 * selections apply. FakeLink hands out canned answers in order, so a test queues them in the order
 * of the selects.
 */
#include "server/report/check_selection.h"

#include <gtest/gtest.h>

#include "common/class_names.h"
#include "common/errors.h"
#include "fake_link.h"
#include "log_capture.h"
#include "plan_fixture.h"

namespace {

using namespace reporttest;

// A pattern tree in one line: Class(flags[,tag])[conditions]{next...}.
std::string describe(const tql::select_node_t& n) {
    // A negative tag means no tag and is left out. Children are described by recursion, so a whole
    // tree compares as one string.
    std::string out = tql::className(n.class_) + "(" + std::to_string(n.flags);
    if (n.tag >= 0) out += ",t" + std::to_string(n.tag);
    out += ")";
    if (!n.where.empty()) {
        out += "[";
        for (std::size_t i = 0; i < n.where.size(); ++i) {
            const tql::condition_t& c = n.where[i];
            if (i > 0) out += "; ";
            // Property name 0 is printed as id without asking propertyName. A condition reads as
            // name, operator number and value, as in "id 12 {3.5}".
            out += (c.prop->name == 0 ? std::string("id") : tql::propertyName(c.prop->name)) + " " +
                   std::to_string(c.rel_op) + " ";
            if (const auto* set = dynamic_cast<const tql::property_object_set_t*>(c.prop.get())) {
                out += "{";
                bool first = true;
                // The ids come out in the set's order, not as written in the test: 3.5, 4.7, 1.9
                // is printed as 1.9,3.5,4.7.
                for (const auto& ref : set->value) {
                    out += (first ? "" : ",") + tql::id_t::toString(ref.id);
                    first = false;
                }
                out += "}";
            } else if (const auto* s = dynamic_cast<const tql::property_string_t*>(c.prop.get())) {
                out += s->value;
            } else {
                out += c.prop->valueText();
            }
        }
        out += "]";
    }
    if (!n.next.empty()) {
        out += "{";
        for (std::size_t i = 0; i < n.next.size(); ++i)
            out += (i > 0 ? " | " : "") + describe(*n.next[i]);
        out += "}";
    }
    return out;
}

tql::object_set_t ids(std::initializer_list<tql::id_t> list) {
    tql::object_set_t set;
    for (const tql::id_t& id : list) {
        tql::object_ref_t ref;
        ref.id = id;
        set.insert(ref);
    }
    return set;
}

void setSet(tql::select_result_t& r, uint32_t property, tql::object_set_t set) {
    r.properties[property] =
        tql::property_ptr(tql::property_object_set_t::create(property, std::move(set)));
}

// Each call adds a child of its own, so two calls make two separate paths. A path starts with its
// innermost name and ends with the outermost group.
void addPath(tql::select_result_t& selection, std::vector<std::string> path) {
    auto& checks = add(selection, object(classid::ReportCheckSelection));
    checks.properties[324] =
        tql::property_ptr(tql::property_string_list_t::create(324, std::move(path)));
}

// Stands for a node that the node pattern has found. A tag is the index of a ReportSelection,
// counted from 0, and 4.7 becomes the root of the check select.
tql::select_result_t nodeTagged(std::set<uint32_t> tags) {
    tql::select_result_t node;
    node.class_ = classid::Node;
    node.id = tql::id_t{4, 7};
    node.tags = std::move(tags);
    return node;
}

const std::string kChecksOfGroups =
    "CheckGroup(3){Check(6,t0)[active 1 true]{CheckAccumulation(2,t0)}}";

// A chosen id may be a domain or a node, so the same set is tested in two branches: on a domain
// with nodes below it, and on a node itself.
TEST(OldStyleSelection, NodesOfChosenDomainsAndChosenNodes) {
    auto report = object(classid::Report);
    setSet(*report, 324, ids({{3, 5}, {4, 7}, {1, 9}}));
    FakeLink db;
    reporter::CheckSelection s = reporter::buildCheckSelection(*report, db.link);
    ASSERT_TRUE(s.nodeSelect);
    EXPECT_EQ(describe(*s.nodeSelect),
              "Domain(6){Domain(2)[id 12 {1.9,3.5,4.7}]{Domain(3){Node(2)}} | "
              "Domain(3){Node(2)[id 12 {1.9,3.5,4.7}]}}");
    EXPECT_TRUE(db.selects.empty());

    // Named checks first; a node with none of them named gives all its
    // active checks.
    auto withChecks = object(classid::Node);
    add(*withChecks, object(classid::CheckGroup));
    db.answers.push_back(object(classid::Node));  // nothing named below it
    db.answers.push_back(std::move(withChecks));
    auto found = s.selector->selectChecks(nodeTagged({}));
    ASSERT_TRUE(found);
    // The one child must come from the second answer, as the first node had none: an empty first
    // reply makes the selector send the wider select.
    EXPECT_EQ(found->children.size(), 1u);
    ASSERT_EQ(db.selects.size(), 2u);
    EXPECT_EQ(db.selects[0].root_ids, (queues::id_list{tql::id_t{4, 7}}));
    EXPECT_EQ(describe(*db.selects[0].pattern),
              "Node(2){CheckGroup(3){Check(6,t0)[id 12 {1.9,3.5,4.7}; active 1 true]"
              "{CheckAccumulation(2,t0)}}}");
    EXPECT_EQ(describe(*db.selects[1].pattern), "Node(6){" + kChecksOfGroups + "}");
}

// A missing property 324 and a null one are treated alike. Neither gives a node pattern, so a
// caller has to test nodeSelect before using it.
TEST(OldStyleSelection, NoContentsNoSelection) {
    FakeLink db;
    auto report = object(classid::Report);
    EXPECT_FALSE(reporter::buildCheckSelection(*report, db.link).nodeSelect);
    auto nullContents = std::make_unique<tql::property_object_set_t>(324, tql::object_set_t{});
    nullContents->is_null = true;
    report->properties[324] = tql::property_ptr(std::move(nullContents));
    reporter::CheckSelection s = reporter::buildCheckSelection(*report, db.link);
    EXPECT_FALSE(s.nodeSelect);
    EXPECT_FALSE(s.selector);
}

TEST(TagSelection, NodesPerSelectionWithTheirClasses) {
    auto report = object(classid::Report);
    auto& first = add(*report, object(classid::ReportSelection));
    setSet(first, 324, ids({{3, 5}}));
    auto& second = add(*report, object(classid::ReportSelection));
    setSet(second, 324, ids({{4, 8}}));
    setSet(second, 227, ids({{49, 1}, {49, 4}}));

    // 49.1 has the child 49.2, which has 49.3; 49.4 is promoted to its
    // parents 49.5 and 49.1.
    auto classes = object(classid::Domain);
    // A class names its parents in property 57, so the descendants of a chosen class have to be
    // worked out from the class list. Property 3552 marks promotion.
    auto addClass = [&](tql::id_t id, std::initializer_list<tql::id_t> parents, bool promote) {
        auto& c = add(*classes, object(classid::NodeClass));
        c.id = id;
        setSet(c, 57, ids(parents));
        c.properties[3552] = tql::property_ptr(tql::property_boolean_t::create(3552, promote));
    };
    addClass({49, 1}, {}, false);
    addClass({49, 2}, {{49, 1}}, false);
    addClass({49, 3}, {{49, 2}}, false);
    addClass({49, 4}, {{49, 5}, {49, 1}}, true);
    addClass({49, 5}, {}, false);
    FakeLink db;
    db.answers.push_back(std::move(classes));
    reporter::CheckSelection s = reporter::buildCheckSelection(*report, db.link);
    ASSERT_EQ(db.selects.size(), 1u);
    EXPECT_EQ(describe(*db.selects[0].pattern), "Domain(1){NodeClass(0)}");
    EXPECT_EQ(db.selects[0].pattern->next[0]->wanted_properties, (std::set<uint32_t>{57, 3552}));
    // 49.4 inherits from 49.1 and 49.5 and so counts as each of them.
    const std::string classConditions =
        "nodeClasses 11 {49.1,49.2,49.3,49.4}; nodeClasses 11 {49.1,49.2,49.3,49.4}; "
        "nodeClasses 11 {49.4,49.5}";
    // The chosen 49.1 yields itself and its descendants 49.2, 49.3 and 49.4. The chosen 49.4 is
    // replaced by its parents: 49.1 gives the same set again, 49.5 gives {49.4,49.5}. The repeat
    // is kept, hence three conditions. The tags t0 and t1 number the selections, and each
    // selection has a domain branch and a node branch.
    EXPECT_EQ(describe(*s.nodeSelect),
              "Domain(3){Domain(2)[id 12 {3.5}]{Domain(3){Node(2,t0)}} | Node(6,t0)[id 12 {3.5}] | "
              "Domain(2)[id 12 {4.8}]{Domain(3){Node(2,t1)[" +
                  classConditions + "]}} | Node(6,t1)[id 12 {4.8}; " + classConditions + "]}");
}

// The reply holds no NodeClass, so 49.9 cannot be resolved. The build throws instead of dropping
// the condition, which would let in nodes of other classes.
TEST(TagSelection, AVanishedNodeClassFailsTheGeneration) {
    auto report = object(classid::Report);
    auto& selection = add(*report, object(classid::ReportSelection));
    setSet(selection, 227, ids({{49, 9}}));
    FakeLink db;
    db.answers.push_back(object(classid::Domain));
    try {
        reporter::buildCheckSelection(*report, db.link);
        // Reached only if nothing was thrown; the try block lets the test compare the error text
        // too.
        ADD_FAILURE() << "selected a missing class";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Did not find NodeClass 49.9");
    }
}

TEST(TagSelection, ChecksByNamePathsOrAllActive) {
    auto report = object(classid::Report);
    add(*report, object(classid::ReportSelection));
    auto& named = add(*report, object(classid::ReportSelection));
    addPath(named, {"cpu"});
    addPath(named, {"load", "system", "linux"});
    FakeLink db;
    reporter::CheckSelection s = reporter::buildCheckSelection(*report, db.link);

    db.answers.push_back(object(classid::Node));
    // Tag 0 is the first selection, which has no paths, so the active checks of the groups are
    // asked for.
    s.selector->selectChecks(nodeTagged({0}));
    EXPECT_EQ(describe(*db.selects.back().pattern), "Node(6){" + kChecksOfGroups + "}");

    LogCapture log;
    // The mask applies to this one select and is set to all bits again afterwards, before the
    // later tests run.
    setLogMask(0x1000);
    db.answers.push_back(object(classid::Node));
    s.selector->selectChecks(nodeTagged({1}));
    setLogMask(0xffffffffu);
    // The single name gives one branch. The path of three gives two, since its first name may be a
    // check or an accumulation: load is a check inside the groups linux and system, or an
    // accumulation of the check system in the group linux.
    EXPECT_EQ(describe(*db.selects.back().pattern),
              "Node(6){Check(6,t0)[siblingName 1 cpu; active 1 true] | "
              "CheckGroup(2)[siblingName 1 linux]{CheckGroup(2)[siblingName 1 system]{"
              "Check(6,t0)[siblingName 1 load; active 1 true]}} | "
              "CheckGroup(2)[siblingName 1 linux]{Check(2)[siblingName 1 system; active 1 true]{"
              "CheckAccumulation(6,t0)[siblingName 1 load]}}}");
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"AccSib1 load", "AccSib2 system", "AccSibn linux"}));

    // A node of no selection asks for nothing.
    const std::size_t asked = db.selects.size();
    EXPECT_EQ(s.selector->selectChecks(nodeTagged({})), nullptr);
    EXPECT_EQ(db.selects.size(), asked);
}

TEST(CheckSelectors, ARefusedSelectIsLoggedAndSelectsNothing) {
    FakeLink db;
    db.link.select = [](const dbms::Tql_Select_Data&) {
        dbms::Return_Tql_Select_Data reply;
        reply.status = 5;
        tql::message_t m;
        m.msg = "busy";
        reply.details.push_back(m);
        return reply;
    };
    LogCapture log;
    reporter::OldStyleCheckSelector old(ids({{1, 2}}), db.link);
    // A refusal ends the call. The log has one line for this selector, so it did not go on to the
    // wider select that follows an empty reply.
    EXPECT_EQ(old.selectChecks(nodeTagged({})), nullptr);
    reporter::TagCheckSelector tagged({reporter::SelectionRecord{}}, db.link);
    EXPECT_EQ(tagged.selectChecks(nodeTagged({0})), nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Cannot select old style checks: busy",
                                                   "Cannot tag select checks: busy"}));
}

TEST(TagSelection, APathOfAnotherKindFailsTheGeneration) {
    auto report = object(classid::Report);
    auto& selection = add(*report, object(classid::ReportSelection));
    auto& checks = add(selection, object(classid::ReportCheckSelection));
    // A check selection needs a list of strings in property 324; an object set there is an error,
    // not an empty path.
    setSet(checks, 324, ids({{1, 1}}));
    FakeLink db;
    EXPECT_THROW(reporter::buildCheckSelection(*report, db.link), error::EFatal);
}

}  // namespace
