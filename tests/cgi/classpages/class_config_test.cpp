// The pieces of a node class's configuration tab: a class check rebuilt
// from the checks it stands for, the rows of the all-checks listing (order,
// labels, greying, marks, links, the "All entries" row), the template rows
// and the view switch, the tree labels of a class configuration with their
// query, and the dependencies basket of selected class checks.
#include "cgi/classpages/class_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"
#include "tql/value_codec.h"

namespace {

using test::O;

// Turns a builder into the object type the page code reads. The protocol message is an
// intermediate step and is destroyed on return; the caller owns the result.
std::unique_ptr<tqlquery::Object> make(O&& builder) {
    const std::unique_ptr<protocol::Object> message = builder.take();
    return std::make_unique<tqlquery::Object>(*message);
}
// Takes the lvalue that a chain of builder calls ends in. The builder is moved from, so it is
// spent afterwards.
std::unique_ptr<tqlquery::Object> make(O& builder) { return make(std::move(builder)); }

// Decodes with the property's own type word, so a value whose type carries extra high bits can be
// read too. The callers first make sure that the property is there and not null.
uint32_t unsignedOf(const tqlquery::Object& object, const std::string& name) {
    uint32_t value = 0;
    tql::decode(object.property(name), object.property(name).type, value);
    return value;
}

// ---- a class check from the checks it stands for ----

constexpr uint32_t kU = 2;  // unsigned
// Each constant is named after its bit position. A type word in the table joins such a bit to the
// base type, for example kU | b19 = 0x80002.
constexpr uint32_t b17 = 0x20000, b18 = 0x40000, b19 = 0x80000, b22 = 0x400000,
                   b31 = 0x80000000u;

// Each case merges one check into one class check, both with a property "x". The class check's
// value is 1 and the check's is 2, so the result tells which side won. Bits 18 and 19 remain in
// the result in the cases where both sides carry them and go where just one side does.
TEST(ClassConfigFromChecks, WhichValueEachPropertyTakes) {
    struct Case {
        const char* name;
        // The switch, passed on as the last argument of the merge. When it is off, the class
        // check's value stays, even a null. When it is on, a null is filled from the check, and
        // bits 18 and 19 or a template can change the outcome.
        bool replace;
        bool isTemplate;
        uint32_t classType;  // type word of "x" on the class check (null when 0 value)
        bool classNull;
        uint32_t checkType;
        uint32_t expectedValue;  // 1 the class check's, 2 the check's, 0 null
        // The high bits expected on the merged type word. In the bit 22 case, 0x400002 on the
        // check leaves 0x20000 on the class check: bit 17 is set and bit 22 itself is not carried
        // over.
        uint32_t expectedBits;
    } cases[] = {
        {"kept without the switch", false, false, kU, false, kU, 1, 0},
        {"kept without the switch, even null", false, false, kU, true, kU, 0, 0},
        {"null class value takes the check's", true, false, kU, true, kU, 2, 0},
        {"set class value stays", true, false, kU, false, kU, 1, 0},
        {"bit 19 on the check wins", true, false, kU | b19, false, kU | b19, 2, b19},
        {"bit 19 only on the check is not kept", true, false, kU, false, kU | b19, 2, 0},
        {"bit 18 keeps the class value", true, false, kU | b18, true, kU | b18, 0, b18},
        {"bit 18 only on the class check goes", false, false, kU | b18, false, kU, 1, 0},
        {"a template takes the check's", true, true, kU, false, kU, 2, 0},
        {"bit 22 on an existing class check sets 17", false, false, kU, false, kU | b22, 1, b17},
        {"bit 22 on a template sets nothing", false, true, kU, false, kU | b22, 1, 0},
        {"the switch clears the inherited mark", true, false, kU | b31, false, kU, 1, 0},
        {"without the switch the mark stays", false, false, kU | b31, false, kU, 1, b31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        O classCheck("NodeClassCheckConfig", "9.1");
        // Flag 2 makes the object a template, for which the switch takes the check's value even
        // though the class check has one of its own.
        if (c.isTemplate) classCheck.flags(2);
        if (c.classNull) {
            classCheck.null("x", c.classType);
        } else {
            classCheck.enumeration("x", c.classType, 1u);
        }
        auto t = make(classCheck);
        auto check = make(O("Check", "4.1").text("treeLabel", "disk C").enumeration("x", c.checkType, 2u));
        update_class_config_from_actual_checks(*t, {check.get()}, c.replace);
        ASSERT_TRUE(t->has("x"));
        // 0 is not a value that either side holds, so it can stand for null in the table.
        if (c.expectedValue == 0) {
            EXPECT_TRUE(t->is_null("x"));
        } else {
            EXPECT_EQ(unsignedOf(*t, "x"), c.expectedValue);
        }
        // The mask 0x1FFFF covers bits 0 to 16. Clearing them removes the base type and leaves
        // bits 17 and up, the ones the merge may set or drop.
        EXPECT_EQ(t->property("x").type & ~0x1FFFFu, c.expectedBits);
    }
}

// One merge with two checks covers the properties with rules of their own. The class check is a
// template and the switch is on, so a value that stays, such as inherits, stays despite the
// setting that favours the checks most.
TEST(ClassConfigFromChecks, LabelsRangesAndWhatIsDropped) {
    O classCheck("NodeClassCheckConfig", "9.1");
    classCheck.text("inherits", "old")
        .text("onlyHere", "dropped")
        .boolean("final", true)
        .boolean("hasConfiguration", false)
        .text("longLabel", "stale")
        .null("rangeMin", 4)
        .null("rangeMax", 4)
        .text("shared", "mine")
        .null("second", 6);
    classCheck.flags(2);
    auto t = make(classCheck);
    auto first = make(O("Check", "4.1")
                          .text("treeLabel", "disk C")
                          .text("checkName", "disk")
                          .text("inherits", "new")
                          .text("shared", "first")
                          .real("rangeMin", 1.5)
                          .null("rangeMax", 4)
                          .blob("unit", {'%'}));
    auto second = make(O("Check", "4.2")
                           .text("treeLabel", "disk D")
                           .text("shared", "second's")
                           .text("second", "from the second"));
    update_class_config_from_actual_checks(*t, {first.get(), second.get()}, true);
    // None of the checks has this property, so it is dropped. The flags final and hasConfiguration
    // are not on the checks either, yet they survive.
    EXPECT_FALSE(t->has("onlyHere"));
    EXPECT_TRUE(t->get_bool("final"));
    EXPECT_FALSE(t->get_bool("hasConfiguration"));
    EXPECT_EQ(t->get_text("inherits"), "old");
    // Where both checks have a property, the first one in the list wins. A property that just the
    // second has is still picked up, as the next line shows, so the later checks fill the gaps.
    EXPECT_EQ(t->get_text("shared"), "first");
    EXPECT_EQ(t->get_text("second"), "from the second");
    EXPECT_EQ(t->get_text("checkName"), "disk");
    // Both labels come from the treeLabel of the first check. The old longLabel "stale" is
    // replaced although the check has no longLabel to offer.
    EXPECT_EQ(t->get_text("longLabel"), "disk C");
    EXPECT_EQ(t->get_text("treeLabel"), "disk C");
    EXPECT_EQ(t->property("treeLabel").type, 6u);
    EXPECT_EQ(t->get_blob("unit"), std::vector<uint8_t>({'%'}));
    // rangeMax null on the first check: both keep what the merge gave them.
    EXPECT_DOUBLE_EQ(t->get_real("rangeMin"), 1.5);
    EXPECT_TRUE(t->is_null("rangeMax"));

    // A class check that has its own checkName keeps it.
    auto own = make(O("NodeClassCheckConfig", "9.2").text("checkName", "mine"));
    // The check offers "disk" as its checkName, which the template above took over because it had
    // none.
    update_class_config_from_actual_checks(*own, {first.get()}, false);
    EXPECT_EQ(own->get_text("checkName"), "mine");
}

// The labels are taken from the first check, so an empty list is refused. FAIL() is reached just
// when nothing was thrown, which keeps the test from passing silently.
TEST(ClassConfigFromChecks, NoChecksEndsThePage) {
    auto t = make(O("NodeClassCheckConfig", "9.1"));
    try {
        update_class_config_from_actual_checks(*t, {}, true);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("No check objects in update_class_config_from_actual_checks()"),
                  std::string::npos);
    }
}

// ---- the all-checks listing, template rows and the switch ----

class ClassRows : public ::testing::Test {
  protected:
    // The defaults describe a class with two nodes where a full set has two checks. A test that
    // wants greyed rows changes the number of checks or countsValid.
    void SetUp() override {
        cgi::resetPageRegistries();
        context.classId = "5.1";
        context.countsValid = true;
        context.expectedCount = 2;
        context.nodeCount = 2;
    }
    // The sets hold plain pointers, so the fixture owns the objects. A returned pointer stays
    // valid while the vector grows, since growing moves the owning pointers and not the objects
    // they point to.
    const tqlquery::Object* keep(O&& builder) {
        objects.push_back(make(std::move(builder)));
        return objects.back().get();
    }
    // Without an inherits argument the property is left out altogether, which makes a check that
    // no class check stands for.
    const tqlquery::Object* check(const char* id, const char* sibling, const char* label,
                                  const char* inherits = nullptr) {
        O object("Check", id);
        object.text("siblingName", sibling).text("treeLabel", label);
        if (inherits != nullptr) object.ref("inherits", inherits);
        return keep(std::move(object));
    }
    // A fresh tree for each rendering, with a name column and four blank option columns, so that
    // rows from an earlier call can't show up in a later search.
    cgi::optiontree* newTree() {
        return new cgi::optiontree(new cgi::textfield("Name"),
                                   {{new cgi::nbsp, "", "", 0},
                                    {new cgi::nbsp, "", "", 0},
                                    {new cgi::nbsp, "", "", 0},
                                    {new cgi::nbsp, "", "", 0}});
    }
    // Renders the listing of one kind of check and returns its markup. The parent tag G1agent
    // turns up as the first part of the ssel values in the links, as in ".G1agent.C1swap".
    std::string rows(EquivSetMap& sets, const std::string& code,
                     const tqlquery::Object* forAll = nullptr,
                     const std::string& query = "path=1.2.6.9&nodeclass=5.1") {
        auto* tree = newTree();
        std::vector<nodeclass_tag_t> parents = {nodeclass_tag_t("G1agent")};
        show_all_checks(*tree, cgi::pagepath::fromQuery(query), sets, code, parents,
                        new cgi::SelectionCheckBox("all", ""), forAll, context);
        // The list of parent tags must be as long after the call as before. If a tag is put on for
        // a row, it has to come off again, or the links of later rows would grow.
        EXPECT_EQ(parents.size(), 1u);
        return widgettest::body(tree);
    }

    ClassCheckContext context;
    std::vector<std::unique_ptr<tqlquery::Object>> objects;
};

// In plain text order "C1disk10" comes before "C1disk9", because '1' sorts before '9'. The listing
// has to compare the digits as numbers, which puts 9 first. Equal labels within a set are shown
// once, different ones joined with a slash.
TEST_F(ClassRows, SetsComeInNaturalOrderAndSeveralLabelsGetTheHelpLink) {
    EquivSetMap sets;
    sets["C1disk10"].checks = {check("4.1", "disk10", "disk10"), check("4.2", "disk10", "disk10")};
    sets["C1disk9"].checks = {check("4.3", "disk9", "disk9 on a"), check("4.4", "disk9", "disk9 on b")};
    const std::string html = rows(sets, "C");
    const std::size_t nine = html.find("disk9 on a / disk9 on b");
    const std::size_t ten = html.find("disk10");
    ASSERT_NE(nine, std::string::npos);
    ASSERT_NE(ten, std::string::npos);
    EXPECT_LT(nine, ten);
    // One help link (a script and its noscript twin) in the row of nine.
    const std::size_t help = html.find("purehelp=nodeclassmultiplechecknames");
    ASSERT_NE(help, std::string::npos);
    EXPECT_LT(help, ten);
    // The inner search finds the second mention and the outer one must not find a third. If there
    // were just one, npos + 1 would wrap to 0, the outer search would find the first again and the
    // check would fail.
    EXPECT_EQ(html.find("purehelp", html.find("purehelp", help + 1) + 1), std::string::npos);
    EXPECT_NE(html.find(",300,400);"), std::string::npos) << html;
    // Neither has a class check: "[Add]" to element 1 with the row key.
    EXPECT_NE(html.find("path=1.2.6.9.1&amp;csib=C1disk9"), std::string::npos) << html;
}

// With both counts at 2, a set of two is complete. One check is too few, and for kind "A" three
// are wrong as well, so the number has to match and not merely be reached. Counts that are not
// valid grey a "C" row however many checks it has, while the "T" row stays plain.
TEST_F(ClassRows, CompletenessByKindGreysTheLabel) {
    const struct {
        const char* code;
        int checks;
        bool countsValid;
        bool grey;
    } cases[] = {
        {"C", 2, true, false}, {"C", 1, true, true},  {"C", 3, false, true},
        {"M", 2, true, false}, {"A", 2, true, false}, {"A", 1, true, true},
        {"A", 3, true, true},  {"T", 1, false, false},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + std::to_string(c.checks));
        context.countsValid = c.countsValid;
        EquivSetMap sets;
        for (int i = 0; i < c.checks; ++i) {
            // The counter runs on over the cases, so no two checks share an id.
            const std::string checkId = "4." + std::to_string(++id);
            sets["x"].checks.push_back(check(checkId.c_str(), "cpu", "cpu"));
        }
        const std::string html = rows(sets, c.code);
        EXPECT_EQ(html.find("#999999") != std::string::npos, c.grey);
    }
    EquivSetMap sets;
    sets["x"].checks = {check("4.90", "cpu", "cpu")};
    // A kind the listing does not know is an error and not a row without greying.
    EXPECT_THROW(rows(sets, "X"), error::EFatal);
    EquivSetMap empty;
    // Indexing creates the set with neither checks nor a class check. Such a row has nothing to
    // take a label from, so the listing ends the page.
    empty["x"];
    try {
        rows(empty, "C");
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("No check in equiv_set"), std::string::npos);
    }
}

// The three class checks differ in one property each: "cpu" is inactive, "mem" has no
// configuration, and "swap" has neither property set and so counts as active and configured. The
// map keys a, b and c do not reach the links, which are built from the tags.
TEST_F(ClassRows, ConfiguredRowsLinkTheirSelectionAndOfferEditAndDelete) {
    EquivSetMap sets;
    sets["a"].classCheck = keep(std::move(O("NodeClassCheckConfig", "9.1")
                                              .text("tag", "cpu")
                                              .text("treeLabel", "CPU")
                                              .boolean("active", false)));
    sets["b"].classCheck = keep(std::move(O("NodeClassCheckConfig", "9.2")
                                              .text("tag", "mem")
                                              .text("treeLabel", "Memory")
                                              .boolean("hasConfiguration", false)));
    sets["c"].classCheck =
        keep(std::move(O("NodeClassCheckConfig", "9.3").text("tag", "swap").text("treeLabel", "Swap")));
    const std::string html = rows(sets, "C");
    // Active and configured: the selection link with the parent path's tags.
    EXPECT_NE(html.find("ssel=.G1agent.C1swap"), std::string::npos) << html;
    // An inactive class check has no selection link, but it can still be ticked, edited on element
    // 2 and deleted on element 3.
    EXPECT_EQ(html.find("ssel=.G1agent.C1cpu"), std::string::npos);
    EXPECT_NE(html.find("Inactive"), std::string::npos);
    // The search is case-sensitive, so the "active" inside "Inactive" does not satisfy it.
    EXPECT_NE(html.find("Active"), std::string::npos);
    EXPECT_NE(html.find("value=\"9.1\" name=\"sel\""), std::string::npos);
    // A class check without configuration has nothing to act on, so it gets neither a selection
    // box nor a delete link.
    EXPECT_EQ(html.find("value=\"9.2\" name=\"sel\""), std::string::npos);
    EXPECT_NE(html.find("path=1.2.6.9.2&amp;csib=C1cpu"), std::string::npos);
    EXPECT_NE(html.find("path=1.2.6.9.3&amp;csib=C1cpu"), std::string::npos);
    // Without configuration: "[Add]" to element 2.
    EXPECT_NE(html.find("path=1.2.6.9.2&amp;csib=C1mem"), std::string::npos);
    EXPECT_EQ(html.find("path=1.2.6.9.3&amp;csib=C1mem"), std::string::npos);
    // A multi-check edits on element 5 and has no selection box.
    const std::string multi = rows(sets, "M");
    // The objects are the same as before and just the kind passed in has changed, so it is the
    // kind that decides the element and the first letter of the key.
    EXPECT_NE(multi.find("path=1.2.6.9.5&amp;csib=M1cpu"), std::string::npos);
    EXPECT_EQ(multi.find("name=\"sel\""), std::string::npos);
    EXPECT_EQ(multi.find("ssel="), std::string::npos);
}

// The class shown is 5.1. Check 4.1 inherits from 9.5, which belongs to base class 5.0, and check
// 4.2 from 9.6 in derived class 5.7, so one row has to carry both marks.
TEST_F(ClassRows, ABaseClassShowsItsIconAndItsLinkShortensTheClassPath) {
    auto base = make(O("NodeClass", "5.0")
                         .text("longLabel", "Servers")
                         .ids("inheritsFrom", {})
                         .boolean("hasIcon", false));
    // The hierarchy gets a plain pointer, so base must live until the rows are rendered. Class 5.7
    // is not entered, because the mark for derived classes gives no name.
    context.hierarchy.classes.emplace("5.0", base.get());
    context.baseClasses = {"5.0"};
    context.derivedClasses = {"5.7"};
    context.definingClass = {{"9.5", "5.0"}, {"9.6", "5.7"}};
    EquivSetMap sets;
    sets["a"].checks = {check("4.1", "cpu", "cpu", "9.5"), check("4.2", "cpu", "cpu", "9.6")};
    const std::string html =
        rows(sets, "C", nullptr, "path=1.2.6.9&nodeclass=5.1&class_path=%205.9%205.0%205.1");
    EXPECT_NE(html.find("Defined in base class: Servers"), std::string::npos) << html;
    // The path "5.9 5.0 5.1" is cut where the target class begins: the link to 5.0 keeps 5.9
    // alone, so that opening it does not list 5.0 or 5.1 as a way to itself.
    EXPECT_NE(html.find("class_path=+5.9&amp;nodeclass=5.0"), std::string::npos) << html;
    EXPECT_NE(html.find("tree_override.png"), std::string::npos);
    EXPECT_NE(html.find("Overridden in derived class(es)"), std::string::npos);
}

// The row depends on several things at once, and the test takes them away in turn: with no sets,
// or with kind "A" instead of "C", the row is gone although the same forAll object is passed.
TEST_F(ClassRows, AllEntriesOnlyForChecksOfAnArrayGroupWithSets) {
    context.isArrayGroup = true;
    const tqlquery::Object* forAll = keep(std::move(
        O("NodeClassCheckConfig", "9.9").boolean("forAll", true).text("treeLabel", "All entries")));
    EquivSetMap empty;
    EXPECT_EQ(rows(empty, "C", forAll).find("All entries"), std::string::npos);
    EquivSetMap sets;
    sets["a"].checks = {check("4.1", "cpu", "cpu"), check("4.2", "cpu", "cpu")};
    const std::string html = rows(sets, "C", forAll);
    EXPECT_NE(html.find("All entries"), std::string::npos);
    // The key is the kind followed by a star, with no tag, and the star is encoded as %2A in the
    // link.
    EXPECT_NE(html.find("csib=C%2A"), std::string::npos) << html;
    EXPECT_NE(html.find("ssel=.G1agent.C%2A"), std::string::npos);
    EXPECT_EQ(rows(sets, "A", forAll).find("All entries"), std::string::npos);
}

// Template keys have a 0 after the kind where the listing above has a 1, so set disk9 becomes
// C0disk9. The sets come in natural order here as well.
TEST_F(ClassRows, TemplateRowsLinkToTheCreatePage) {
    EquivSetMap sets;
    sets["disk10"].checks = {check("4.1", "disk10", "disk10"), check("4.2", "disk10", "disk10")};
    sets["disk9"].checks = {check("4.3", "disk9", "disk9")};
    const cgi::optiontree::Options options = {{new cgi::nbsp, "", "", 0},
                                              {new cgi::nbsp, "", "", 0},
                                              {new cgi::nbsp, "", "", 0},
                                              {new cgi::nbsp, "", "", 0}};
    auto* tree = newTree();
    template_equiv_rows(*tree, cgi::pagepath::fromQuery("path=1.2.6.9&nodeclass=5.1"), sets, "C",
                        options, context);
    const std::string html = widgettest::body(tree);
    const std::size_t nine = html.find("csib=C0disk9");
    const std::size_t ten = html.find("csib=C0disk10");
    ASSERT_NE(nine, std::string::npos) << html;
    ASSERT_NE(ten, std::string::npos);
    EXPECT_LT(nine, ten);
    EXPECT_NE(html.find("path=1.2.6.9.1"), std::string::npos);
    // Only the set of one check is grey.
    EXPECT_EQ(html.find("#999999"), html.rfind("#999999"));
    // Equal first and last positions would also hold if nothing were grey. This comparison rules
    // that out, because npos is not below ten, and it places the one grey label in the row of
    // disk9.
    EXPECT_LT(html.find("#999999"), ten);

    context.countsValid = false;
    auto* grey = newTree();
    template_equiv_rows(*grey, cgi::pagepath::fromQuery("path=1.2.6.9"), sets, "C", options,
                        context);
    const std::string all = widgettest::body(grey);
    // With counts that are not valid the complete set turns grey too, so the first and the last
    // mention lie apart.
    EXPECT_NE(all.find("#999999"), all.rfind("#999999"));

    auto* none = newTree();
    template_equiv_rows(*none, cgi::pagepath::fromQuery("path=1.2.6.9"), {}, "C", options, context);
    EXPECT_EQ(widgettest::body(none).find("csib"), std::string::npos);
}

// "Show all" is the state for no tree parameter, for "yes" and for any unknown value; just "no"
// switches to the active ones.
TEST(ShowAllActiveSwitch, TreeNoAlonePressesShowActive) {
    const struct {
        const char* query;
        bool all;
    } cases[] = {
        {"path=1.2.6.9", true},
        {"path=1.2.6.9&tree=yes", true},
        {"path=1.2.6.9&tree=other", true},
        {"path=1.2.6.9&tree=no", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string html =
            widgettest::body(show_all_active_switch(cgi::pagepath::fromQuery(c.query)));
        const std::size_t pressed = html.find("tbstatic");
        ASSERT_NE(pressed, std::string::npos);
        // The first and last mention agree and one was found, so exactly one of the two buttons is
        // pressed.
        EXPECT_EQ(pressed, html.rfind("tbstatic"));
        // The mark of a pressed button comes before its alt text. A mark ahead of "Show all"
        // therefore belongs to that button, and one behind it belongs to "Show active".
        EXPECT_EQ(pressed < html.find("alt=\"Show all\""), c.all) << html;
        EXPECT_NE(html.find("tree=yes"), std::string::npos);
        EXPECT_NE(html.find("tree=no"), std::string::npos);
    }
    const std::string pda = widgettest::body(
        show_all_active_switch(cgi::pagepath::fromQuery("path=1.2.6.9")), cgi::kPdaStyle);
    EXPECT_NE(pda.find("[Show all]"), std::string::npos);
    EXPECT_NE(pda.find("[Show active]"), std::string::npos);
}

// ---- tree labels and the dependencies basket ----

class ClassConfigPeer : public ::testing::Test {
  protected:
    // The posted form is shared state, so it is emptied before and after each test. A page that
    // reads it then sees a first visit.
    void SetUp() override {
        edtest::post({});
        cgi::resetPageRegistries();
    }
    void TearDown() override { edtest::post({}); }
    // Reading takes the messages away from the peer, so a second call returns just what was sent
    // in between.
    std::vector<std::pair<std::string, std::string>> sentSelects() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            if (const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
                out.emplace_back(select->rootIds.empty() ? "" : select->rootIds.front(),
                                 test::dumpPattern(*select->pattern));
            }
        }
        return out;
    }
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }
    // Answers the next open serial with any number of roots. An empty list is a valid answer that
    // found nothing.
    void answer(std::vector<O> roots) {
        auto* response = new protocol::SelectResp;
        for (O& root : roots) response->objects.push_back(root.take());
        peer.answer(serial++, response);
    }

    edtest::Peer peer;
    // The serial the next answer() call uses. It moves on with the answers and not with the
    // selects, so a test must script them in the order the code asks.
    int32_t serial = 0;
};

// The class tree holds one example of each outcome: a match on two nodes, a match one level down,
// an entry for all, a tag no node has and a label that is already there.
TEST_F(ClassConfigPeer, TreeLabelsComeFromTheFirstMatchingCheck) {
    O nodeClass("NodeClass", "5.1");
    nodeClass.child(O("NodeClassCheckGroupConfig", "9.1")
                        .boolean("forAll", false)
                        .text("tag", "agent")
                        .child(O("NodeClassCheckConfig", "9.2").boolean("forAll", false).text("tag", "disk"))
                        .child(O("NodeClassCheckConfig", "9.3").boolean("forAll", true)))
        .child(O("NodeClassCheckConfig", "9.4").boolean("forAll", false).text("tag", "absent"))
        .child(O("NodeClassCheckGroupConfig", "9.5")
                   .boolean("forAll", false)
                   .text("tag", "has label")
                   .text("treeLabel", "mine"));
    auto classObject = make(nodeClass);
    std::vector<O> nodes;
    nodes.push_back(O("Node", "3.1"));
    nodes.back()
        .child(O("CheckGroup", "3.2")
                   .text("siblingName", "agent")
                   .text("treeLabel", "Agent on a")
                   .child(O("Check", "3.3").text("siblingName", "disk").text("treeLabel", "Disk of a")))
        .child(O("CheckGroup", "3.6").text("siblingName", "has label").text("treeLabel", "theirs"));
    nodes.push_back(O("Node", "3.4"));
    nodes.back().child(O("CheckGroup", "3.5").text("siblingName", "agent").text("treeLabel", "Agent on b"));
    answer(std::move(nodes));
    fill_treelabels({classObject.get()}, {"3.1", "3.4"}, *classObject);
    const auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 1u);
    // The labels for the whole class tree come from one select. The helper records just the first
    // root, so 3.4 does not show here.
    EXPECT_EQ(selects[0].first, "3.1");
    EXPECT_EQ(selects[0].second,
              pattern("Node$ > (CheckGroup[siblingName,treeLabel] | Check[siblingName,treeLabel] | "
                      "CheckAccumulation[siblingName,treeLabel])"));
    const auto& groups = classObject->children();
    // Both nodes have a group "agent", and the one on the first node gives the label.
    EXPECT_EQ(groups[0]->get_text("treeLabel"), "Agent on a");
    EXPECT_EQ(groups[0]->children()[0]->get_text("treeLabel"), "Disk of a");
    EXPECT_EQ(groups[0]->children()[1]->get_text("treeLabel"), "All entries");
    // A tag without a match leaves the property out instead of setting an empty label, so later
    // code can tell the two apart.
    EXPECT_FALSE(groups[1]->has("treeLabel"));
    // The node offers "theirs" for this tag, but a label that exists is not overwritten.
    EXPECT_EQ(groups[2]->get_text("treeLabel"), "mine");
}

TEST_F(ClassConfigPeer, TheLabelQueryFollowsThePathAndQuotesTags) {
    auto nodeClass = make(O("NodeClass", "5.1"));
    // The tag itself is a"b\c. In the query both the quote and the backslash must be escaped, or
    // the quoted text would end early.
    auto group = make(O("NodeClassCheckGroupConfig", "9.1").boolean("forAll", false).text("tag", "a\"b\\c"));
    auto all = make(O("NodeClassCheckConfig", "9.2").boolean("forAll", true));
    auto accumulation =
        make(O("NodeClassCheckAccumulationConfig", "9.3").boolean("forAll", false).text("tag", "sum"));
    answer({});
    fill_treelabels({nodeClass.get(), group.get(), all.get(), accumulation.get()}, {"3.1"},
                    *nodeClass);
    const auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 1u);
    // Each object of the path becomes one step: the class stands for the node, and each class
    // check for its counterpart on the node. The forAll entry matches any sibling, so its step has
    // no siblingName condition.
    EXPECT_EQ(selects[0].second,
              pattern("Node$ > CheckGroup$[siblingName,treeLabel]{siblingName=\"a\\\"b\\\\c\"} > "
                      "Check$[siblingName,treeLabel] > "
                      "CheckAccumulation$[siblingName,treeLabel]{siblingName=\"sum\"} > "
                      "(CheckGroup[siblingName,treeLabel] | Check[siblingName,treeLabel] | "
                      "CheckAccumulation[siblingName,treeLabel])"));
    auto other = make(O("NodeClassNodeConfig", "9.4"));
    try {
        // The unexpected class is refused before anything is sent. The next select therefore still
        // has the serial that the refused answer below is scripted for.
        fill_treelabels({nodeClass.get(), other.get()}, {"3.1"}, *nodeClass);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("Unexpected class NodeClassNodeConfig in fill_treelabels"),
                  std::string::npos);
    }
    auto* refused = new protocol::ErrorResp;
    refused->code = 5;
    peer.answer(serial++, refused);
    try {
        fill_treelabels({nodeClass.get()}, {"3.1"}, *nodeClass);
        FAIL();
    } catch (const error::EFatal& e) {
        // The error names the query, so a failure on the server can be traced to the path that led
        // to it.
        EXPECT_NE(e.text().find("Error executing: Node$ > "), std::string::npos);
    }
}

// Four selects in a row: the class configuration, the dependencies of the selected class checks,
// and two more that are answered by hand below. The first finds nothing, and the page must still
// show the basket.
TEST_F(ClassConfigPeer, DependenciesOfOneClassCheckWithoutTheClass) {
    // The class is not found: the basket alone, on the first visit.
    answer({});
    std::vector<O> sets;
    sets.push_back(O("NodeClassCheckConfig", "9.2"));
    sets.back().version("4.1").ids("dependsOn", {"3.3"});
    answer(std::move(sets));
    std::vector<O> labels;
    labels.push_back(O("Check", "3.3"));
    labels.back().text("longLabel", "disk");
    auto* labelAnswer = new protocol::SelectResp;
    labelAnswer->objects.push_back(labels.back().take());
    // The last two answers are given with fixed serials, 3 before 2. The serial decides which
    // select an answer belongs to, so the order in which they are scripted does not matter.
    peer.answer(3, labelAnswer);
    O root("Domain", "1.1");
    root.text("treeLabel", "Root");
    auto* tree = new protocol::SelectResp;
    tree->objects.push_back(root.take());
    peer.answer(2, tree);
    // Declared outside the try block because the page is rendered after it. The catch turns an
    // exception into a failure that shows its text.
    cgi::tabular* page = nullptr;
    try {
        page = set_dependencies_on_selected_class_checks(
            cgi::pagepath::fromQuery("path=1.2.6.9.4&nodeclass=5.1&selection=9.2"), {"3.1"},
            {"9.2"});
    } catch (const error::Exception& e) {
        FAIL() << e.text();
    }
    const auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 4u);
    EXPECT_EQ(selects[0].first, "5.1");
    // The same property list follows each step of the pattern, so it is written once here and
    // joined in.
    const std::string p = "[tag,forAll,treeLabel,snmpType, remoteType, checkType, isSpecialArrayEntry]";
    // The selected ids are asked for at two places, as checks and as accumulations below a check,
    // because the selection does not say which kind an id is.
    EXPECT_EQ(selects[0].second,
              pattern("NodeClass" + p + " > NodeClassNodeConfig$" + p + " > NodeClassCheckGroupConfig*" +
                      p + " > (NodeClassCheckConfig$=0" + p + "    {id in {\"9.2\"}}" +
                      "    | NodeClassCheckConfig=0" + p + "    > NodeClassCheckAccumulationConfig=0" +
                      p + "      {id in {\"9.2\"}}" + "    : NodeClassCheckGroupConfig*" + p +
                      "{forAll=false}" + "    > NodeClassCheckConfig$=0" + p +
                      "    > NodeClassCheckAccumulationConfig=0" + p + ")"));
    EXPECT_EQ(selects[1].second, pattern(".[dependsOn]"));
    const std::string html = widgettest::body(page);
    EXPECT_NE(html.find("id=\"gb_form\""), std::string::npos);
    // The basket carries the id together with the version read from the server, 4.1, so a later
    // save can tell which state it was based on.
    EXPECT_NE(html.find(",9.2:4.1"), std::string::npos);
    EXPECT_NE(html.find("ok.png"), std::string::npos);
    EXPECT_NE(html.find("name=\"gb_next\""), std::string::npos);
}

// The class may have one node configuration, and the two children here end the page instead of one
// being picked at random.
TEST_F(ClassConfigPeer, TheClassConfigurationTreeMustHaveOneNodeConfiguration) {
    O nodeClass("NodeClass", "5.1");
    nodeClass.child(O("NodeClassNodeConfig", "9.0")).child(O("NodeClassNodeConfig", "9.9"));
    std::vector<O> roots;
    roots.push_back(std::move(nodeClass));
    answer(std::move(roots));
    try {
        set_dependencies_on_selected_class_checks(
            cgi::pagepath::fromQuery("path=1.2.6.9.4&nodeclass=5.1"), {}, {"9.2", "9.3"});
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("Wrong number of children in set_dependencies_on_selected_class_checks"),
                  std::string::npos);
    }
    // Shows that the second selected id reached the query too. The call also takes the sent
    // messages away, so the check at the end of the test sees just what the refused calls sent.
    EXPECT_NE(sentSelects().at(0).second.find("9.3"), std::string::npos);
    // Forged ids of the selection or the class send nothing.
    for (const std::vector<std::string>& forged :
         std::vector<std::vector<std::string>>{{"9.2\"}"}, {"9.2", "x"}}) {
        // One bad id spoils the selection even beside a good one, as the pair "9.2" and "x" shows.
        // The ids have to be checked before the first select is built.
        EXPECT_THROW(set_dependencies_on_selected_class_checks(
                         cgi::pagepath::fromQuery("path=1.2.6.9.4&nodeclass=5.1"), {}, forged),
                     error::Exception);
    }
    // The %22 is decoded to a quote when the path is read, so the class id has to be checked in
    // its decoded form.
    EXPECT_THROW(set_dependencies_on_selected_class_checks(
                     cgi::pagepath::fromQuery("path=1.2.6.9.4&nodeclass=5.1%22"), {}, {"9.2"}),
                 error::Exception);
    EXPECT_TRUE(sentSelects().empty());
}

}  // namespace
