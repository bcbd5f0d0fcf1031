/*
 * Throws each listed error class and records which of four group classes catches it: I/O,
 * consistency, need-repair and internal. Each table row pairs a function that throws with the four
 * expected answers, so the test body needs no knowledge of the concrete class. A new class is
 * covered by adding a row.
 */
#include "server/tsdb/store/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The flags are independent, since groups can nest: an error that needs repair is also a
// consistency error, so its row sets both.
struct ErrorCase {
    const char* label;
    std::function<void()> raise;
    bool io, consistency, needRepair, internal;
};

// Hides the class behind a common function type while the throw keeps E as its exact type, which
// the catch clauses depend on.
template <class E>
std::function<void()> raising() {
    return [] { throw E("the text"); };
}

class ErrorTree : public testing::TestWithParam<ErrorCase> {};

// Which group catches what: a caller can treat all I/O failures, all damage
// or all internal states alike, and nothing else falls into a group.
TEST_P(ErrorTree, GroupsCatchTheirMembersOnly) {
    const ErrorCase& c = GetParam();
    // The group travels as the type of an empty tag object. Its handler must stand before
    // error_generic, because handlers are tried in order and the base would take group members
    // first.
    auto caught = [&](auto probe) {
        using Group = typename decltype(probe)::type;
        try {
            c.raise();
        } catch (const Group&) {
            return true;
        } catch (const tsdb::error_generic&) {
        }
        return false;
    };
    // Each call throws anew, so one group's answer can't affect the next.
    auto io = caught(std::type_identity<tsdb::error_io>{});
    auto consistency = caught(std::type_identity<tsdb::error_consistency>{});
    auto needRepair = caught(std::type_identity<tsdb::error_need_repair>{});
    auto internal = caught(std::type_identity<tsdb::error_internal>{});
    EXPECT_EQ(io, c.io);
    EXPECT_EQ(consistency, c.consistency);
    EXPECT_EQ(needRepair, c.needRepair);
    EXPECT_EQ(internal, c.internal);
    try {
        c.raise();
    } catch (const error::Exception& e) {
        // Both accessors give the text unchanged, with no class name or prefix added.
        EXPECT_EQ(e.toString(), "the text");
        EXPECT_EQ(e.message(), "the text");
    }
}

// dbnospace, dbspacewrap and empty belong to none of the four groups, so a caller must catch them
// by name or through a base.
INSTANTIATE_TEST_SUITE_P(
    Classes, ErrorTree,
    testing::Values(
        ErrorCase{"internal", raising<tsdb::error_internal>(), false, false, false, true},
        ErrorCase{"range", raising<tsdb::error_range>(), false, false, false, true},
        ErrorCase{"dbtype", raising<tsdb::error_dbtype>(), false, false, false, true},
        ErrorCase{"dcalloc", raising<tsdb::error_dcalloc>(), false, false, false, true},
        ErrorCase{"unref_used", raising<tsdb::error_unref_used>(), false, false, false, true},
        ErrorCase{"consistency", raising<tsdb::error_consistency>(), false, true, false, false},
        ErrorCase{"fubar", raising<tsdb::error_fubar>(), false, true, false, false},
        ErrorCase{"need_repair", raising<tsdb::error_need_repair>(), false, true, true, false},
        ErrorCase{"red_pointer", raising<tsdb::error_red_pointer>(), false, true, true, false},
        ErrorCase{"red_magic", raising<tsdb::error_red_magic>(), false, true, true, false},
        ErrorCase{"dbnospace", raising<tsdb::error_dbnospace>(), false, false, false, false},
        ErrorCase{"io", raising<tsdb::error_io>(), true, false, false, false},
        ErrorCase{"read", raising<tsdb::error_read>(), true, false, false, false},
        ErrorCase{"open", raising<tsdb::error_open>(), true, false, false, false},
        ErrorCase{"toobig", raising<tsdb::error_toobig>(), true, false, false, false},
        ErrorCase{"seek", raising<tsdb::error_seek>(), true, false, false, false},
        ErrorCase{"dbspacewrap", raising<tsdb::error_dbspacewrap>(), false, false, false, false},
        ErrorCase{"empty", raising<tsdb::error_empty>(), false, false, false, false}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

}  // namespace
