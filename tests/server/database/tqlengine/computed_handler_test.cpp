/*
 * Checks what a handler inherits from TqlComputedObjectHandler: no identity or version, refusal of
 * writes and tsdb requests, and deletion with the last reference. Summary fills in the remaining
 * operations trivially and records its tag on destruction in a set the test owns, so a test can
 * tell that an object is gone without touching it. The lifetime tests drop references first by
 * hand, then through handler lists.
 */
#include "server/database/tqlengine/computed_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "tests/server/database/tqlengine/fake_handler.h"

namespace {

using tqlengine::TqlObjectHandlerList;
using tqlengine::TqlObjectHandlerRef;

// A summary-like computed object: its parent, origin and one property.
class Summary : public tqlengine::TqlComputedObjectHandler {
  public:
    // The set is borrowed and written to by the destructor, so it must outlive the object. The
    // tests therefore declare it first.
    Summary(std::set<int>* destroyed, int tag)
        : TqlComputedObjectHandler(classid::CheckSummary), destroyed_(destroyed), tag_(tag) {}
    ~Summary() override { destroyed_->insert(tag_); }
    TqlObjectHandlerRef tqlParentHandler() override { return nullptr; }
    tql::origin_t tqlOrigin() override { return {}; }
    void tqlEncode(const tql::select_node_t&, tql::property_map&) override {}

  private:
    std::set<int>* destroyed_;
    int tag_;
};

TEST(ComputedHandler, HasNoIdentityNoVersionAndTheComputedFlag) {
    std::set<int> destroyed;
    // This object stands on the stack, so its creation reference is never released here: the last
    // release would delete it.
    Summary s(&destroyed, 1);
    EXPECT_TRUE(s.id().empty());
    tql::version_t v = s.tqlVersion();
    EXPECT_EQ(v.first, 0);
    EXPECT_EQ(v.second, 0);
    EXPECT_EQ(s.tqlFlags(), tqlengine::kComputedObject);
    EXPECT_TRUE(s.tqlInternalId() == tqlengine::TqlInternalId::computed(classid::CheckSummary));
    TqlObjectHandlerList children;
    s.tqlChildrenHandlres(children, tql::select_node_t{});
    EXPECT_TRUE(children.empty());
    EXPECT_FALSE(s.subHandler(3, 0));
}

// One request and the refusal expected for it. The label becomes part of the test's name, so it
// must be unique and made of letters, digits or underscores.
struct Refusal {
    std::string label;
    std::function<void(tqlengine::TqlObjectHandler&)> request;
    int32_t code;
    std::string text;
};

class ComputedRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ComputedRefusal, RaisesItsCodeAndText) {
    const Refusal& c = GetParam();
    std::set<int> destroyed;
    Summary s(&destroyed, 1);
    try {
        c.request(s);
        // Reached only when the request returns normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no refusal";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.text);
    }
}

// Writes are refused with code 13, tsdb requests with code 7. The latter text names the class,
// here CheckSummary because Summary is constructed with that class number.
INSTANTIATE_TEST_SUITE_P(
    Requests, ComputedRefusal,
    ::testing::Values(
        Refusal{"Create",
                [](tqlengine::TqlObjectHandler& h) {
                    h.tqlCreate({1, 2}, 4, {}, {}, 0);
                },
                13, "Cannot create children of computed objects"},
        Refusal{"Update", [](tqlengine::TqlObjectHandler& h) { h.tqlUpdate({}, {}, {}, 0); }, 13,
                "Cannot update computed objects"},
        Refusal{"Delete", [](tqlengine::TqlObjectHandler& h) { h.tqlDelete({}, {}, 0); }, 13,
                "Cannot delete computed objects"},
        Refusal{"TsdbProperty", [](tqlengine::TqlObjectHandler& h) { h.tsdbProperty(2600); }, 7,
                "Request of tsdb property from CheckSummary"},
        Refusal{"TsdbDataType", [](tqlengine::TqlObjectHandler& h) { h.tsdbGetDataType(2600); }, 7,
                "Request of tsdb property from CheckSummary"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.label; });

TEST(ComputedHandler, TheLastReleaseDeletesIt) {
    std::set<int> destroyed;
    // A new handler starts with one reference. takeReference makes it two, the first release
    // leaves one, and the second deletes the object, after which s must not be used.
    auto* s = new Summary(&destroyed, 1);
    s->takeReference();
    s->tqlRelease();
    EXPECT_TRUE(destroyed.empty());
    s->tqlRelease();
    EXPECT_EQ(destroyed, std::set<int>{1});
}

// A parent that makes a computed child per request.
class Maker : public tqltest::FakeHandler {
  public:
    explicit Maker(std::set<int>* destroyed)
        : tqltest::FakeHandler(classid::Node, 0), destroyed_(destroyed) {}
    void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t&) override {
        // The list entry takes over the creation reference and adds none, so the list is the new
        // child's only holder. Tags count up from 1 per Maker.
        out.emplace_back(new Summary(destroyed_, ++made_));
    }

  private:
    std::set<int>* destroyed_;
    int made_ = 0;
};

TEST(ComputedHandler, AChildFromAListGoesWithTheList) {
    std::set<int> destroyed;
    Maker parent(&destroyed);
    {
        TqlObjectHandlerList first, second;
        parent.tqlChildrenHandlres(first, tql::select_node_t{});
        parent.tqlChildrenHandlres(second, tql::select_node_t{});
        EXPECT_NE(first[0].get(), second[0].get());
        // This copy is a second reference to child 1, so clearing the first list destroys nothing.
        // The end of the block drops kept and the second list, and with them children 1 and 2.
        TqlObjectHandlerRef kept = first[0];
        first.clear();
        EXPECT_TRUE(destroyed.empty());
    }
    EXPECT_EQ(destroyed, (std::set<int>{1, 2}));
}

}  // namespace
