// The description line of a notification, from the trees as the database
// answers them.
#include "server/alert/description.h"

#include <gtest/gtest.h>

#include "common/logging.h"
#include "tests/server/alert/compose_fixture.h"

namespace {

using namespace alerttest;

struct Lines : logging::ParentLog {
    Lines() { logging::setParentLog(this); }
    ~Lines() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

class Description : public ::testing::Test {
  protected:
    Description() {
        w.recipient = recipientTree({{kCustomers, "Customers"}});
        text(*const_cast<tql::select_result_t*>(alert::findById(kPath, *w.recipient)),
             cp::longLabel, "Anna by mail");
    }
    alert::NotificationEntry entry(int32_t kind, const tql::id_t& object) {
        alert::NotificationEntry e;
        e.kind = kind;
        e.path = kPath;
        e.object = object;
        e.node = kNode;
        return e;
    }
    ComposeWorld w;
    Lines lines;
};

TEST_F(Description, NamesThePathAndWhatHappened) {
    TargetShape shape;
    tql::select_result_t* target = nullptr;
    struct Case {
        Tree tree;
        int32_t kind;
        tql::id_t object;
        std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({checkTree(shape, target), 0, kCheck,
                     "Alerting Anna by mail because of Disk usage at web01 front server in "
                     "Customers.Site1"});
    cases.push_back({nodeTree(shape, target), 0, kNode,
                     "Alerting Anna by mail because of checkin for web01 front server in "
                     "Customers.Site1"});
    cases.push_back({exportTree(shape, target), 0, kExport,
                     "Alerting Anna by mail because of satellite 0a:00:01:ff mounting "
                     "Customers.Site1"});
    cases.push_back({nullptr, 1, kCheck, "Testing Anna by mail"});
    cases.push_back({nullptr, 2, kCheck, "Sending downtime warning to Anna by mail"});
    cases.push_back({nullptr, 3, kCheck, "Sending forecast warning to Anna by mail"});
    cases.push_back({nullptr, 4, kCheck, "Sending message to Anna by mail"});
    for (Case& c : cases) {
        w.target = std::move(c.tree);
        EXPECT_EQ(alert::describeNotification(entry(c.kind, c.object), w.link), c.line);
    }
    EXPECT_TRUE(lines.texts.empty());
}

TEST_F(Description, WhatCannotBeFetchedLeavesItEmpty) {
    // The alerted object is gone.
    EXPECT_EQ(alert::describeNotification(entry(0, kCheck), w.link), "");
    // The path's user was deleted after the job was made.
    w.recipient = nullptr;
    EXPECT_EQ(alert::describeNotification(entry(1, kCheck), w.link), "");
    EXPECT_EQ(lines.texts, (std::vector<std::string>{
                               "Error generating custom alert: Could not find object to alert for",
                               "Error generating custom alert: User or alert path not found"}));
}

TEST_F(Description, AnObjectOfAnotherClassIsFatal) {
    TargetShape shape;
    tql::select_result_t* at = nullptr;
    w.target = domainChain(shape, at);
    try {
        alert::describeNotification(entry(0, kSite), w.link);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Cannot generate incident log for object with class Domain");
    }
}

}  // namespace
