// A master and a satellite station on hosts of their own: each server in a
// network namespace, the two joined by a bridge in a third, the link
// between them cut with `ip link set ... down` and mended again. A put
// whose reply is lost with the link leaves its object once on both sides;
// an upload cut after its first chunk goes on, or is sent again from its
// start, and the master's series equals the satellite's as kelvun-tool
// selects them. Needs root and the ip tool; skipped without them.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/server/grid/grid_stations.h"
#include "tql/property_helpers.h"

namespace {

using namespace gridstations;

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespaces of one test run, named after the test process so that
// parallel runs never meet: the master's host, the satellite's host and
// the bridge between them. All of them go with the object, and a run that
// died before it could clean up is cleaned up by the next.
class Segment {
  public:
    Segment() : tag_(std::string(kPrefix) + std::to_string(::getpid())) { removeStale(); }
    ~Segment() {
        for (const std::string& ns : made_) sh("ip netns del " + ns);
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    bool build() {
        if (!add(bridge()) || !sh("ip -n " + bridge() + " link add br0 type bridge") ||
            !sh("ip -n " + bridge() + " link set br0 up"))
            return false;
        return addHost("m", masterAddress()) && addHost("s", satelliteAddress());
    }

    std::string masterNs() const { return tag_ + "m"; }
    std::string satelliteNs() const { return tag_ + "s"; }
    static std::string masterAddress() { return "10.232.0.1"; }
    static std::string satelliteAddress() { return "10.232.0.2"; }

    // The master's port of the bridge goes down or up: neither side's
    // packets pass while it is down.
    bool masterLink(bool up) {
        return sh("ip -n " + bridge() + " link set " + tag_ + "pm " + (up ? "up" : "down"));
    }
    // What the master sends the satellite is dropped on the master's host
    // while it arrives there still: a reply the master makes is lost.
    bool dropMasterReplies(bool drop) {
        return sh("ip -n " + masterNs() + " route " + (drop ? "add" : "del") + " blackhole " +
                  satelliteAddress() + "/32");
    }

  private:
    static constexpr const char* kPrefix = "kgrid";

    std::string bridge() const { return tag_ + "sw"; }
    bool add(const std::string& name) {
        if (!sh("ip netns add " + name)) return false;
        made_.push_back(name);
        return true;
    }
    bool addHost(const std::string& host, const std::string& address) {
        const std::string ns = tag_ + host;
        const std::string inside = tag_ + "h" + host;
        const std::string port = tag_ + "p" + host;
        return add(ns) &&
               sh("ip link add " + inside + " netns " + ns + " type veth peer name " + port +
                  " netns " + bridge()) &&
               sh("ip -n " + bridge() + " link set " + port + " master br0 up") &&
               sh("ip -n " + ns + " addr add " + address + "/24 dev " + inside) &&
               sh("ip -n " + ns + " link set " + inside + " up") &&
               sh("ip -n " + ns + " link set lo up");
    }
    // Namespaces of this prefix whose process is gone.
    static void removeStale() {
        FILE* list = ::popen("ip netns list 2>/dev/null", "r");
        if (list == nullptr) return;
        char line[256];
        std::vector<std::string> stale;
        while (std::fgets(line, sizeof line, list) != nullptr) {
            std::string name = line;
            name = name.substr(0, name.find_first_of(" \n"));
            if (name.rfind(kPrefix, 0) != 0) continue;
            const pid_t pid = std::atoi(name.c_str() + std::strlen(kPrefix));
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        ::pclose(list);
        for (const std::string& name : stale) sh("ip netns del " + name);
    }

    std::string tag_;
    std::vector<std::string> made_;
};

// The incident log of a node, and its data type.
constexpr uint32_t kTsdbIncident = 2601;
constexpr int32_t kIncidents = 4;

class GridLinkDrops : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!segment.build()) GTEST_SKIP() << "network namespaces cannot be made here";
        master.seed_ = [this](Offline& db) {
            const tql::id_t exported = db.create(kRoot, classid::Domain, values([] {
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
            nodeId = db.create(inner, classid::Node, values([] {
                                   std::vector<tql::property_ptr> v;
                                   v.push_back(text(kName, "web"));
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
        };
        master.netns = segment.masterNs();
        master.address = Segment::masterAddress();
        satellite.netns = segment.satelliteNs();
        satellite.address = Segment::satelliteAddress();
        master.prepare(satellite);
        satellite.prepare(master);
        // The master names each grid call it takes.
        master.d.addSetting("log_gridrpc_debug = true");
    }
    void TearDown() override {
        if (!HasFailure()) return;
        std::fprintf(stderr, "--- master log\n%s\n%s\n--- satellite log\n%s\n%s\n",
                     master.d.log().c_str(), master.d.errors().c_str(), satellite.d.log().c_str(),
                     satellite.d.errors().c_str());
    }

    // Both up, and the satellite holds its copies of the exported domain.
    void startSynchronised() {
        master.start();
        satellite.start();
        ASSERT_TRUE(master.waitLog("Sync completed"));
        ASSERT_TRUE(waitFor([&] { return satellite.count("Created local copy") >= 3; }))
            << satellite.runLog();
    }
    // The satellite's id of its copy of a master object, as it logged it.
    std::string copyOf(const tql::id_t& masterId) {
        const std::string log = satellite.runLog();
        const std::string tail = " mirror of MID:" + tql::id_t::toString(masterId) + "\r";
        const size_t at = log.find(tail);
        if (at == std::string::npos) return {};
        const std::string made = "Created local copy with LID:";
        const size_t from = log.rfind(made, at);
        return from == std::string::npos ? std::string()
                                         : log.substr(from + made.size(), at - from - made.size());
    }
    // The link goes down until both sides have given it up.
    void linkDown() {
        ASSERT_TRUE(segment.masterLink(false));
        const std::string gone = "Changed state from established to down.";
        EXPECT_TRUE(waitFor([&] { return satellite.count(gone) >= 1 && master.count(gone) >= 1; }))
            << gone;
    }
    // Up again, and the master's replies pass again.
    void linkUp() {
        ASSERT_TRUE(segment.dropMasterReplies(false));
        ASSERT_TRUE(segment.masterLink(true));
    }
    std::string putWithLostReply();
    std::string uploadCutAfterItsFirstChunk(std::string& copy);
    void expectOnceOnBothSides();
    // Whether text stands in the master's log of this run after the first
    // line that holds after.
    bool masterLogAfter(const std::string& after, const std::string& text) {
        const std::string log = master.runLog();
        const size_t at = log.find(after);
        return at != std::string::npos && log.find(text, at) != std::string::npos;
    }

    // Declared first: the servers end before their hosts go.
    Segment segment;
    Station master{kMasterGid, kSatelliteGid, "master", 61};
    Station satellite{kSatelliteGid, kMasterGid, "satellite", 71};
    tql::id_t inner, nodeId, mountPoint;
};

// A domain made on the running satellite below its copy of inner, whose
// put the master carries out while its reply is lost; then the link goes
// down.
std::string GridLinkDrops::putWithLostReply() {
    const std::string innerCopy = copyOf(inner);
    EXPECT_FALSE(innerCopy.empty()) << satellite.runLog();
    EXPECT_TRUE(segment.dropMasterReplies(true));
    std::string made;
    EXPECT_EQ(satellite.client("kvquery",
                               {"-H", "127.0.0.1", "-p", std::to_string(satellite.front.port()),
                                "create", innerCopy, "Domain", "name=made on satellite"},
                               &made, {{"KVQUERY_PASSWORD", kAdminPassword}}),
              0)
        << made;
    // kvquery names its session first, then "created <id> v<version>".
    const std::string prefix = "\ncreated ";
    const size_t at = made.find(prefix);
    const std::string id =
        at == std::string::npos
            ? std::string()
            : made.substr(at + prefix.size(),
                          made.find(' ', at + prefix.size()) - at - prefix.size());
    EXPECT_FALSE(id.empty()) << made;
    EXPECT_TRUE(waitFor([&] {
        return masterLogAfter("About to actually call DBMS_Create", "Returning result from RPC");
    })) << master.runLog();
    EXPECT_FALSE(satellite.logHas(" succeded")) << satellite.runLog();
    linkDown();
    return id;
}

// The object once on the master below inner, and once on the satellite
// with that master id.
void GridLinkDrops::expectOnceOnBothSides() {
    int onMaster = 0;
    tql::id_t madeOnMaster;
    {
        Offline db(master.d.dir());
        for (const Seen& s : db.below(inner))
            if (s.name == "made on satellite") {
                ++onMaster;
                madeOnMaster = s.id;
            }
    }
    EXPECT_EQ(onMaster, 1);
    int onSatellite = 0;
    {
        Offline db(satellite.d.dir());
        for (const Seen& s : db.below(mountPoint))
            if (s.name == "made on satellite") {
                ++onSatellite;
                EXPECT_EQ(s.masterId, madeOnMaster);
            }
    }
    EXPECT_EQ(onSatellite, 1);
}

TEST_F(GridLinkDrops, APutWhoseReplyIsLostWithTheLinkIsAnsweredOnceTheLinkIsBack) {
    startSynchronised();
    const std::string id = putWithLostReply();
    ASSERT_FALSE(HasFatalFailure());
    linkUp();
    // The satellite asks again on the mended link and the master answers
    // with what it did, without doing it twice.
    ASSERT_TRUE(waitFor([&] { return satellite.logHas("Put of LID:" + id + " to master"); }, 60))
        << satellite.runLog();
    EXPECT_TRUE(satellite.logHas("Put of LID:" + id + " to master 0a:00:00:01 succeded"));
    satellite.stop();
    master.stop();
    expectOnceOnBothSides();
}

TEST_F(GridLinkDrops, APutWhoseReplyIsLostThenBothRestartedLeavesItsObjectOnce) {
    startSynchronised();
    putWithLostReply();
    ASSERT_FALSE(HasFatalFailure());
    // The satellite ends before it could ask again: what it knew of the
    // put is gone with it. (The master goes too: a station restarted alone
    // waits out its peer's five-minute endpoint security age.)
    satellite.stop();
    master.stop();
    linkUp();
    master.start();
    satellite.start();
    ASSERT_TRUE(master.waitLog("Sync completed")) << master.runLog();
    ASSERT_TRUE(satellite.waitLog("Stage II of full sync complete")) << satellite.runLog();
    // The master's object takes the place of the satellite's own.
    EXPECT_TRUE(satellite.logHas("because it is in the way of an object received from the master"));
    satellite.stop();
    master.stop();
    expectOnceOnBothSides();
}

// The satellite's copy of the node holds an incident log whose encoding
// takes three of the satellite's 16 KiB chunks (as the loopback run
// checks); the satellite sends it when its synchronisation completes. Its
// time-series server is held stopped until then, so that the satellite
// waits for the series right before the upload: the master's answers are
// then dropped, the first chunk goes, and once the master holds it the
// link goes down. The satellite's series as kelvun-tool selects it; the
// copy's id in copy.
std::string GridLinkDrops::uploadCutAfterItsFirstChunk(std::string& copy) {
    startSynchronised();
    copy = copyOf(nodeId);
    EXPECT_FALSE(copy.empty()) << satellite.runLog();
    satellite.stop();
    master.stop();
    {
        Offline db(satellite.d.dir());
        tsdb::interval_vector records;
        for (int i = 0; i < 360; ++i) {
            auto r = std::make_unique<tsdb::data_interval_incident_t>();
            r->sev = 1 + i % 4;
            r->msg = "incident " + std::to_string(i) + " " +
                     std::string(90, static_cast<char>('a' + i % 26));
            r->itime = 1700000000 + 60 * i;
            records.emplace_back(std::move(r));
        }
        db.putSeries(parseDottedNumbers(copy), kTsdbIncident, kIncidents, std::move(records));
    }
    satellite.start();
    std::string before;
    EXPECT_EQ(satellite.tool({"select", "-u", "-i", copy}, &before), 0);
    EXPECT_EQ(countOf(before, "\n"), 361) << before.substr(0, 200);
    const pid_t tsdb = satellite.childPid("kelvun-tsdb");
    if (tsdb <= 0) {
        ADD_FAILURE() << "no time-series server\n" << satellite.runLog();
        return before;
    }
    EXPECT_EQ(::kill(tsdb, SIGSTOP), 0);
    master.start();
    EXPECT_TRUE(satellite.waitLog("Full synchronization complete")) << satellite.runLog();
    const std::string appendCall = "Spawning RPC handler for function 5";
    EXPECT_EQ(master.count(appendCall), 0);
    EXPECT_TRUE(segment.dropMasterReplies(true));
    EXPECT_EQ(::kill(tsdb, SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return master.count(appendCall) >= 1; })) << master.runLog();
    linkDown();
    EXPECT_FALSE(satellite.logHas("TSDB append completed for id " + copy));
    EXPECT_FALSE(satellite.logHas("Partial TSDB append call completed"));
    return before;
}

TEST_F(GridLinkDrops, AnUploadCutByALinkDropGoesOnOnceTheLinkIsBack) {
    std::string copy;
    const std::string before = uploadCutAfterItsFirstChunk(copy);
    ASSERT_FALSE(HasFatalFailure());
    linkUp();
    // The answer to the first chunk comes again, then the two others go.
    ASSERT_TRUE(
        waitFor([&] { return satellite.logHas("TSDB append completed for id " + copy); }, 60))
        << satellite.runLog();
    EXPECT_EQ(satellite.lines("Partial TSDB append call completed, scheduling new for " + copy), 2);
    std::string onMaster;
    EXPECT_EQ(master.tool({"select", "-u", "-i", tql::id_t::toString(nodeId)}, &onMaster), 0);
    EXPECT_EQ(onMaster, before);
    // The master took each chunk once.
    EXPECT_EQ(master.lines("Spawning RPC handler for function 5"), 3);
    satellite.stop();
    master.stop();
}

TEST_F(GridLinkDrops, AnUploadCutThenBothRestartedGoesAgainFromItsStart) {
    std::string copy;
    const std::string before = uploadCutAfterItsFirstChunk(copy);
    ASSERT_FALSE(HasFatalFailure());
    satellite.stop();
    master.stop();
    linkUp();
    master.start();
    satellite.start();
    ASSERT_TRUE(satellite.waitLog("TSDB append completed for id " + copy)) << satellite.runLog();
    // Three chunks from the first, the first two answered as partial.
    EXPECT_EQ(satellite.lines("Partial TSDB append call completed, scheduling new for " + copy), 2);
    std::string onMaster;
    EXPECT_EQ(master.tool({"select", "-u", "-i", tql::id_t::toString(nodeId)}, &onMaster), 0);
    EXPECT_EQ(onMaster, before);
    // The master took each chunk once.
    EXPECT_EQ(master.lines("Spawning RPC handler for function 5"), 3);
    satellite.stop();
    master.stop();
}

}  // namespace
