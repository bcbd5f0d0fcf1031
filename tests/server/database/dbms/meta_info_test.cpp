// The meta information built in the test process: the published
// enumerations and their values, the MetaInfo and ClusterInfo singletons,
// and the agent check state texts.
#include "server/database/tqlengine/meta_info.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "server/database/dbcache/agent_check_states.h"
#include "server/database/dbms/meta_requests.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/tqlengine/layout.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/singleton_handler.h"
#include "server/database/tqlengine/subscriptions.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace {

using tqlengine::TqlObjectHandler;
using tqlengine::TqlObjectHandlerList;

// Each case builds the meta information afresh in SetUp and then reads it through the same handler
// interface that selects use. The state behind the handlers is global to the process, not held in
// the fixture, which is why the helpers are static.
class MetaInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        // A file of the case's own: the cases run as parallel processes, and
        // a shared name let one case remove the file another was reading.
        const std::string path = testsupport::scratchDirectory("meta") + "/meta.layout";
        std::FILE* f = std::fopen(path.c_str(), "w");
        // A fatal failure here leaves SetUp before the null stream is written to, and gtest then
        // skips the case's body.
        ASSERT_NE(f, nullptr) << path;
        // Two classes, so two layout entries follow the enumerations: 19 + 2 = 21 in the listing
        // case. Adding a class here changes those counts.
        std::fputs("class Node \"Node\" {}\nclass Domain \"Domain\" {}\n", f);
        std::fclose(f);
        dbms::buildMetaInformation(path, "Generator 1");
        // The file is gone before a case's body runs, so whatever the cases read must have been
        // taken from it during the build.
        std::remove(path.c_str());
    }

    static TqlObjectHandler& singleton(uint32_t c) { return *tqlengine::singleton_handlers(c); }

    // The class number filters what is listed. On singleton 16, 13 lists enumerations and layouts
    // alike, 12 the enumerations alone, 23 the layouts alone, and 4 nothing.
    static TqlObjectHandlerList children(TqlObjectHandler& h, uint32_t c) {
        TqlObjectHandlerList out;
        h.tqlChildrenHandlres(out, *tql::select_node_t::create(c, 0));
        return out;
    }

    // Encodes with 2 as the second argument and no property list, to get the full set; the
    // ClusterInfo case shows the contrast, naming one property with 0 and getting just that one.
    static tql::property_map all(TqlObjectHandler& h) {
        tql::property_map map;
        h.tqlEncode(*tql::select_node_t::create(h.classNumber(), 2), map);
        return map;
    }

    static std::string text(const tql::property_map& m, uint32_t id) {
        const auto it = m.find(id);
        // A marker instead of an empty string, so that a missing property cannot pass for one that
        // holds no text.
        if (it == m.end()) return "(absent)";
        std::string out;
        try {
            it->second->getString(out);
        } catch (const errors::tql&) {
            // getString throws for a property that is not a string; its printed form is used then,
            // so that numbers can be compared as text too.
            out = it->second->toString();
        }
        return out;
    }

    // value:text of each value of an enumeration.
    static std::vector<std::string> values(TqlObjectHandler& e) {
        // Keeps the handler's order, so comparing the result checks the order of the values as
        // well as their content. A value whose property 2000 is 0 and whose 1700 is "Yes" becomes
        // "0:Yes".
        std::vector<std::string> out;
        for (const auto& v : children(e, 18)) {
            const tql::property_map m = all(*v);
            out.push_back(text(m, 2000) + ":" + text(m, 1700));
        }
        return out;
    }

    // An unknown code throws from at(), which fails the case instead of dereferencing a missing
    // entry.
    static TqlObjectHandler& enumeration(uint32_t code) {
        return *tqlengine::enumerationRegistry().at(code);
    }
};

TEST_F(MetaInfo, PublishesTheNineteenEnumerationsThenTheLayouts) {
    TqlObjectHandlerList list = children(singleton(16), 13);
    ASSERT_EQ(list.size(), 21u);
    std::vector<std::string> names;
    uint32_t last = 0;
    for (size_t i = 0; i < 19; ++i) {
        // Must stay fatal and ahead of the static_cast below, which does no check of its own that
        // the handler is an enumeration.
        ASSERT_EQ(list[i]->classNumber(), 12u);
        const tql::property_map m = all(*list[i]);
        names.push_back(text(m, 51));
        const uint32_t code = static_cast<tqlengine::EnumerationHandler&>(*list[i]).typeCode();
        // Strictly greater: the codes have to ascend, which also rules out duplicates.
        EXPECT_GT(code, last);
        last = code;
        EXPECT_EQ(list[i]->tqlOrigin().type, 33);
        EXPECT_EQ(list[i]->tqlInternalId().kind, 1);
    }
    EXPECT_EQ(names.front(), "AlertMethod");
    EXPECT_EQ(names.back(), "HttpVerion");
    EXPECT_EQ(names[10], "AgnetCheckType");
    EXPECT_EQ(list[19]->classNumber(), 23u);
    EXPECT_EQ(list[20]->classNumber(), 23u);
    EXPECT_EQ(children(singleton(16), 23).size(), 2u);
    EXPECT_EQ(children(singleton(16), 12).size(), 19u);
    EXPECT_TRUE(children(singleton(16), 4).empty());
    EXPECT_EQ(singleton(16).tqlOrigin().type, 35);
    EXPECT_EQ(singleton(16).tqlFlags(), 0u);
}

TEST_F(MetaInfo, EnumerationValuesAsTheTableGivesThem) {
    // The number before the colon is not the position in the list: 0x10019 goes from 5 to 7, and
    // 0x1001E from 3 to 5.
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> cases = {
        {0x10001,
         {"0:HTML e-mail", "1:SMS via. e-mail gateway", "2:Num. Pager", "3:Direct SMS",
          "4:Plaintext e-mail", "5:Custom"}},
        {0x1001C, {"0:Yes", "1:No", "2:Default"}},
        {0x10019,
         {"0:1 year", "1:6 months", "2:3 months", "3:1 month", "4:1 week", "5:1 day", "7:1 hour"}},
        {0x1001E,
         {"1:System availability", "2:Incidents", "3:Response time", "5:Current configuration"}},
        {0x10020, {"0:1.0", "1:1.1"}},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(values(enumeration(code)), expected);
    const std::vector<std::string> status = values(enumeration(0x10005));
    ASSERT_EQ(status.size(), 14u);
    EXPECT_EQ(status.front(), "0:N/A");
    EXPECT_EQ(status.back(), "13:Alert");
    const std::vector<std::string> remcheck = values(enumeration(0x10004));
    ASSERT_EQ(remcheck.size(), 15u);
    // This enumeration starts at 1, so index 5 holds value 6 and index 13 holds value 14.
    EXPECT_EQ(remcheck.front(), "1:HTTP");
    EXPECT_EQ(remcheck[5], "6:Generic TCP");
    EXPECT_EQ(remcheck[13], "14:RPC");
    EXPECT_EQ(remcheck.back(), "15:Custom");
}

TEST_F(MetaInfo, EachRequestGetsItsOwnValueObjects) {
    TqlObjectHandlerList a = children(enumeration(0x10002), 18);
    TqlObjectHandlerList b = children(enumeration(0x10002), 18);
    ASSERT_EQ(a.size(), 3u);
    // Comparing addresses means something only because both lists are still alive; had the first
    // been freed, the second could have reused its memory. The internal ids must match all the
    // same.
    EXPECT_NE(a[0].get(), b[0].get());
    EXPECT_EQ(a[0]->tqlInternalId(), b[0]->tqlInternalId());
    EXPECT_TRUE(children(enumeration(0x10002), 23).empty());
}

TEST_F(MetaInfo, WritesAreRefused) {
    const std::vector<std::pair<uint32_t, std::string>> singletons = {{16, "MetaInfo"},
                                                                      {15, "ClusterInfo"}};
    for (const auto& [c, name] : singletons) {
        TqlObjectHandler& h = singleton(c);
        try {
            h.tqlUpdate({}, {}, {}, 0);
            // Reached only if the call returns without throwing. An exception of another type is
            // not caught here and fails the case as well.
            ADD_FAILURE();
        } catch (const errors::db_anomaly& e) {
            EXPECT_EQ(e.text(), "Cannot update " + name);
        }
        try {
            h.tqlCreate({}, 4, {}, {}, 0);
            ADD_FAILURE();
        } catch (const errors::db_anomaly& e) {
            EXPECT_EQ(e.text(), "Cannot create children of " + name);
        }
        try {
            h.tqlDelete({}, {}, 0);
            ADD_FAILURE();
        } catch (const errors::db_anomaly& e) {
            EXPECT_EQ(e.text(), "Cannot delete " + name);
        }
    }
    EXPECT_THROW(enumeration(0x10002).tqlUpdate({}, {}, {}, 0), errors::tql);
    // The death check runs the call in a child process, so this one survives. The pattern is a
    // regular expression matched against stderr, hence the escaped parentheses.
    EXPECT_DEATH(singleton(16).tqlParentHandler(), "tqlParentHandler\\(\\) invoked");
    EXPECT_DEATH(enumeration(0x10002).tqlParentHandler(), "tqlParentHandler\\(\\) invoked");
}

TEST_F(MetaInfo, ClusterInfoReportsItsThreeProperties) {
    const tql::property_map m = all(singleton(15));
    ASSERT_EQ(m.size(), 3u);
    // A null property is still present in the map and counts towards the three.
    EXPECT_TRUE(m.at(1901)->is_null);
    EXPECT_EQ(m.at(1901)->modifiers, 0x40000);
    EXPECT_EQ(text(m, 1902), "true");
    EXPECT_EQ(text(m, 1906), "Generator 1");
    EXPECT_EQ(singleton(15).tqlOrigin().type, 34);
    tql::property_map one;
    singleton(15).tqlEncode(*tql::select_node_t::createWithProperties(15, {1902}, 0), one);
    EXPECT_EQ(one.size(), 1u);
}

// The build installs the simple subscriptions' notices as the update
// watch's hooks: a watch that creates, updates or deletes an object tells
// a subscriber of every class and operation.
class MetaInfoHooks : public MetaInfo, public tqltest::TreeFixtureBase {
  protected:
    // The hooks are emptied before the build, so any notice a case sees must come through hooks
    // that the build itself installed.
    void SetUp() override {
        tqlengine::installWatchHooks({}, {}, {});
        MetaInfo::SetUp();
        // The sink sees every event sent; the cast keeps the subscription notices and drops the
        // rest.
        dbms::setMessageSink([this](const queues::event& e) {
            if (auto* n =
                    dynamic_cast<const queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>*>(&e))
                operations.push_back(n->payload.operation);
        });
        tqlengine::SimpleSubscription s;
        s.anyClass = true;
        s.operations = 0b111;
        s.includeOwnOperations = true;
        s.root = {1, 1};
        tqlengine::simple_subscriptions()[{5, 9}] = s;
    }
    // Subscriptions, hooks and sink are global and would outlive the fixture. The sink also
    // captures this, so it must be cleared before the fixture is destroyed.
    void TearDown() override {
        tqlengine::simple_subscriptions().clear();
        tqlengine::installWatchHooks({}, {}, {});
        dbms::setMessageSink({});
    }
    std::vector<int32_t> operations;
};

// A watcher made with true reports operation 0, one made with false 1, and the deletion 2. Each
// watcher's scope closes before the next step, which keeps the notices in that order.
TEST_F(MetaInfoHooks, CreationsUpdatesAndDeletionsAreNotified) {
    tqltest::TreeObject& object = tree.add(nullptr, 3);
    { tqlengine::TqlUpdateWatcher created(&object, true); }
    { tqlengine::TqlUpdateWatcher updated(&object, false); }
    tqlengine::deleteById(object.id(), {}, {1, 1}, 0);
    EXPECT_EQ(operations, (std::vector<int32_t>{0, 1, 2}));
}

TEST(AgentCheckStates, TableAndValidity) {
    // Fills the table, so it has to come before the lookups below.
    dbcache::initAgentCheckStateTexts();
    const auto& t = dbcache::agentCheckStateTexts();
    EXPECT_EQ(t.at(1), (std::vector<std::string>{"Not present", "Present"}));
    EXPECT_EQ(t.at(2), (std::vector<std::string>{"Array ok", "", "Running degraded", "Failed"}));
    EXPECT_EQ(t.at(5), (std::vector<std::string>{"Drive ok", "Prefailure", "Failure"}));
    EXPECT_EQ(t.at(13).size(), 13u);
    EXPECT_EQ(t.at(14).size(), 8u);
    EXPECT_EQ(t.at(15).back(), "Unknown");
    // Uses count, as at() would throw for a type without an entry.
    for (uint32_t absent : {0u, 4u, 7u, 9u}) EXPECT_EQ(t.count(absent), 0u) << absent;
    for (const auto& [type, names] : t) EXPECT_LE(names.size(), dbcache::kMaxCheckStates);
    struct Case {
        uint32_t type, position;
        bool valid;
    };
    // Type 2 has four texts, so position 4 is just past the end; position 1 lies within the range
    // and is refused nevertheless. Type 0 has no entry at all, and must give false rather than
    // throw.
    const Case cases[] = {{2, 0, true},  {2, 1, false}, {2, 2, true},  {2, 3, true},
                          {2, 4, false}, {6, 0, false}, {0, 0, false}, {12, 5, true}};
    for (const Case& c : cases)
        EXPECT_EQ(dbcache::validCheckState(c.type, c.position), c.valid)
            << c.type << "/" << c.position;
}

}  // namespace
