// The station object's key test and the lock's own-lock rule inside the
// process, over a database link of the test's own.
#include "server/keys/keygen/station_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/random_source.h"
#include "platform/random.h"

namespace keygen {
namespace {

constexpr uint32_t kKeys[] = {kSignKeyPublicN,  kSignKeyPublicE,  kSignKeyPrivateD,
                              kCryptKeyPublicN, kCryptKeyPublicE, kCryptKeyPrivateD};

tql::select_result_t stationWithKeys() {
    tql::select_result_t s;
    s.class_ = kGridConfigClass;
    s.id = tql::id_t{7, 1};
    for (uint32_t p : kKeys)
        s.properties[p] = tql::property_bignum_t::create(p, security::BigNum(p));
    return s;
}

TEST(StationKeysMissing, OnlyWhenAllSixArePresentAndNotNullAreTheKeysThere) {
    EXPECT_FALSE(stationKeysMissing(stationWithKeys()));
    for (uint32_t p : kKeys) {
        tql::select_result_t absent = stationWithKeys();
        absent.properties.erase(p);
        EXPECT_TRUE(stationKeysMissing(absent)) << p;
        tql::select_result_t null = stationWithKeys();
        null.properties[p]->is_null = true;
        EXPECT_TRUE(stationKeysMissing(null)) << p;
    }
}

TEST(StationKeysMissing, OtherPropertiesDoNotCount) {
    tql::select_result_t s = stationWithKeys();
    s.properties[kWorkerNode] = tql::property_uint_t::create(kWorkerNode, 1);
    EXPECT_FALSE(stationKeysMissing(s));
}

// A database that takes every update and counts them.
struct CountingDbms {
    tqlutil::dbms_link link;
    std::vector<dbms::Tql_Update_Data> updates;
    CountingDbms() {
        link.update = [this](const dbms::Tql_Update_Data& r) {
            updates.push_back(r);
            dbms::Return_Tql_Update_Data reply;
            reply.new_version = tql::version_t{r.version.first + 1, r.version.second};
            return reply;
        };
    }
};

security::FillSource kernelRandom(+[](uint8_t* d, std::size_t n) { platform::randomBytes(d, n); });

TEST(LockObject, RefusesOnlyALockOfItsOwn) {
    CountingDbms db;
    StationKeys keys(db.link, kernelRandom, 512);
    tql::select_result_t s = stationWithKeys();
    s.version = tql::version_t{100, 7};
    // A 1 that another process left: the version check alone decides.
    s.properties[kWorkerNode] = tql::property_uint_t::create(kWorkerNode, 1);
    ASSERT_TRUE(keys.lockObject(s, kWorkerNode));
    EXPECT_EQ(s.version.first, 101);
    ASSERT_EQ(db.updates.size(), 1u);
    EXPECT_EQ(db.updates[0].version.first, 100);
    EXPECT_EQ(keys.ownLocks().count({s.id, kWorkerNode}), 1u);
    // The same lock again while it reads 1 and is ours: no update.
    EXPECT_FALSE(keys.lockObject(s, kWorkerNode));
    EXPECT_EQ(db.updates.size(), 1u);
}

}  // namespace
}  // namespace keygen
