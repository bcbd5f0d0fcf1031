// Copying configuration values onto derived objects, per value kind, with
// the translation dialog answered by the test: what is sent, what is left
// alone, what is deferred, and the replies of the wrong shape.
#include "server/nodeclass/translate.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

// References and sets of references go through the translation dialog, since the configuration's
// targets are not the node's. A plain value is compared and copied as it is.
constexpr uint32_t kRef = 4101;  // check
constexpr uint32_t kSet = 4102;  // terms
constexpr uint32_t kPlain = 510;

const id_t derived = ident(1, 5), parent = ident(4, 1), target = ident(1, 9);

// One inner list per reference asked. No lists, one empty list and a list of two ids are three
// different answers, and the tests below rely on the difference.
dbms::Return_NodeClass_Translate_Data reply(std::vector<queues::id_list> lists) {
    dbms::Return_NodeClass_Translate_Data r;
    r.ids = std::move(lists);
    return r;
}

class TranslateTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Property by property this sets up a rule of the copying: two kinds that need
        // translation, a plain value, an empty reference, the inherits link, and values that are
        // computed, not inheritable or null.
        config = Obj{
            classid::NodeClassCheckConfig,
            ident(70, 1),
            {ref(kRef, ident(70, 2)), idset(kSet, {ident(70, 3), ident(70, 4), ident(70, 5)}),
             uintValue(kPlain, 5), ref(prop::tagId, {}), str(prop::inherits, "x"),
             uintValue(511, 1, kComputed), uintValue(512, 1, kNoInheritance),
             uintValue(513, 1, kMayBeNull)},
            {}}.build();
        config->properties[513]->is_null = true;
    }
    // One translate_property_by_id of the derived value.
    void byId(const tql::property_ptr& current, const id_t& id = derived) {
        translate_property_by_id(engine, out, changed, deferred, *current, *config, id, {});
    }
    uint32_t flagsOf(std::size_t i) const { return static_cast<uint32_t>(out.at(i)->modifiers); }

    std::unique_ptr<tql::select_result_t> config;
    tql::property_vector out;
    bool changed = false;
    deferred_update_t deferred;
};

TEST_F(TranslateTest, AReferenceIsSentWhenItsTranslationDiffers) {
    db.onTranslate = [](const auto&) { return reply({{target}}); };
    // 70.2 translates to 1.9, which the object already holds, so nothing is sent. The comparison
    // is with the translation and not with the configuration's raw id.
    byId(ref(kRef, target, kInherited));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(changed);
    ASSERT_EQ(db.translations.size(), 1u);
    EXPECT_EQ(db.translations[0].id, derived);
    EXPECT_TRUE(db.translations[0].parent.empty());
    EXPECT_EQ(db.translations[0].inherits, ident(70, 1));
    EXPECT_EQ(db.translations[0].references, (queues::id_list{ident(70, 2)}));

    // 1.8 differs from the translation 1.9. What is sent is still 70.2, marked kInherited, and not
    // the translated id.
    byId(ref(kRef, ident(1, 8)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(changed);
    EXPECT_EQ(referenceOf(*out[0]), ident(70, 2)) << "the configuration's own value";
    EXPECT_EQ(flagsOf(0), kInherited);
    EXPECT_TRUE(deferred.properties.empty());
}

TEST_F(TranslateTest, AReferenceWithoutCounterpartIsAPlaceholderAndDeferred) {
    db.onTranslate = [](const auto&) { return reply({{}}); };
    // An empty list means the counterpart does not exist yet. A null goes out with kStoredAsSent
    // added to kInherited, and the property is noted in deferred so that it can be set later.
    byId(ref(kRef, {}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]->is_null);
    EXPECT_EQ(flagsOf(0), kInherited | kStoredAsSent);
    EXPECT_EQ(deferred.properties, (std::vector<deferred_property_t>{{kRef, false}}));
}

TEST_F(TranslateTest, NoListsLeavesTheReferenceAlone) {
    // No list at all differs from an empty list: the value stays as it is, with no placeholder and
    // nothing deferred, for a single reference and for a set.
    db.onTranslate = [](const auto&) { return reply({}); };
    byId(ref(kRef, ident(1, 8)));
    byId(idset(kSet, {ident(1, 8)}));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(changed);
    EXPECT_TRUE(deferred.properties.empty());
}

TEST_F(TranslateTest, NullReferencesAreCopiedWithoutAsking) {
    // With a null on the configuration's side there is nothing to translate. Null against null
    // sends nothing, null against 1.9 sends a null, and the dialog is not used in either case.
    config->properties[kRef] = ref(kRef, {});
    byId(ref(kRef, {}));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(changed);
    byId(ref(kRef, target));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]->is_null);
    EXPECT_EQ(flagsOf(0), kInherited);
    EXPECT_TRUE(db.translations.empty());
}

TEST_F(TranslateTest, RepliesOfTheWrongShapeRaiseCodeNine) {
    // Two lists for one reference, one list with two ids, and one list for a set of three
    // references. Each must raise before anything reaches out, which the last line checks for all
    // of them together.
    const struct {
        std::vector<queues::id_list> lists;
        bool set;
        std::string text;
    } cases[] = {
        {{{target}, {target}},
         false,
         "Wrong reply from DBMS_NodeClass_Translate: id:1.5, parent_id:, inherits:70.1, ref:70.2"},
        {{{target, ident(1, 8)}}, false, "Got unexpected reply from DBMS_NodeClass_Translate"},
        {{{target}},
         true,
         "Wrong reply from DBMS_NodeClass_Translate (set): id:1.5, parent_id:, inherits:70.1"},
    };
    for (const auto& c : cases) {
        db.onTranslate = [&](const auto&) { return reply(c.lists); };
        try {
            byId(c.set ? idset(kSet, {}) : ref(kRef, {}));
            ADD_FAILURE() << c.text;
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), kBadContent);
            EXPECT_EQ(e.message(), c.text);
        }
    }
    EXPECT_TRUE(out.empty());
}

TEST_F(TranslateTest, ASetComparesByItsElements) {
    // Maps 70.n to 1.n, so the configured set {70.3, 70.4, 70.5} becomes {1.3, 1.4, 1.5}.
    db.onTranslate = [](const auto& r) {
        std::vector<queues::id_list> lists;
        for (const id_t& ref : r.references)
            lists.push_back(queues::id_list{ident(1, lastOf(ref))});
        return reply(lists);
    };
    byId(idset(kSet, {ident(1, 5), ident(1, 4), ident(1, 3)}));
    EXPECT_TRUE(out.empty()) << "same elements, other insertion order";
    EXPECT_EQ(db.translations.at(0).references,
              (queues::id_list{ident(70, 3), ident(70, 4), ident(70, 5)}));
    // 1.3 is lacking, so the whole set of three is sent and not just the missing element.
    byId(idset(kSet, {ident(1, 5), ident(1, 4)}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(idSetOf(*out[0]).size(), 3u);
    EXPECT_EQ(flagsOf(0), kInherited);
}

TEST_F(TranslateTest, ASetWithOneMissingCounterpartIsAnEmptyPlaceholder) {
    // The second of three references has no counterpart. The two that were found are not sent as a
    // partial set: the placeholder is an empty set, not a null as for a single reference, and the
    // whole property is deferred.
    db.onTranslate = [](const auto&) { return reply({{ident(1, 3)}, {}, {ident(1, 5)}}); };
    byId(idset(kSet, {}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0]->is_null);
    EXPECT_TRUE(idSetOf(*out[0]).empty());
    EXPECT_EQ(flagsOf(0), kInherited | kStoredAsSent);
    EXPECT_EQ(deferred.properties, (std::vector<deferred_property_t>{{kSet, false}}));
}

TEST_F(TranslateTest, PlainValuesAndWhatIsLeftAlone) {
    // Nothing may come of these four: an equal value, the inherits link, a computed property, and
    // a value the object holds as kConst although it differs (9 against 5).
    byId(uintValue(kPlain, 5, kInherited));
    byId(str(prop::inherits, "y"));
    byId(uintValue(511, 9, kComputed));
    byId(uintValue(kPlain, 9, kConst));
    // A null configuration value where the object inherits one that may not be null.
    config->properties[kPlain]->is_null = true;
    byId(uintValue(kPlain, 9, kInherited));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(changed);
    // The same null is taken over once the object's value may be null; this is out[0]. The string
    // on the next line is out[1]: a value of another kind is replaced.
    byId(uintValue(kPlain, 9, kInherited | kMayBeNull));
    byId(str(kPlain, "another kind"));
    config->properties[kPlain]->is_null = false;
    // 6 against the configured 5, which is not null again: out[2] carries the 5.
    byId(uintValue(kPlain, 6));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0]->is_null);
    EXPECT_EQ(out[2]->toString(), "5");
    EXPECT_EQ(flagsOf(2), kInherited);
    EXPECT_TRUE(db.translations.empty());
}

TEST_F(TranslateTest, APropertyTheConfigurationLacksEndsThatObject) {
    try {
        // The configuration has no property 600. That raises instead of being skipped, so a caller
        // can give up this one object.
        byId(uintValue(600, 1));
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), kBadContent);
    }
}

TEST_F(TranslateTest, ForANewObjectBelowItsParent) {
    db.onTranslate = [](const auto&) { return reply({{target}}); };
    // A new object has no current value to compare with, so the call takes property ids and an
    // inheritable value is sent in any case. The u suffixes keep the elements one type, without
    // which the braced list cannot be deduced.
    for (uint32_t id : {kRef, kPlain, prop::inherits, 511u, 512u}) {
        translate_property_for_parent(engine, out, deferred, id, *config, parent);
    }
    ASSERT_EQ(out.size(), 2u) << "inherits, computed and non-inheritable ones stay behind";
    EXPECT_EQ(out[0]->name, kRef);
    EXPECT_EQ(out[1]->name, kPlain);
    // The reference alone opens a dialog, and it names the parent because the new object has no id
    // yet.
    ASSERT_EQ(db.translations.size(), 1u);
    EXPECT_TRUE(db.translations[0].id.empty());
    EXPECT_EQ(db.translations[0].parent, parent);
}

TEST_F(TranslateTest, NeitherIdNorParentIsOurOwnFault) {
    // byId passes an empty parent, so an empty id leaves both empty. This ends the process instead
    // of raising, hence a death test.
    EXPECT_DEATH(byId(uintValue(kPlain, 1), id_t{}), "You must give EITHER id or parent_id");
}

}  // namespace
}  // namespace nodeclass::test
