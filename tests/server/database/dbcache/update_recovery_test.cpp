// The late failures of an update: setting the inheritance source, and a
// commit that fails, after which every schema takes its change back in
// table order and the failure reaches the caller as it was or, with the
// update's mark set, as a fatal error.
#include "server/database/dbcache/update_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/database/dbcache/errors.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::ValueSlot;
using dbcache::ValueVector;

struct InheritsCase {
    const char* label;
    std::function<void()> step;
    std::string refusal;  // empty: the step passed
};

class SettingInherits : public ::testing::TestWithParam<InheritsCase> {};

TEST_P(SettingInherits, EndsTheUpdateWithCode10) {
    const InheritsCase& c = GetParam();
    std::string refused;
    try {
        dbcache::setInherits(c.step);
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 10);
        refused = e.text();
    }
    EXPECT_EQ(refused, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SettingInherits,
    ::testing::Values(
        InheritsCase{"cycle",
                     [] { throw errors::tql(10, "Inheritance cycle through property inherits"); },
                     "Cannot set inherits: Inheritance cycle through property inherits"},
        InheritsCase{"wrong class",
                     [] { throw errors::tql(9, "Type mismatch for property inherits"); },
                     "Cannot set inherits: Type mismatch for property inherits"},
        InheritsCase{"unreachable parent",
                     [] { throw dbcache::EInheritance("Inheritance parent 1.7 not found"); },
                     "Cannot set inherits: Inheritance parent 1.7 not found"},
        InheritsCase{"passes", [] {}, ""}),
    testnames::ByLabel());

// A text property that notes when it is asked to undo.
class NotingText : public TextProperty {
  public:
    NotingText(uint32_t id, std::vector<uint32_t>& order) : TextProperty(id, 0), order_(order) {}
    void undoUpdate(ValueSlot& slot, ValueSlot& saved) const override {
        order_.push_back(id());
        TextProperty::undoUpdate(slot, saved);
    }

  private:
    std::vector<uint32_t>& order_;
};

class CommitFailure : public ::testing::Test {
  protected:
    CommitFailure() {
        for (uint32_t id : {524u, 51u, 2300u}) {
            schemas.push_back(std::make_unique<NotingText>(id, order));
            entries.push_back({id, dbcache::kAllSubtypes, false, schemas.back().get()});
            values.push_back(slot("new " + std::to_string(id), 0));
            saved.push_back(slot("old " + std::to_string(id), dbcache::pflag::inherited));
        }
    }
    static ValueSlot slot(std::string text, uint32_t state) {
        ValueSlot s;
        s.value = std::make_unique<mdb::PropertyString>(0, std::move(text));
        s.state = state;
        return s;
    }
    std::string textOf(size_t i) const {
        return static_cast<const mdb::PropertyString&>(*values[i].value).value;
    }

    std::vector<uint32_t> order;
    std::vector<std::unique_ptr<NotingText>> schemas;
    std::vector<dbcache::PropertyEntry> entries;
    ValueVector values;
    ValueVector saved;
};

TEST_F(CommitFailure, UndoesInTableOrderAndPassesTheFailureOn) {
    EXPECT_THROW(dbcache::commitUpdates(entries, values, saved, false,
                                        [] { throw errors::tql(14, "write failed"); }),
                 errors::tql);
    EXPECT_EQ(order, (std::vector<uint32_t>{524, 51, 2300}));
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(textOf(i), "old " + std::to_string(entries[i].number));
        EXPECT_TRUE(values[i].inherited());
    }
}

TEST_F(CommitFailure, WithTheMarkSetTheFailureIsFatal) {
    try {
        dbcache::commitUpdates(entries, values, saved, true,
                               [] { throw errors::tql(14, "write failed"); });
        ADD_FAILURE() << "the failure was lost";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "TQL exception while commiting updates: write failed");
    }
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(CommitFailure, ACommitThatSucceedsKeepsTheNewValues) {
    bool committed = false;
    dbcache::commitUpdates(entries, values, saved, true, [&] { committed = true; });
    EXPECT_TRUE(committed);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(textOf(0), "new 524");
}

}  // namespace
}  // namespace dbtest
