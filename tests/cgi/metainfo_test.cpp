// The meta-information caches against a scripted server. The caches live
// as long as the process, so each test uses names of its own and reads
// what an earlier test may have left as a cache hit.
#include "cgi/metainfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// Queues the answer to the select with the serial: the root "" with the
// children.
void answerRoot(test::MemoryPeer& peer, int32_t serial, O&& root) {
    auto* answer = new protocol::SelectResp;
    answer->objects.emplace_back(root.take());
    peer.answer(serial, answer);
}

size_t selectsSent(test::MemoryPeer& peer) {
    size_t count = 0;
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (request != nullptr && dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
            ++count;
        }
    }
    return count;
}

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const error::Exception& e) {
        return e.message();
    }
    return "(no exception)";
}

O enumeration(uint32_t type) {
    O e("Enumeration");
    e.unsignedValue("type", type);
    return e;
}
O enumValue(uint32_t value, const std::string& text) {
    O v("EnumerationValue");
    v.unsignedValue("value", value).text("text", text);
    return v;
}

TEST(MetaInfo, EnumerationsLoadOnceAndReloadForUnknownTypes) {
    test::MemoryPeer peer;
    auto& session = *peer.session;
    answerRoot(peer, 0,
               std::move(O("")
                             .child(std::move(enumeration(65546)
                                                  .child(enumValue(0, "Never"))
                                                  .child(enumValue(3, "1 hour"))
                                                  .child(enumValue(0, "Not shown"))))
                             .child(std::move(O("ClassLayout").unsignedValue("type", 65547)))
                             .child(enumeration(65562))));
    const auto& periods = metainfo::enumNames(65546, session);
    EXPECT_EQ(selectsSent(peer), 1u);
    const std::map<uint32_t, std::string> expected{{0, "Never"}, {3, "1 hour"}};
    EXPECT_EQ(periods, expected);
    // An enumeration without values is known; a first-level child of
    // another class is no enumeration.
    EXPECT_TRUE(metainfo::enumNames(65562, session).empty());
    EXPECT_EQ(&metainfo::enumNames(65546, session), &periods);
    EXPECT_EQ(selectsSent(peer), 0u);

    // Unknown: every lookup loads again, and each load replaces the cache.
    answerRoot(peer, 1,
               std::move(O("").child(std::move(enumeration(65548).child(enumValue(1, "a"))))));
    answerRoot(peer, 2, std::move(O("").child(enumeration(65548))));
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(failure([&] { metainfo::enumNames(65547, session); }),
                  "No enum of type 65547 found in enum_names");
        EXPECT_EQ(selectsSent(peer), 1u);
    }
    answerRoot(peer, 3,
               std::move(O("").child(std::move(enumeration(65546).child(enumValue(5, "5 min"))))));
    const std::map<uint32_t, std::string> reloaded{{5, "5 min"}};
    EXPECT_EQ(metainfo::enumNames(65546, session), reloaded);
    EXPECT_EQ(selectsSent(peer), 1u);
}

O property(const std::string& name, int32_t order) {
    O p("PropertyLayout");
    p.text("name", name).text("label", name + " label");
    if (order >= 0) p.integer("order", order);
    return p;
}

O classLayout(const std::string& name) {
    O c("ClassLayout");
    c.text("name", name).text("label", name + " label").text("onDelete", "").text("onCreate", "c");
    return c;
}

TEST(MetaInfo, OneLoadStoresEveryClassLayout) {
    test::MemoryPeer peer;
    auto& session = *peer.session;
    O special("PropertySpecialValue");
    special.text("value", "0").text("text", "Never");
    O other("PropertySpecialValue");
    other.text("value", "-1").text("text", "Always");
    O interval = property("interval", 2);
    interval.text("unit", "s")
        .null("nullText", 6)
        .text("className", "Plan")
        .boolean("isPassword", true);
    interval.child(std::move(special)).child(std::move(other));
    O secondGroup("GroupLayout");
    secondGroup.text("label", "Advanced").integer("order", 2).integer("requiredExperience", 3);
    secondGroup.child(std::move(property("name", 1).text("description", "shadowed")));
    O firstGroup("GroupLayout");
    firstGroup.text("label", "General").integer("order", 1);
    firstGroup.child(std::move(interval)).child(property("name", 1));
    O templ2("TemplateLayout");
    templ2.text("siblingName", "second").text("onCreate", "b").integer("order", 9);
    O templ1("TemplateLayout");
    templ1.text("siblingName", "first").text("onCreate", "a").integer("order", 4);
    O alpha = classLayout("MetaAlpha");
    alpha.child(std::move(secondGroup))
        .child(std::move(templ2))
        .child(std::move(firstGroup))
        .child(std::move(templ1));
    O beta = classLayout("MetaBeta");
    beta.child(std::move(
        O("GroupLayout").text("label", "Plain").child(property("b", -1)).child(property("a", -1))));
    answerRoot(peer, 0, std::move(O("").child(std::move(alpha)).child(std::move(beta))));

    const metainfo::ClassLayout& a = metainfo::classLayouts("MetaAlpha", session);
    EXPECT_EQ(selectsSent(peer), 1u);
    const metainfo::ClassLayout& b = metainfo::classLayouts("MetaBeta", session);
    EXPECT_EQ(&metainfo::classLayouts("MetaAlpha", session), &a);
    EXPECT_EQ(selectsSent(peer), 0u);

    EXPECT_EQ(a.label, "MetaAlpha label");
    EXPECT_EQ(a.onCreate, "c");
    const std::list<std::pair<std::string, std::string>> templates{{"first", "a"}, {"second", "b"}};
    EXPECT_EQ(a.templates, templates);
    ASSERT_EQ(a.groups.size(), 2u);
    EXPECT_EQ(a.groups.front().label, "General");
    EXPECT_EQ(a.groups.front().requiredExperience, 0);
    EXPECT_EQ(a.groups.back().requiredExperience, 3);
    ASSERT_EQ(a.groups.front().properties.size(), 2u);
    const metainfo::PropertyLayout& first = a.groups.front().properties.front();
    EXPECT_EQ(first.name, "name");
    const metainfo::PropertyLayout& iv = a.groups.front().properties.back();
    EXPECT_EQ(iv.unit, "s");
    EXPECT_EQ(iv.nullText, "");
    EXPECT_EQ(iv.className, "Plan");
    EXPECT_TRUE(iv.isPassword);
    EXPECT_FALSE(iv.isMultiline);
    const std::list<std::pair<std::string, std::string>> specials{{"0", "Never"}, {"-1", "Always"}};
    EXPECT_EQ(iv.specialValues, specials);
    // The first group's layout of a name is the one kept.
    ASSERT_EQ(a.properties.count("name"), 1u);
    EXPECT_EQ(a.properties.at("name").description, "");
    EXPECT_EQ(a.properties.size(), 2u);

    // Without order the children stay as the server listed them.
    ASSERT_EQ(b.groups.size(), 1u);
    ASSERT_EQ(b.groups.front().properties.size(), 2u);
    EXPECT_EQ(b.groups.front().properties.front().name, "b");
    EXPECT_FALSE(b.groups.front().properties.front().isPassword);
    // Every layout of the load names the class that caused it.
    EXPECT_EQ(b.className, "MetaAlpha");
}

TEST(MetaInfo, LayoutFailures) {
    test::MemoryPeer peer;
    auto& session = *peer.session;
    answerRoot(peer, 0, O(""));
    answerRoot(peer, 1, O(""));
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(failure([&] { metainfo::classLayouts("MetaNone", session); }),
                  "Could not retreive layout information for class \"MetaNone\"");
        EXPECT_EQ(selectsSent(peer), 1u);
    }

    // A faulty layout: the ones before it stay cached, it and the later ones
    // are not stored.
    O faulty("ClassLayout");
    faulty.text("name", "MetaFaulty").text("onDelete", "").text("onCreate", "");
    answerRoot(peer, 2,
               std::move(O("")
                             .child(classLayout("MetaKept"))
                             .child(std::move(faulty))
                             .child(classLayout("MetaAfter"))));
    EXPECT_EQ(failure([&] { metainfo::classLayouts("MetaAfter", session); }),
              "Property \"label\" not found in ClassLayout");
    EXPECT_EQ(metainfo::classLayouts("MetaKept", session).label, "MetaKept label");
    EXPECT_EQ(selectsSent(peer), 1u);

    // An answer without any result: the server lacks its meta-information.
    peer.answer(3, new protocol::SelectResp);
    EXPECT_EQ(failure([&] { metainfo::classLayouts("MetaAfter", session); }), "No metainfo found");
}

}  // namespace
