// The deleted-object lookups over the object model's own records in this
// process: a record of a live object, and one whose object still waits for
// the background cascading delete, are refused with their own texts.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbms/meta_requests.h"
#include "server/database/dbms/tql_requests.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

using dbtest::NodeId;
using dbtest::Record;

// The refusal text of a GET_DELETED, or "" when it was answered.
std::string refusalOf(NodeId id, NodeId mountPoint) {
    queues::event_of<queues::GET_DELETED> e(2, 1);
    e.payload.id = mdb::toId(id);
    e.payload.mountpoint = mdb::toId(mountPoint);
    try {
        dbms::ev_get_deleted(e);
        return "";
    } catch (const errors::db_anomaly& x) {
        return x.text();
    }
}

TEST(DeletedRecords, ALiveObjectAndOneAwaitingTheCascadeAreRefused) {
    setLogMask(0);
    dbtest::openHandlerWorld();
    dbtest::resolver().resumeCascadingDelete();
    const NodeId mount{3, 1};
    const NodeId live = dbtest::freshId(), doomed = dbtest::freshId(), inner = dbtest::freshId();
    Record(live, dbcache::kRootId, dbtest::kNodeType)
        .text(dbtest::kName, "live")
        .reference(dbtest::kMountPoint, mount)
        .store();
    Record(doomed, dbcache::kDeletionQueue, dbtest::kDomainType).text(dbtest::kName, "d").store();
    Record(inner, doomed, dbtest::kNodeType)
        .text(dbtest::kName, "inner")
        .reference(dbtest::kMountPoint, mount)
        .store();
    dbtest::resolver().erase(dbtest::resolver().getHandler(doomed).release(), {});
    ASSERT_TRUE(dbtest::resolver().hasWork());
    int answers = 0;
    dbms::setMessageSink([&answers](const queues::event&) { ++answers; });

    EXPECT_EQ(refusalOf(live, mount), "Given ID " + tql::id_t::toString(mdb::toId(live)) +
                                          " does not refer to a deleted object, but 7");
    EXPECT_EQ(refusalOf(inner, mount), "Given ID " + tql::id_t::toString(mdb::toId(inner)) +
                                           " not found (cascading delete)");
    EXPECT_EQ(answers, 0);
    // The lookups left the cascade where it stood.
    EXPECT_TRUE(dbtest::resolver().hasWork());
    dbms::setMessageSink({});
    for (int steps = 0; dbtest::resolver().hasWork() && steps < 100; ++steps)
        dbtest::resolver().doWork();
}

}  // namespace
