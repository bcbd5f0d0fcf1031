#include "server/netscan/progress.h"

#include <gtest/gtest.h>

#include "fake_dbms.h"

namespace netscan {
namespace {

uint32_t written(const dbms::Tql_Update_Data& u) {
    uint32_t v = 0;
    u.properties.at(0)->getUint(v);
    return v;
}

TEST(Progress, PercentRunsFromOneTo99AndIsWrittenOnce) {
    struct Step {
        uint32_t cur;
        uint32_t percent;
        bool writes;
    };
    const Step steps[] = {
        {0, 1, true}, {1, 1, false}, {100, 50, true}, {199, 99, true}, {200, 99, false}};
    netscan_test::FakeDbms db;
    tql::id_t work{9, 1};
    tql::version_t version{5, 0};
    Progress p(work, version, 200, db.link);
    std::size_t writes = 0;
    for (const Step& s : steps) {
        p.update(s.cur);
        EXPECT_EQ(p.last(), s.percent) << s.cur;
        if (s.writes) ++writes;
        ASSERT_EQ(db.updates.size(), writes) << s.cur;
        if (s.writes) {
            EXPECT_EQ(written(db.updates.back()), s.percent);
        }
    }
    EXPECT_EQ(version.first, 8);  // each write took the version it returned
}

TEST(Progress, TotalOfOne) {
    netscan_test::FakeDbms db;
    tql::id_t work{9, 1};
    tql::version_t version{};
    Progress p(work, version, 1, db.link);
    p.update(0);
    EXPECT_EQ(p.last(), 1u);
    p.update(1);
    EXPECT_EQ(p.last(), 99u);
}

tql::select_result_t workObject(tql::version_t v) {
    tql::select_result_t w;
    w.class_ = 59;
    w.id = tql::id_t{9, 1};
    w.version = v;
    return w;
}

TEST(Progress, VersionConflictRewritesWithTheNewVersion) {
    netscan_test::FakeDbms db;
    db.updateStatus = {3};
    db.reply({workObject({40, 0})});
    tql::id_t work{9, 1};
    tql::version_t version{5, 0};
    Progress p(work, version, 10, db.link);
    p.update(0);
    ASSERT_EQ(db.updates.size(), 2u);
    EXPECT_EQ(db.updates[1].version.first, 40);
    EXPECT_EQ(written(db.updates[1]), 1u);
    EXPECT_EQ(version.first, 41);
}

TEST(Progress, RemovedWorkObjectEndsTheScan) {
    netscan_test::FakeDbms db;
    db.updateStatus = {3};
    db.reply({});
    tql::id_t work{9, 1};
    tql::version_t version{5, 0};
    Progress p(work, version, 10, db.link);
    try {
        p.update(0);
        FAIL() << "no error";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_NE(e.text().find("Progress object removed"), std::string::npos);
    }
    // Other refusals reach the caller as they are.
    db.updateStatus = {1};
    EXPECT_THROW(p.update(5), errors::tql);
}

// A total beyond 32 bits: 2^32 probes of a class-B network on every
// port, which a 32-bit counter turned into 0.
TEST(Progress, TotalBeyond32Bits) {
    netscan_test::FakeDbms db;
    tql::id_t work{9, 1};
    tql::version_t version{};
    const uint64_t total = uint64_t(1) << 32;
    Progress p(work, version, total, db.link);
    p.update(total / 2);
    EXPECT_EQ(p.last(), 50u);
    p.update(total);
    EXPECT_EQ(p.last(), 99u);
}

TEST(ProgressDeathTest, StepsBeyondTheTotal) {
    netscan_test::FakeDbms db;
    tql::id_t work{9, 1};
    tql::version_t version{};
    Progress p(work, version, 3, db.link);
    EXPECT_DEATH(p.update(4), "cur larger than total");
    EXPECT_DEATH(Progress(work, version, 0, db.link), "Got a total of zero");
}

}  // namespace
}  // namespace netscan
