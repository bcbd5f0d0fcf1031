/*
 * Checks fixed data and small helpers used by the web pages: class names against the common name
 * table, the joined text of a query, a validator that must leave its arguments alone, and the lamp
 * pictures chosen by state number and form. The tests share no state and can run in any order.
 * Most compare against literal text, so a deliberate change to a constant has to be repeated here.
 */
#include "cgi/web_constants.h"

#include <gtest/gtest.h>

#include <string>

#include "cgi/widgets/images.h"
#include "common/class_names.h"
#include "tql/value_codec.h"

namespace {

// The check runs one way: the names listed here have to be in classNameTable, while further
// entries of the table go unnoticed.
TEST(WebConstants, EveryClassThePagesNameIsKnown) {
    const char* const names[] = {"Domain",
                                 "Node",
                                 "User",
                                 "Report",
                                 "ReportIssue",
                                 "ReportResult",
                                 "ReportResultFolder",
                                 "ReportResultRow",
                                 "ReportResultGraph",
                                 "ReportResultLog",
                                 "ReportSendTo",
                                 "View",
                                 "NodeView",
                                 "ViewEntry",
                                 "AlertGroup",
                                 "AlertPath",
                                 "NodeInfoGroup",
                                 "CheckGroup",
                                 "Check",
                                 "ActionConnection",
                                 "MultiCheck",
                                 "Series",
                                 "CheckExpression",
                                 "MultiCheckExpression",
                                 "SumExpression",
                                 "NodeSummary",
                                 "StatusInfo",
                                 "ScoreInfo",
                                 "CheckSummary",
                                 "CheckAccumulation",
                                 "Enumeration",
                                 "QuickLink",
                                 "NodeAgentStatus",
                                 "LogCheckRule",
                                 "LogCheckRuleComment",
                                 "Plan",
                                 "DayPlanner",
                                 "WeekPlanner",
                                 "DatePlanner",
                                 "Event",
                                 "ExpectedEvent",
                                 "UnexpectedEvent",
                                 "NetworkScan",
                                 "NodeClass",
                                 "NodeClassNodeConfig",
                                 "NodeClassCheckGroupConfig",
                                 "NodeClassCheckConfig",
                                 "NodeClassCheckAccumulationConfig",
                                 "NodeClassMultiCheckConfig",
                                 "Tag",
                                 "MountPoint",
                                 "DomainExport",
                                 "GridStationConfig",
                                 "GridLinkConfig",
                                 "GridConfig",
                                 "GraphicalView",
                                 "GraphicalViewNode"};
    for (const char* name : names) {
        bool found = false;
        // Making a std::string lets == compare the text rather than two pointers. Carrying the old
        // found along keeps an early match through the remaining entries.
        for (const auto& entry : classNameTable) found = found || std::string(entry.name) == name;
        EXPECT_TRUE(found) << name;
    }
}

TEST(WebConstants, QueryPieces) {
    std::string own;
    // The pieces are joined with nothing between them, so the leading blank and the long runs of
    // blanks belong to the pieces themselves. Text may move from one piece to the next as long as
    // the joined query stays the same.
    for (const char* piece : cgi::kOwnRulesPieces) own += piece;
    EXPECT_EQ(own,
              " LogCheckRule{hasInherits = false} | LogCheckRuleComment{hasInherits = false} | "
              "Plan > .* > (Event{anyOverridden = true}                | Event{hasInherits = "
              "false}                | ExpectedEvent{anyOverridden = true})");
}

TEST(WebConstants, TheAcceptAllValidatorChangesNothing) {
    protocol::Property property;
    tql::encode(property, "name", 6u, std::string("web1"));
    std::list<protocol::Property> properties{property};
    // The empty string would reveal a validator that drops empty items, and the empty second list
    // one that adds something.
    std::list<std::string> first{"a", ""};
    std::list<std::string> second;
    cgi::acceptAllValidator()(properties, first, second);
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties.front().name, "name");
    // The extra parentheses keep the comma inside the braces from being taken as a separator of
    // macro arguments.
    EXPECT_EQ(first, (std::list<std::string>{"a", ""}));
    EXPECT_TRUE(second.empty());
}

TEST(WebConstants, YetUnknownAndUnknownShareTheirLamps) {
    for (int form = 0; form < cgi::images::kLampVariants; ++form) {
        const auto& yet = cgi::images::lamp(10, form);
        const auto& unknown = cgi::images::lamp(11, form);
        EXPECT_STREQ(yet.normal.file, unknown.normal.file);
        EXPECT_EQ(yet.normal.width, unknown.normal.width);
        EXPECT_EQ(yet.normal.height, unknown.normal.height);
        // Either both states have a pda picture for this form or neither has. A mismatch does not
        // end the test, but EXPECT_STREQ copes with a null pointer on one side.
        EXPECT_EQ(yet.pda.file == nullptr, unknown.pda.file == nullptr);
        if (yet.pda.file != nullptr) {
            EXPECT_STREQ(yet.pda.file, unknown.pda.file);
        }
    }
    // With the pictures shared, the name is what tells states 10 and 11 apart.
    EXPECT_EQ(cgi::images::lampStateName(10), "Yet unknown");
    EXPECT_EQ(cgi::images::lampStateName(11), "Unknown");
    // The form selects the size within a state: for state 13, form 2 is 24 wide and form 0 is 16.
    EXPECT_STREQ(cgi::images::lamp(13, 2).normal.file, "error_lamp.png");
    EXPECT_EQ(cgi::images::lamp(13, 2).normal.width, 24);
    EXPECT_STREQ(cgi::images::lamp(13, 2).pda.file, "pda_error_lamp.png");
    EXPECT_EQ(cgi::images::lamp(13, 0).normal.width, 16);
}

}  // namespace
