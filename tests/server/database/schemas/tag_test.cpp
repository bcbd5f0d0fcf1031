// Tags below check groups, tagging rules below checks and the one tag match
// below a group: their names, computed values, templates and keys.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/tqlengine/child_class_filter.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// These numbers are property ids. The tests use them as keys when they look up an encoded map, and
// some of them also to build the values handed to create.
constexpr uint32_t kComment = 524;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kFinal = 3553;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kTagId = 3557;
constexpr uint32_t kRule = 3558;
constexpr uint32_t kState = 808;
constexpr uint32_t kTreeLabelPattern = 61;
constexpr uint32_t kSiblingNamePattern = 69;

// The templates of a class that the children listing of parent offers.
tqlengine::TqlObjectHandlerList templatesBelow(NodeId parent, uint32_t tqlClass) {
    tql::select_node_t step;
    step.class_ = tqlClass;
    // The step carries the template flag and the class, as the children listing takes both from
    // it. The handler is asked directly, so no query text is parsed on the way.
    step.flags = tqlengine::ChildClassFilter::kTemplateStep;
    tqlengine::TqlObjectHandlerList all;
    handlerOf(parent)->tqlChildrenHandlres(all, step);
    tqlengine::TqlObjectHandlerList templates;
    // The listing is filtered once more, by handler flag and by class number, so a stored child of
    // the class cannot be counted as a template. An empty result is a valid answer, which the
    // tests on array groups rely on.
    for (const tqlengine::TqlObjectHandlerRef& h : all)
        if (h->tqlFlags() == tqlengine::kTemplateObject && h->classNumber() == tqlClass)
            templates.push_back(h);
    return templates;
}

// Encodes a handler the caller already holds, which is how templatesBelow hands templates back.
// The step names nothing but the wanted properties and leaves its flags at their default, so an
// empty set shows what a template yields unasked.
tql::property_map encodeHandler(tqlengine::TqlObjectHandler& h, std::set<uint32_t> wanted) {
    tql::select_node_t step;
    step.wanted_properties = std::move(wanted);
    tql::property_map map;
    h.tqlEncode(step, map);
    return map;
}

TEST(Tag, IsNamedByItsNameAndCarriesFixedMarks) {
    CheckParents p = openCheckParents();
    NodeId tag = create(p.group, classid::Tag, values({text(kName, "disk"), text(kComment, "c")}));
    tql::property_map all = encodeAll(tag);
    // Four ids must all give the tag's name. The flags are compared for equality, so a further bit
    // beside computed fails the test, and the streamed id tells which pass of the loop failed.
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel, kTag}) {
        EXPECT_EQ(shown(all, id), "disk") << id;
        EXPECT_EQ(flagsOf(all, id), dbcache::pflag::computed) << id;
    }
    EXPECT_EQ(shown(all, kForAll), "false");
    EXPECT_EQ(shown(all, kTagId), "(null)");
    EXPECT_EQ(shown(all, kFinal), "false");
    EXPECT_EQ(flagsOf(all, kFinal), dbcache::pflag::computed | dbcache::pflag::const_);
    EXPECT_EQ(shown(all, kHasInherits), "false");

    // With one id named, the others stay out of the map even though they would hold the same text,
    // so a computed value has to be asked for by its own id.
    tql::property_map one = encode(tag, {kTreeLabel});
    EXPECT_EQ(shown(one, kTreeLabel), "disk");
    EXPECT_EQ(shown(one, kSiblingName), "absent");
    EXPECT_EQ(shown(one, kTag), "absent");

    // The comment is left out here, yet the answer is the duplicate key, and the braces hold the
    // id of the tag that already has the name.
    EXPECT_EQ(refusalOfCreate(p.group, classid::Tag, values({text(kName, "disk")})),
              "4 EXISTS{" + idText(tag) + "} Duplicate value given for primary key");
    // The name has to differ from "disk", or the create would be refused as above before
    // inheritance could be looked at.
    NodeId inheriting =
        create(p.group, classid::Tag, values({text(kName, "disk2"), object(kInherits, tag)}));
    EXPECT_EQ(shown(encode(inheriting, {kHasInherits}), kHasInherits), "true");
}

TEST(Tag, MadeWithoutCommentReadsItEmptyWithTheWarning) {
    CheckParents p = openCheckParents();
    NodeId tag = create(p.group, classid::Tag, values({text(kName, "bare")}));
    // The capture starts after the create, so the count of one below covers the read alone.
    dbtest::LogCapture log;
    EXPECT_EQ(shown(encode(tag, {kComment}), kComment), "");
    // An assertion that ends the test is needed here, because the next statement indexes the first
    // line.
    ASSERT_EQ(log.lines.size(), 1u);
    // Calling rfind with position 0 tests for a prefix: it returns 0 when the line starts with the
    // text. The rest of the line is left unchecked.
    EXPECT_EQ(
        log.lines[0].first.rfind("Warning: Unable to load non-null property comment from ", 0), 0u)
        << log.lines[0].first;
}

// One group is taken through the three states of its array switch in turn, null, false and true,
// and a template appears in the last one. The node class group config offers its template without
// any update.
TEST(Tag, TemplateOnlyBelowArrayGroupsAndNodeClassGroupConfigs) {
    CheckParents p = openCheckParents();
    EXPECT_TRUE(templatesBelow(p.group, classid::Tag).empty()) << "isArray null";
    update(p.group, values({flag(kIsArray, false)}));
    EXPECT_TRUE(templatesBelow(p.group, classid::Tag).empty()) << "isArray false";
    update(p.group, values({flag(kIsArray, true)}));
    tqlengine::TqlObjectHandlerList offered = templatesBelow(p.group, classid::Tag);
    ASSERT_EQ(offered.size(), 1u);
    ASSERT_EQ(templatesBelow(p.classGroup, classid::Tag).size(), 1u);

    // Unasked, the template gives an empty sibling name and the two "$name" patterns, but no tree
    // label. The labels come once they are named, as the second encode shows.
    tql::property_map none = encodeHandler(*offered[0], {});
    EXPECT_EQ(shown(none, kSiblingName), "");
    EXPECT_EQ(shown(none, kTreeLabelPattern), "$name");
    EXPECT_EQ(shown(none, kSiblingNamePattern), "$name");
    EXPECT_EQ(shown(none, kTreeLabel), "absent");
    tql::property_map labels = encodeHandler(*offered[0], {kTreeLabel, kLongLabel});
    EXPECT_EQ(shown(labels, kTreeLabel), "Add tag");
    EXPECT_EQ(shown(labels, kLongLabel), "Add tag");
}

TEST(EnumCheckTagRule, IsNamedByItsStateAndKeyedByStateAndTag) {
    CheckParents p = openCheckParents();
    NodeId tagA = create(p.group, classid::Tag, values({text(kName, "a"), text(kComment, "")}));
    NodeId tagB = create(p.group, classid::Tag, values({text(kName, "b"), text(kComment, "")}));
    // The two tags differ in name alone, so the rules below can vary the tag while the state stays
    // 2.
    NodeId rule = create(p.check, classid::EnumCheckTagRule,
                         values({integer(kState, 2), object(kTagId, tagA)}));
    tql::property_map all = encodeAll(rule);
    EXPECT_EQ(shown(all, kSiblingName), "2");
    EXPECT_EQ(shown(all, kTreeLabel), "Tagging rule");
    EXPECT_EQ(shown(all, kLongLabel), "Tagging rule");
    EXPECT_EQ(shown(all, kHasInherits), "false");

    // The key is the pair of state and tag: (2, tagA) is taken and refused, while (2, tagB) shares
    // the state and is accepted.
    EXPECT_EQ(refusalOfCreate(p.check, classid::EnumCheckTagRule,
                              values({integer(kState, 2), object(kTagId, tagA)})),
              "4 EXISTS{" + idText(rule) + "} Duplicate value given for primary key");
    EXPECT_EQ(refusalOfCreate(p.check, classid::EnumCheckTagRule,
                              values({integer(kState, 2), object(kTagId, tagB)})),
              "none");
    // No rule holds the pair (3, tagA), so this refusal is not a clash of keys: the state cannot
    // be changed after the create. Two characters are compared, the code and the space behind it,
    // which keeps a code such as 80 from passing.
    EXPECT_EQ(refusalOfUpdate(rule, values({integer(kState, 3)})).substr(0, 2), "8 ");

    tqlengine::TqlObjectHandlerList offered = templatesBelow(p.check, classid::EnumCheckTagRule);
    ASSERT_EQ(offered.size(), 1u);
    tql::property_map names = encodeHandler(*offered[0], {kSiblingName, kTreeLabel, kLongLabel});
    EXPECT_EQ(shown(names, kSiblingName), "template");
    EXPECT_EQ(shown(names, kTreeLabel), "Add tagging rule");
    EXPECT_EQ(shown(names, kLongLabel), "Add taggine rule");
}

TEST(TagRuleMatch, OneBelowAParent) {
    CheckParents p = openCheckParents();
    NodeId tag = create(p.group, classid::Tag, values({text(kName, "a"), text(kComment, "")}));
    NodeId rule = create(p.check, classid::EnumCheckTagRule,
                         values({integer(kState, 1), object(kTagId, tag)}));
    NodeId match =
        create(p.group, classid::TagRuleMatch, values({object(kRule, rule), object(kTagId, tag)}));
    // Rule and tag are swapped on purpose, so neither value equals that of the stored match. The
    // refusal therefore rests on the class and the parent, not on the values.
    EXPECT_EQ(refusalOfCreate(p.group, classid::TagRuleMatch,
                              values({object(kRule, tag), object(kTagId, rule)})),
              "4 EXISTS{" + idText(match) + "} One object of same class already exists");
    // An update that gives nothing passes, which shows that the refusal after it comes from the
    // new rule value and not from updating a match as such.
    EXPECT_EQ(refusalOfUpdate(match, values({})), "none");
    EXPECT_EQ(refusalOfUpdate(match, values({object(kRule, tag)})).substr(0, 2), "8 ");
}

}  // namespace
}  // namespace schematest
