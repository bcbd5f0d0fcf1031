/*
 * Runs the code that writes a check's or node's settings into a report section and compares the
 * created rows and folders as indented text. A test sets properties on a hand-made object, queues
 * answers in a FakeLink and calls the function; written() then turns the recorded creations into
 * lines. The answers are used up in the order of the selects, with a null entry for an object that
 * is not found. That order is therefore part of what is tested: an added or moved select shifts
 * the later answers.
 */
#include "server/report/configuration_summary.h"

#include <gtest/gtest.h>

#include "common/class_names.h"
#include "fake_link.h"
#include "log_capture.h"
#include "plan_fixture.h"

namespace {

using namespace reporttest;

// Rows and folders are created below kSection, while kReportDomain is where the search for an
// object's node and domains starts.
const tql::id_t kSection{39, 1};
const tql::id_t kReportDomain{3, 2};

// The created objects as "Folder name" / "Row name: text" lines, indented
// by two blanks below a folder that this test created.
std::vector<std::string> written(const FakeLink& db) {
    std::vector<std::string> lines;
    std::map<tql::id_t, int> depth{{kSection, 0}};
    for (const Created& c : db.created) {
        // A parent that is neither the section nor a recorded folder gives -1, which is printed
        // without indentation. A folder directly in the section has depth 0, so its contents get
        // depth 1 and two blanks.
        const int d = depth.count(c.parent) ? depth[c.parent] : -1;
        std::string indent(static_cast<std::size_t>(d < 0 ? 0 : d) * 2, ' ');
        if (c.class_ == classid::ReportResultFolder) {
            depth[c.id] = d + 1;
            lines.push_back(indent + "[" + c.text(51) + "]");
        } else {
            lines.push_back(indent + c.text(51) + ": " + c.text(1700));
        }
    }
    return lines;
}

// The map key is taken from the property itself, so the two cannot differ. Setting the same
// property again replaces the value.
void set(tql::select_result_t& o, tql::property_ptr p) {
    const uint32_t id = p->name;
    o.properties[id] = std::move(p);
}

tql::property_ptr str(uint32_t id, std::string v) {
    return tql::property_ptr(tql::property_string_t::create(id, std::move(v)));
}
tql::property_ptr uns(uint32_t id, uint32_t v) {
    return tql::property_ptr(tql::property_uint_t::create(id, v));
}
// The type matters as well as the number: uns() with the same value makes a property that code
// expecting an enum does not accept.
tql::property_ptr enm(uint32_t id, uint32_t v) {
    return tql::property_ptr(new tql::property_enum_t(id, v, 0x10001));
}
tql::property_ptr ref(uint32_t id, tql::id_t target) {
    tql::object_ref_t r;
    r.id = std::move(target);
    return tql::property_ptr(tql::property_object_t::create(id, r));
}
tql::property_ptr real(uint32_t id, double v) {
    return tql::property_ptr(tql::property_real_t::create(id, v));
}

Result check() {
    auto c = object(classid::Check);
    c->id = tql::id_t{1, 5};
    return c;
}

// The LogCheck rules folder is written even without rules, whereas folders for forecast, plotting
// or parameters appear only when they have contents. An unset alert group still gets a row saying
// none.
TEST(CheckConfiguration, ABareCheckGetsItsFixedRowsOnly) {
    FakeLink db;
    db.answers.push_back(nullptr);  // no plan
    db.answers.push_back(check());  // the check, without rules
    auto c = check();
    reporter::analyseConfiguration(db.link, kSection, *c, kReportDomain, TimeZone(0));
    EXPECT_EQ(written(db),
              (std::vector<std::string>{"Alert group: none", "Alert strategy: unknown",
                                        "Forecast enabled: false", "[LogCheck rules]"}));
}

TEST(CheckConfiguration, SettingsFoldersAndLogCheckRules) {
    auto c = check();
    set(*c, str(2100, "Ping web1"));
    set(*c, uns(501, 300));
    set(*c, enm(503, 1));
    set(*c, uns(504, 1));
    set(*c, real(327, 99.5));
    set(*c, str(535, "secret"));
    set(*c, uns(508, 80));
    set(*c, str(2800, "up"));
    set(*c, enm(2700, 0));
    set(*c, enm(2701, 2));       // an action without a label
    set(*c, str(2802, "down"));  // a label without an action
    set(*c, enm(307, 2));
    set(*c, tql::property_ptr(tql::property_boolean_t::create(400, true)));
    set(*c, enm(402, 3));
    set(*c, enm(403, 9));
    set(*c, str(524, "watch it"));

    auto rules = check();
    auto rule = [&](uint32_t order, uint32_t status, uint32_t decision,
                    std::optional<tql::id_t> destination) {
        auto& r = add(*rules, object(classid::LogCheckRule));
        set(r, uns(2200, order));
        set(r, str(3101, "^ERROR"));
        set(r, enm(3102, status));
        set(r, enm(3103, decision));
        if (destination) set(r, ref(1201, *destination));
    };
    // The rules are added with falling order numbers 3, 2, 1 and must be written as 1, 2, 3, so
    // the result cannot come from the order of the children.
    rule(3, 2, 0, std::nullopt);
    rule(2, 1, 3, tql::id_t{1, 40});
    rule(1, 0, 2, tql::id_t{1, 41});  // its destination was deleted
    // The comment has no order number in property 2200 and is written ahead of the numbered rules.
    auto& comment = add(*rules, object(classid::LogCheckRuleComment));
    set(comment, str(1700, "the oldest"));
    // Property 3102 is an unsigned number here instead of an enum. The rule gets no row at all,
    // and the rules around it are still written.
    auto& broken = add(*rules, object(classid::LogCheckRule));  // status of another type
    set(broken, uns(2200, 4));
    set(broken, str(3101, "x"));
    set(broken, uns(3102, 1));
    set(broken, enm(3103, 0));
    // The destination reply holds 1.40 alone. The rule pointing to 1.41 therefore stays in the
    // list, with a text for a deleted target in place of a name.
    auto target = check();
    target->id = tql::id_t{1, 40};
    set(*target, str(520, "A"));

    FakeLink db;
    db.answers.push_back(nullptr);  // no plan
    db.answers.push_back(std::move(rules));
    db.answers.push_back(std::move(target));
    reporter::analyseConfiguration(db.link, kSection, *c, kReportDomain, TimeZone(0));
    // Only the state with both a label and an action gets a row, here "up: Ok". The password shows
    // as eight asterisks although it has six letters, so the row does not reveal its length.
    EXPECT_EQ(written(db), (std::vector<std::string>{
                               "Label: Ping web1",
                               "Check interval: 300",
                               "Alert group: none",
                               "Alert strategy: ScoreKeeper",
                               "Accumulation period: 3 months",
                               "[Forecast settings]",
                               "  Warn for how long in the future: 12 hours",
                               "  Warn only when estimated error is below: <unknown>",
                               "[ScoreKeeper parameters]",
                               "  Good score: 1",
                               "[Graph plotting]",
                               "  Max value: 99.500000",
                               "[Check parameter]",
                               "  Port: 80",
                               "  Password: ********",
                               "[State actions]",
                               "  up: Ok",
                               "[LogCheck rules]",
                               "  : # the oldest",
                               "  : ^ERROR: moveto <deleted forward LogCheck>;",
                               "  : ^ERROR: copyto 'A';",
                               "  : ^ERROR: alert log;",
                               ": watch it",
                           }));
    // One select fetched the destinations by identifier, in rule order.
    ASSERT_EQ(db.selects.size(), 3u);
    // 1.41 comes first because its rule has order 1, although 1.40 is the smaller id. The rule
    // without a destination adds nothing.
    EXPECT_EQ(db.selects[2].root_ids, (queues::id_list{tql::id_t{1, 41}, tql::id_t{1, 40}}));
    for (const Created& created : db.created)
        EXPECT_EQ(created.text(1700).find("secret"), std::string::npos);
}

// Follows property 203 from object to object. The check has 0.2, as its node; the node has 0.3, as
// its domain; the inner domain has 0.3 again, as its parent; the outer domain names the group
// 11.7. The group's two members then take one select each, which makes five in all.
TEST(AlertGroupRows, FollowsTheNodeAndTheDomainToTheGroupAndItsPaths) {
    auto c = check();
    set(*c, ref(203, tql::id_t{0, 2}));

    auto nodeChain = object(classid::Domain);
    auto& node = add(*nodeChain, object(classid::Node));
    set(node, ref(203, tql::id_t{0, 3}));
    add(add(node, object(classid::CheckGroup)), check());

    auto rootChain = object(classid::Domain);
    rootChain->id = tql::id_t{0, 1};
    auto& domain = add(*rootChain, object(classid::Domain));
    set(domain, ref(203, tql::id_t{11, 7}));
    auto& inner = add(domain, object(classid::Domain));
    set(inner, ref(203, tql::id_t{0, 3}));  // as its parent
    add(inner, object(classid::Node));

    auto group = object(classid::AlertGroup);
    set(*group, str(51, "Operators"));
    // The set is ordered by id, so 14.1 is looked up before 14.2 and the answers for Pager and
    // Mail must be queued in that order.
    tql::object_set_t members;
    for (uint32_t n : {1u, 2u}) {
        tql::object_ref_t r;
        r.id = tql::id_t{14, n};
        members.insert(r);
    }
    set(*group, tql::property_ptr(tql::property_object_set_t::create(1300, members)));
    // The label sits on the fourth level, below two domains and a user, because an alert path is
    // found through the user that holds it.
    auto pathChain = [](const std::string& label) {
        auto d = object(classid::Domain);
        auto& path = add(add(add(*d, object(classid::Domain)), object(classid::User)),
                         object(classid::AlertPath));
        set(path, str(54, label));
        return d;
    };

    FakeLink db;
    db.answers.push_back(std::move(nodeChain));
    db.answers.push_back(std::move(rootChain));
    db.answers.push_back(std::move(group));
    db.answers.push_back(pathChain("Pager"));
    db.answers.push_back(pathChain("Mail"));
    reporter::addAlertGroupRows(db.link, kSection, *c, kReportDomain);
    EXPECT_EQ(written(db),
              (std::vector<std::string>{"Alert group: as node -> as domain -> Operators",
                                        " : Pager", " : Mail"}));
    ASSERT_EQ(db.selects.size(), 5u);
    EXPECT_EQ(db.selects[0].root_ids, (queues::id_list{kReportDomain}));
    EXPECT_EQ(db.selects[1].root_ids, (queues::id_list{tql::id_t{0, 1}}));
    EXPECT_EQ(db.selects[2].root_ids, (queues::id_list{tql::id_t{11, 7}}));
}

// Three broken chains in a row share one link. Nothing may be created in any of them, not even the
// row saying none, which is for objects that have no reference at all.
TEST(AlertGroupRows, GivesUpQuietlyWhereTheChainEnds) {
    // As for the domain, below domains without a group of their own.
    auto n = object(classid::Node);
    n->id = tql::id_t{4, 3};
    set(*n, ref(203, tql::id_t{0, 3}));
    auto rootChain = object(classid::Domain);
    add(add(*rootChain, object(classid::Domain)), object(classid::Node));
    FakeLink db;
    db.answers.push_back(std::move(rootChain));
    reporter::addAlertGroupRows(db.link, kSection, *n, kReportDomain);
    EXPECT_TRUE(db.created.empty());

    // As for the node, whose chain the database does not find.
    auto c = check();
    set(*c, ref(203, tql::id_t{0, 2}));
    db.answers.push_back(nullptr);
    reporter::addAlertGroupRows(db.link, kSection, *c, kReportDomain);
    EXPECT_TRUE(db.created.empty());

    // A chain without its node.
    LogCapture log;
    // The error line is expected even with all mask bits cleared, so it does not depend on the
    // mask.
    setLogMask(0);
    db.answers.push_back(object(classid::Domain));
    reporter::addAlertGroupRows(db.link, kSection, *c, kReportDomain);
    setLogMask(0xffffffffu);
    EXPECT_TRUE(db.created.empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"Error: couldn't find AlertGroup."});
}

TEST(NodeConfiguration, RowsScoresAndNodeClasses) {
    auto n = object(classid::Node);
    n->id = tql::id_t{4, 3};
    set(*n, str(2100, ""));
    set(*n, enm(503, 1));
    set(*n, uns(207, 5));
    set(*n, uns(211, 50));
    // The two classes are fetched by a select each. The one that is not found gets no row, and the
    // other is still written.
    tql::object_set_t classes;
    for (uint32_t k : {1u, 2u}) {
        tql::object_ref_t r;
        r.id = tql::id_t{49, k};
        classes.insert(r);
    }
    set(*n, tql::property_ptr(tql::property_object_set_t::create(227, classes)));
    auto linux = object(classid::NodeClass);
    set(*linux, str(51, "Linux"));

    FakeLink db;
    db.answers.push_back(nullptr);  // no plan
    db.answers.push_back(nullptr);  // 49.1 is gone
    db.answers.push_back(std::move(linux));
    reporter::analyseNodeConfiguration(db.link, kSection, *n, kReportDomain, TimeZone(0));
    EXPECT_EQ(written(db),
              (std::vector<std::string>{"Checkin interval: never checkin", "Alert group: none",
                                        "Alert strategy: ScoreKeeper", "Checkin score: 5",
                                        "Alert: 50", "[NodeClasses]", "   : Linux"}));
    // The node classes point back at the node's section.
    ASSERT_EQ(db.created.size(), 7u);
    // Entry 5 is the NodeClasses folder and entry 6 the row inside it. Both carry the section in
    // property 341, although the parent of the row is the folder. The size check above keeps these
    // indexes in range.
    for (std::size_t i : {5u, 6u}) {
        tql::object_ref_t origin;
        ASSERT_NE(db.created[i].find(341), nullptr);
        db.created[i].find(341)->getObject(origin);
        EXPECT_EQ(origin.id, kSection);
    }
}

}  // namespace
