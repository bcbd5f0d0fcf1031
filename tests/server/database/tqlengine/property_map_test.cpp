/*
 * Covers the helpers that fill, merge and read a property_map, and the ChildClassFilter that tells
 * which classes of children a step can reach. The insert functions are run from a table against
 * values built by hand, all under id 9. Inserting keeps a value that is already there, while
 * merging replaces it. The filter has an ordinary and a template half, which are checked
 * separately against the classes expected in each.
 */
#include "server/database/tqlengine/property_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/database/tqlengine/child_class_filter.h"

namespace {

using tql::property_map;

// Reads with at(), because the subscript operator would add an empty slot for a missing id and
// does not work on a const map.
std::string text(const property_map& map, uint32_t id) {
    std::string s;
    map.at(id)->getString(s);
    return s;
}

// Builds the expected value under id 9. The arguments go between the id and the modifiers, in the
// order the constructor of T takes them, and are passed for null values too: a null enum still
// carries 0x10005.
template <class T, class... Args>
std::shared_ptr<tql::property_t> value(bool isNull, int32_t modifiers, Args... args) {
    auto p = std::make_shared<T>(9, args..., modifiers);
    p->is_null = isNull;
    return p;
}

struct InsertCase {
    std::string label;
    // Must insert under id 9, the id that the test and value() both use.
    std::function<void(property_map&)> insert;
    std::shared_ptr<tql::property_t> expected;
};

class InsertFunction : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertFunction, MakesTheValueUnderItsId) {
    const InsertCase& c = GetParam();
    property_map map;
    c.insert(map);
    // An assertion that ends the test, as at(9) below needs the entry to exist.
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map.count(9), 1u);
    EXPECT_TRUE(*map.at(9) == *c.expected) << map.at(9)->toString();
}

// At namespace scope, so the lambdas of the cases can use it without a capture.
const tql::object_ref_t kRef{{1, 5}, {{0, 1}, {1, 2}, 33}};

// Some functions take the property type as a template argument: insertIndexProperty makes an index
// by default but an int or uint on request, and insertNullActionProperty likewise makes a null
// date or uint. Calls that leave out the modifiers expect 0. An empty string is expected as a null
// value, not as a present one of length zero.
INSTANTIATE_TEST_SUITE_P(
    Functions, InsertFunction,
    ::testing::Values(
        InsertCase{"String", [](property_map& m) { tql::addStringProperty(m, 9, "abc", 4); },
                   value<tql::property_string_t>(false, 4, std::string("abc"))},
        InsertCase{"EmptyString", [](property_map& m) { tql::addEmptyStringProperty(m, 9, 4); },
                   value<tql::property_string_t>(true, 4, std::string())},
        InsertCase{"Object", [](property_map& m) { tql::insertObjectProperty(m, 9, kRef, 1); },
                   value<tql::property_object_t>(false, 1, kRef)},
        InsertCase{"NullObject", [](property_map& m) { tql::insertNullObjectProperty(m, 9, 1); },
                   value<tql::property_object_t>(true, 1, tql::object_ref_t{})},
        InsertCase{"ObjectSet",
                   [](property_map& m) { tql::insertObjectSetProperty(m, 9, {kRef}, 0); },
                   value<tql::property_object_set_t>(false, 0, tql::object_set_t{kRef})},
        InsertCase{"Real", [](property_map& m) { tql::insertRealProperty(m, 9, 2.5, 0); },
                   value<tql::property_real_t>(false, 0, 2.5)},
        InsertCase{"NullReal", [](property_map& m) { tql::addNullRealProperty(m, 9, 8); },
                   value<tql::property_real_t>(true, 8, 0.0)},
        InsertCase{"Index", [](property_map& m) { tql::insertIndexProperty(m, 9, 7u, 0); },
                   value<tql::property_index_t>(false, 0, 7u)},
        InsertCase{"Int",
                   [](property_map& m) { tql::insertIndexProperty<tql::property_int_t>(m, 9, -7); },
                   value<tql::property_int_t>(false, 0, -7)},
        InsertCase{"Uint",
                   [](property_map& m) { tql::insertIndexProperty<tql::property_uint_t>(m, 9, 7); },
                   value<tql::property_uint_t>(false, 0, 7u)},
        InsertCase{"Date", [](property_map& m) { tql::insertDateProperty(m, 9, 1700000000, 0); },
                   value<tql::property_date_t>(false, 0, int64_t{1700000000})},
        InsertCase{"Boolean", [](property_map& m) { tql::insertBooleanProperty(m, 9, true, 0); },
                   value<tql::property_boolean_t>(false, 0, true)},
        InsertCase{"EnumValue",
                   [](property_map& m) { tql::insertEnumValueProperty(m, 9, 3, 0x10005, 0); },
                   value<tql::property_enum_t>(false, 0, 3u, 0x10005u)},
        InsertCase{"NullEnum", [](property_map& m) { tql::insertEnumProperty(m, 9, 0x10005, 0); },
                   value<tql::property_enum_t>(true, 0, 0u, 0x10005u)},
        InsertCase{"Blob", [](property_map& m) { tql::insertBlobProperty(m, 9, {1, 2, 3}, 0); },
                   value<tql::property_blob_t>(false, 0, tql::blob_t{1, 2, 3})},
        InsertCase{"NullAction", [](property_map& m) { tql::insertNullActionProperty(m, 9, 2); },
                   value<tql::property_action_t>(true, 2, 0)},
        InsertCase{
            "NullDate",
            [](property_map& m) { tql::insertNullActionProperty<tql::property_date_t>(m, 9); },
            value<tql::property_date_t>(true, 0, int64_t{0})},
        InsertCase{
            "NullUint",
            [](property_map& m) { tql::insertNullActionProperty<tql::property_uint_t>(m, 9); },
            value<tql::property_uint_t>(true, 0, 0u)}),
    [](const ::testing::TestParamInfo<InsertCase>& info) { return info.param.label; });

// The third insert is of another kind, which makes no difference: an id that is taken keeps its
// value and its type.
TEST(PropertyMap, ASecondInsertUnderOneIdKeepsTheFirstValue) {
    property_map map;
    tql::addStringProperty(map, 52, "first");
    tql::addStringProperty(map, 52, "second");
    tql::insertRealProperty(map, 52, 1.0);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(text(map, 52), "first");
}

TEST(PropertyMap, MergeReplacesEqualIdsKeepsTheRestAndEmptiesTheSource) {
    property_map destination, source;
    tql::addStringProperty(destination, 52, "old");
    tql::addStringProperty(destination, 54, "kept");
    tql::addStringProperty(source, 1, "added");
    tql::addStringProperty(source, 52, "new");
    // Noted before the merge empties the source. Finding the same address in the destination
    // afterwards shows that the value was handed over and not copied.
    const tql::property_t* moved = source.at(52).get();
    // {52 old, 54 kept} merged with {1 added, 52 new} gives {1 added, 52 new, 54 kept}.
    tql::merge(destination, source);
    EXPECT_TRUE(source.empty());
    ASSERT_EQ(destination.size(), 3u);
    EXPECT_EQ(text(destination, 1), "added");
    EXPECT_EQ(destination.at(52).get(), moved);
    EXPECT_EQ(text(destination, 54), "kept");
}

using Half = tqlengine::ChildClassFilter::Half;

std::unique_ptr<tql::select_node_t> step(uint32_t class_, int32_t flags) {
    return tql::select_node_t::create(class_, flags);
}

struct FilterCase {
    std::string label;
    std::function<std::unique_ptr<tql::select_node_t>()> build;
    // True if this half accepts whatever class is asked; the set beside it is then left empty and
    // does not count.
    bool ordinaryAny;
    std::set<uint32_t> ordinary;
    bool templatesAny;
    std::set<uint32_t> templates;
};

class ChildClassFilterCase : public ::testing::TestWithParam<FilterCase> {};

// Checks both halves for each step, so a class that lands in the wrong half fails twice: missing
// in one and unexpected in the other.
TEST_P(ChildClassFilterCase, HoldsWhatTheStepCanReach) {
    const FilterCase& c = GetParam();
    tqlengine::ChildClassFilter filter;
    filter.add(*c.build());
    for (Half half : {Half::ordinary, Half::templates}) {
        bool any = half == Half::ordinary ? c.ordinaryAny : c.templatesAny;
        const std::set<uint32_t>& classes = half == Half::ordinary ? c.ordinary : c.templates;
        // A half that accepts any class is not empty, even though no single class is listed for
        // it.
        EXPECT_EQ(filter.isEmpty(half), !any && classes.empty());
        // Asks for the whole range and not just the listed classes, so a class let in by mistake
        // shows up too: for {4}, 4 must be found and the other 95 numbers must not.
        for (uint32_t n = 0; n <= 95; ++n)
            EXPECT_EQ(filter.contains(half, n), any || classes.count(n) == 1)
                << "half " << int(half) << " class " << n;
    }
}

// Flag 8 sends a class to the template half, flag 1 makes the step recursive, and class 13 stands
// for any class.
INSTANTIATE_TEST_SUITE_P(
    Steps, ChildClassFilterCase,
    ::testing::Values(FilterCase{"PlainStep", [] { return step(4, 0); }, false, {4}, false, {}},
                      FilterCase{"TemplateStep", [] { return step(4, 8); }, false, {}, false, {4}},
                      FilterCase{"AnyClass", [] { return step(13, 0); }, true, {}, false, {}},
                      FilterCase{"NextOfAPlainStepIsNotAdded",
                                 [] {
                                     // The next step applies one level further down, to the
                                     // children of what this step matches, so 4 is not wanted
                                     // among the children at this level.
                                     auto s = step(3, 0);
                                     s->addNext(step(4, 0));
                                     return s;
                                 },
                                 false,
                                 {3},
                                 false,
                                 {}},
                      FilterCase{"RecursiveAnyWithATemplateNext",
                                 [] {
                                     // A recursive step may give way to its next step at the same
                                     // level, so the next class is added as well, by its own
                                     // flags: 4 goes to the templates while 13 opens the ordinary
                                     // half.
                                     auto s = step(13, 1);
                                     s->addNext(step(4, 8));
                                     return s;
                                 },
                                 true,
                                 {},
                                 false,
                                 {4}},
                      FilterCase{"RecursiveAddsNextAndCondNextDeep",
                                 [] {
                                     // Adds 3, then 22 from the next step, 1 because that step is
                                     // recursive too, and 60 from cond_next. With a plain inner
                                     // step the 1 would be left out.
                                     auto s = step(3, 1);
                                     auto inner = step(22, 1);
                                     // Has to come before the move below, which leaves inner null.
                                     inner->addNext(step(1, 0));
                                     s->addNext(std::move(inner));
                                     s->cond_next.emplace_back(step(60, 0));
                                     return s;
                                 },
                                 false,
                                 {1, 3, 22, 60},
                                 false,
                                 {}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.label; });

TEST(ChildClassFilter, AFreshFilterIsEmptyAndAnyStaysAfterALaterClass) {
    tqlengine::ChildClassFilter filter;
    EXPECT_TRUE(filter.isEmpty(Half::ordinary));
    EXPECT_TRUE(filter.isEmpty(Half::templates));
    filter.add(*step(13, 0));
    // Adding a single class after any class must not narrow the half: 17 was never named and is
    // still accepted.
    filter.add(*step(4, 0));
    EXPECT_TRUE(filter.contains(Half::ordinary, 17));
}

// Which value presentValue finds: only a non-null one of the asked kind.
TEST(PresentValue, FindsOnlyANonNullValueOfTheKind) {
    property_map map;
    tql::addStringProperty(map, 1, "abc");
    tql::addEmptyStringProperty(map, 2);
    tql::insertBooleanProperty(map, 3, true);
    map[4];  // an empty slot
    // The local name hides the helper function text() for the rest of this test.
    const auto* text = tql::presentValue<tql::property_string_t>(map, 1);
    // Ends the test on null, as the next line reads through the pointer.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->value, "abc");
    EXPECT_EQ(tql::presentValue<tql::property_string_t>(map, 2), nullptr) << "null";
    EXPECT_EQ(tql::presentValue<tql::property_string_t>(map, 3), nullptr) << "other kind";
    EXPECT_EQ(tql::presentValue<tql::property_string_t>(map, 4), nullptr) << "empty slot";
    EXPECT_EQ(tql::presentValue<tql::property_string_t>(map, 5), nullptr) << "missing";
    // Asking for the base type accepts a value of whatever kind and returns the very object in the
    // map, but a null value is still refused, as the next line shows.
    EXPECT_EQ(tql::presentValue<tql::property_t>(map, 3), map.at(3).get()) << "any kind";
    EXPECT_EQ(tql::presentValue<tql::property_t>(map, 2), nullptr) << "null of any kind";
}

}  // namespace
