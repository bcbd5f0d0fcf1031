// A master and a satellite station on loopback (grid_stations.h): the
// satellite copies the exported domain and nothing else, a wrong key never
// links, changes on either running side reach the other, after each side
// changed its database while the other was down the two meet again with
// nothing lost or doubled, and a satellite's series reaches the master
// once.
#include "tests/server/grid/grid_stations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protocol/grid_protocol.h"
#include "protocol/messages_grid.h"
#include "tql/interval_codec.h"

namespace {

using namespace gridstations;

class GridStations : public ::testing::Test {
  protected:
    void SetUp() override {
        master.seed_ = [this](Offline& db) {
            exported = db.create(kRoot, classid::Domain, values([] {
                                     std::vector<tql::property_ptr> v;
                                     v.push_back(text(kName, "exported"));
                                     return v;
                                 }()));
            db.create(exported, classid::DomainExport, values([] {
                          std::vector<tql::property_ptr> v;
                          v.push_back(gidValue(kGid, kSatelliteGid));
                          return v;
                      }()));
            inner = db.create(exported, classid::Domain, values([] {
                                  std::vector<tql::property_ptr> v;
                                  v.push_back(text(kName, "inner"));
                                  return v;
                              }()));
            for (const char* name : {"alpha", "beta"}) {
                const tql::id_t id = db.create(inner, classid::Domain, values([name] {
                                                   std::vector<tql::property_ptr> v;
                                                   v.push_back(text(kName, name));
                                                   return v;
                                               }()));
                if (std::string(name) == "alpha") alphaId = id;
            }
            nodeId = db.create(inner, classid::Node, values([] {
                                   std::vector<tql::property_ptr> v;
                                   v.push_back(text(kName, "web"));
                                   return v;
                               }()));
            // Beside the export: never copied.
            db.create(kRoot, classid::Domain, values([] {
                          std::vector<tql::property_ptr> v;
                          v.push_back(text(kName, "private"));
                          return v;
                      }()));
        };
        satellite.seed_ = [this](Offline& db) {
            mountPoint = db.create(kRoot, classid::MountPoint, values([] {
                                       std::vector<tql::property_ptr> v;
                                       v.push_back(text(kName, "from master"));
                                       v.push_back(gidValue(kGid, kMasterGid));
                                       v.push_back(text(kExportPath, "exported"));
                                       return v;
                                   }()));
            // A domain the master has but does not export to this station.
            db.create(kRoot, classid::MountPoint, values([] {
                          std::vector<tql::property_ptr> v;
                          v.push_back(text(kName, "not exported"));
                          v.push_back(gidValue(kGid, kMasterGid));
                          v.push_back(text(kExportPath, "private"));
                          return v;
                      }()));
        };
        master.prepare(satellite);
        satellite.prepare(master);
    }
    // The two servers' logs go with a failure.
    void TearDown() override {
        if (!HasFailure()) return;
        std::fprintf(stderr, "--- master log\n%s\n%s\n--- satellite log\n%s\n%s\n",
                     master.d.log().c_str(), master.d.errors().c_str(), satellite.d.log().c_str(),
                     satellite.d.errors().c_str());
    }

    // The satellite's copies below its mount point, by name.
    std::map<std::string, Seen> mirrors() {
        Offline db(satellite.d.dir());
        std::map<std::string, Seen> out;
        for (const Seen& s : db.below(mountPoint)) out[s.name] = s;
        return out;
    }
    std::vector<Seen> masterObjects() {
        Offline db(master.d.dir());
        return db.below(exported);
    }

    void runUntilSynchronised(int copies, int completions,
                              const std::function<void()>& meanwhile = {});

    Station master{kMasterGid, kSatelliteGid, "master", 61};
    Station satellite{kSatelliteGid, kMasterGid, "satellite", 71};
    tql::id_t exported, inner, mountPoint, alphaId, nodeId;
};

// Both servers up until the satellite has finished a synchronisation and
// holds at least copies objects it made in this run, then both down.
void GridStations::runUntilSynchronised(int copies, int completions,
                                        const std::function<void()>& meanwhile) {
    master.start();
    satellite.start();
    ASSERT_TRUE(waitFor([&] { return master.count("Sync completed") >= completions; }))
        << "no synchronisation";
    // The satellite reports its synchronisation complete once it has
    // walked both sides; the copies it is still fetching follow.
    ASSERT_TRUE(waitFor([&] { return satellite.count("Created local copy") >= copies; }));
    if (meanwhile) meanwhile();
    satellite.stop();
    master.stop();
}

TEST_F(GridStations, AFullSynchronisationCopiesTheExportedDomainAndNothingElse) {
    runUntilSynchronised(5, 1, [&] {
        // The mount of a domain not exported to the station is refused.
        EXPECT_TRUE(
            master.waitLog("Station 0a:00:00:02 not found in export lists on path: \"private\""));
        EXPECT_TRUE(
            satellite.waitLog("Cannot mount path \"private\" from 0a:00:00:01: griderror code 3"));
    });

    std::map<std::string, Seen> copies = mirrors();
    for (const char* name : {"exported", "inner", "alpha", "beta", "web"}) {
        ASSERT_EQ(copies.count(name), 1u) << name;
        EXPECT_FALSE(copies[name].masterId.empty()) << name;
    }
    EXPECT_EQ(copies.count("private"), 0u);
    // The mount point's state was written at the start and the end.
    EXPECT_FALSE(satellite.logHas("Error updating mountpoint status")) << satellite.runLog();
    EXPECT_EQ(copies["exported"].parent, mountPoint);
    EXPECT_EQ(copies["inner"].parent, copies["exported"].id);
    EXPECT_EQ(copies["alpha"].parent, copies["inner"].id);
    EXPECT_EQ(copies["exported"].masterId, exported);
    EXPECT_EQ(copies["inner"].masterId, inner);
}

TEST_F(GridStations, ChangesMadeWhileTheOtherSideIsDownMeetAtTheNextSynchronisation) {
    runUntilSynchronised(5, 1);
    // The satellite's own domain below its copy of inner, made while the
    // servers are down: it goes to the master once, below inner.
    {
        Offline db(satellite.d.dir());
        std::map<std::string, Seen> copies;
        for (const Seen& s : db.below(mountPoint)) copies[s.name] = s;
        ASSERT_EQ(copies.count("inner"), 1u);
        db.create(copies["inner"].id, classid::Domain, values([] {
                      std::vector<tql::property_ptr> v;
                      v.push_back(text(kName, "local"));
                      return v;
                  }()));
    }
    // The master loses beta meanwhile.
    tql::id_t beta;
    {
        Offline db(master.d.dir());
        for (const Seen& s : db.below(exported))
            if (s.name == "beta") beta = s.id;
        ASSERT_FALSE(beta.empty());
        db.remove(beta);
    }
    master.start();
    satellite.start();
    ASSERT_TRUE(master.waitLog("Sync completed"));
    ASSERT_TRUE(satellite.waitLog("Object deleted on master"));
    ASSERT_TRUE(satellite.waitLog("Discovered locally created object that needs to be propagated"));
    // The satellite stops only once its put has come back (the master id
    // it writes then reaches its database before the shutdown does).
    ASSERT_TRUE(satellite.waitLog(" succeded"));
    satellite.stop();
    master.stop();

    std::vector<Seen> onMaster = masterObjects();
    int locals = 0;
    tql::id_t localOnMaster;
    for (const Seen& s : onMaster) {
        EXPECT_NE(s.name, "beta");
        if (s.name == "local") {
            ++locals;
            localOnMaster = s.id;
            EXPECT_EQ(s.parent, inner);
        }
    }
    EXPECT_EQ(locals, 1);
    std::map<std::string, Seen> copies = mirrors();
    EXPECT_EQ(copies.count("beta"), 0u);
    ASSERT_EQ(copies.count("local"), 1u);
    EXPECT_EQ(copies["local"].masterId, localOnMaster);
    EXPECT_EQ(copies.count("alpha"), 1u);
}

TEST_F(GridStations, AWrongKeyForTheMasterNeverConfirmsAndNothingIsMounted) {
    // Set up again with the satellite holding another key for the master.
    Station master2{kMasterGid, kSatelliteGid, "master", 61};
    Station satellite2{kSatelliteGid, kMasterGid, "satellite", 71};
    satellite2.wrongPeerSign = &routertest::fixedKey(512, 91);
    master2.seed_ = master.seed_;
    satellite2.seed_ = satellite.seed_;
    master2.prepare(satellite2);
    satellite2.prepare(master2);
    master2.start();
    satellite2.start();
    // The link's handshake already refuses the master's key.
    EXPECT_TRUE(satellite2.waitLog("Station 0a:00:00:01 sent new signature keys - rejecting."))
        << satellite2.runLog() << master2.runLog();
    satellite2.stop();
    master2.stop();
    EXPECT_FALSE(satellite2.logHas("Endpoint security confirmed")) << satellite2.runLog();
    EXPECT_FALSE(master2.logHas("allowed to mount")) << master2.runLog();
    EXPECT_FALSE(satellite2.logHas("About to get root ID")) << satellite2.runLog();
}

// Runs kelvun-tool against a station's front end as its administrator.
int tool(Station& station, const std::vector<std::string>& args) { return station.tool(args); }

TEST_F(GridStations, AChangeOnTheRunningMasterReachesTheSynchronisedSatellite) {
    master.start();
    satellite.start();
    ASSERT_TRUE(waitFor([&] { return satellite.count("Created local copy") >= 5; }));
    const tql::id_t alpha = alphaId;
    ASSERT_FALSE(alpha.empty());
    ASSERT_EQ(tool(master, {"update", "-i", tql::id_t::toString(alpha), "name=renamed"}), 0)
        << master.runLog();
    const std::string mid = tql::id_t::toString(alpha);
    EXPECT_TRUE(master.waitLog("Notifying 0a:00:00:02 of update to MID:" + mid)) << master.runLog();
    EXPECT_TRUE(satellite.waitLog("Master notified us about update to MID:" + mid));
    EXPECT_TRUE(waitFor([&] { return satellite.count("Done getting MID:" + mid) >= 2; }));
    satellite.stop();
    master.stop();
    std::map<std::string, Seen> copies = mirrors();
    EXPECT_EQ(copies.count("alpha"), 0u);
    ASSERT_EQ(copies.count("renamed"), 1u);
    EXPECT_EQ(copies["renamed"].masterId, alpha);
}

TEST_F(GridStations, AChangeOnTheRunningSatelliteIsWrittenBackToTheMaster) {
    runUntilSynchronised(5, 1);
    std::map<std::string, Seen> before = mirrors();
    ASSERT_EQ(before.count("web"), 1u);
    ASSERT_EQ(before.count("alpha"), 1u);
    const std::string node = tql::id_t::toString(before["web"].id);
    const std::string domain = tql::id_t::toString(before["alpha"].id);
    master.start();
    satellite.start();
    ASSERT_TRUE(master.waitLog("Sync completed"));
    ASSERT_EQ(tool(satellite, {"update", "-i", node, "name=local name"}), 0) << satellite.runLog();
    EXPECT_TRUE(satellite.waitLog("Put of LID:" + node + " to master 0a:00:00:01 succeded"));
    // A domain below the mount root keeps the master's name.
    ASSERT_EQ(tool(satellite, {"update", "-i", domain, "name=renamed"}), 0) << satellite.runLog();
    EXPECT_TRUE(satellite.waitLog("Regular put of Domain LID:" + domain +
                                  " to master 0a:00:00:01 FAILED with error 2"));
    EXPECT_TRUE(master.logHas("Tried to update property name when not authorized"));
    satellite.stop();
    master.stop();
    int renamed = 0;
    for (const Seen& s : masterObjects()) {
        EXPECT_NE(s.name, "web");
        EXPECT_NE(s.name, "renamed");
        if (s.name == "local name") {
            ++renamed;
            EXPECT_EQ(s.id, nodeId);
        }
    }
    EXPECT_EQ(renamed, 1);
    std::map<std::string, Seen> copies = mirrors();
    ASSERT_EQ(copies.count("local name"), 1u);
    EXPECT_EQ(copies["local name"].masterId, nodeId);
}

// The incident log of a node: the node's tsdbIncident series.
constexpr uint32_t kTsdbIncident = 2601;
constexpr int32_t kIncidents = 4;

tsdb::interval_vector incidents(int from, int count) {
    tsdb::interval_vector v;
    for (int i = from; i < from + count; ++i) {
        auto r = std::make_unique<tsdb::data_interval_incident_t>();
        r->sev = 2;
        r->msg = "incident " + std::to_string(i);
        r->itime = 1700000000 + 60 * i;
        v.emplace_back(std::move(r));
    }
    return v;
}

std::vector<std::string> texts(const tsdb::interval_vector& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r) out.push_back(r->toString());
    return out;
}

TEST_F(GridStations, ASatellitesTimeSeriesReachesTheMasterOnce) {
    runUntilSynchronised(5, 1);
    const tql::id_t copy = mirrors()["web"].id;
    ASSERT_FALSE(copy.empty());
    {
        Offline db(satellite.d.dir());
        db.putSeries(copy, kTsdbIncident, kIncidents, incidents(0, 3));
        ASSERT_EQ(db.series(copy, kTsdbIncident).size(), 3u);
    }
    master.start();
    satellite.start();
    ASSERT_TRUE(satellite.waitLog("TSDB append completed for id " + tql::id_t::toString(copy)))
        << satellite.runLog();
    satellite.stop();
    master.stop();
    std::vector<std::string> onSatellite, onMaster;
    {
        Offline db(satellite.d.dir());
        onSatellite = texts(db.series(copy, kTsdbIncident));
    }
    {
        Offline db(master.d.dir());
        onMaster = texts(db.series(nodeId, kTsdbIncident));
    }
    // Every record once, in order.
    EXPECT_EQ(onMaster, texts(incidents(0, 3)));
    // The satellite keeps the record of the last time it sent: it goes
    // again with the next upload, where the master leaves it out.
    EXPECT_EQ(onSatellite, texts(incidents(2, 1)));
}

// Rows that kelvun-tool inserts into a running satellite's series are new
// data for its subscribers like any other write: the satellite hears of
// them and sends them to the master at once, with no synchronisation
// between.
TEST_F(GridStations, RowsInsertedOnTheRunningSatelliteReachTheMaster) {
    runUntilSynchronised(5, 1);
    const tql::id_t copy = mirrors()["web"].id;
    ASSERT_FALSE(copy.empty());
    {
        Offline db(satellite.d.dir());
        db.putSeries(copy, kTsdbIncident, kIncidents, incidents(0, 1));
    }
    const std::string idText = tql::id_t::toString(copy);
    master.start();
    satellite.start();
    ASSERT_TRUE(satellite.waitLog("TSDB append completed for id " + idText)) << satellite.runLog();
    const std::string rows = satellite.d.dir() + "/rows.csv";
    {
        std::ofstream out(rows, std::ios::binary);
        out << "Time,Severity,Text\n" << 1700000000 + 60 * 5 << ",2,inserted by hand\n";
    }
    ASSERT_EQ(tool(satellite, {"-f", rows, "insert", "-i", idText}), 0) << satellite.runLog();
    EXPECT_TRUE(satellite.waitLog("because of op3 on object " + idText + " from "))
        << satellite.runLog();
    EXPECT_TRUE(waitFor([&] {
        return satellite.count("TSDB append completed for id " + idText) >= 2;
    })) << satellite.runLog();
    const int syncs = master.count("Sync completed");
    satellite.stop();
    master.stop();
    EXPECT_EQ(syncs, 1) << master.runLog();
    std::vector<std::string> onMaster;
    {
        Offline db(master.d.dir());
        onMaster = texts(db.series(nodeId, kTsdbIncident));
    }
    ASSERT_FALSE(onMaster.empty());
    EXPECT_NE(onMaster.back().find("inserted by hand"), std::string::npos) << onMaster.back();
}

}  // namespace

namespace {

// A node's incident log whose encoding for the master is about 40 KiB: more
// than two of the satellite's 16 KiB chunks, less than three.
tsdb::interval_vector longIncidents() {
    tsdb::interval_vector v;
    for (int i = 0; i < 360; ++i) {
        auto r = std::make_unique<tsdb::data_interval_incident_t>();
        r->sev = 1 + i % 4;
        r->msg = "incident " + std::to_string(i) + " " +
                 std::string(90, static_cast<char>('a' + i % 26));
        r->itime = 1700000000 + 60 * i;
        v.emplace_back(std::move(r));
    }
    return v;
}

size_t encodedSize(const tsdb::interval_vector& records) {
    protocol::GridDataIntervalList list;
    tql::convert_out_data_intervals(list.intervals, records, kIncidents);
    return protocol::encodeGridMessage(list).size();
}

// What kelvun-tool select writes for an object's incident log, times as
// seconds.
std::string selectCsv(Station& station, const tql::id_t& id) {
    const std::string file = station.d.dir() + "/select.csv";
    ::unlink(file.c_str());
    EXPECT_EQ(tool(station, {"-f", file, "select", "-u", "-i", tql::id_t::toString(id)}), 0);
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(GridStations, AFortyKibSeriesGoesInThreeChunksAndBothSidesSelectTheSame) {
    const tsdb::interval_vector records = longIncidents();
    const size_t bytes = encodedSize(records);
    ASSERT_GT(bytes, 2u * 16384u);
    ASSERT_LE(bytes, 3u * 16384u);
    runUntilSynchronised(5, 1);
    const tql::id_t copy = mirrors()["web"].id;
    ASSERT_FALSE(copy.empty());
    {
        Offline db(satellite.d.dir());
        db.putSeries(copy, kTsdbIncident, kIncidents, longIncidents());
    }
    // The satellite alone cannot reach its master: its series stays whole.
    satellite.start();
    const std::string before = selectCsv(satellite, copy);
    ASSERT_EQ(countOf(before, "\n"), 361) << before.substr(0, 200);
    master.start();
    const std::string idText = tql::id_t::toString(copy);
    ASSERT_TRUE(satellite.waitLog("TSDB append completed for id " + idText)) << satellite.runLog();
    EXPECT_EQ(satellite.lines("Partial TSDB append call completed, scheduling new for " + idText),
              2);
    EXPECT_EQ(selectCsv(master, nodeId), before);
    satellite.stop();
    master.stop();
}

}  // namespace
