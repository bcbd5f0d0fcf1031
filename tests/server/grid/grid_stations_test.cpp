// Two whole stations on loopback: a master and a satellite, each the real
// kelvund with its real database, time-series, front-end, router and grid
// synchronisation programs on files that kelvun-createdb made, with ports,
// run and registry directories of their own. The stations' keys, the link
// between them, the master's exported domain and the satellite's mount
// point are written into each database before its server starts, by the
// real database server under the test; so are the changes each side makes
// while the other runs on. After each run the databases are read back the
// same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/property.h"
#include "queues/tql_codec.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/grid/router/test_keys.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;

constexpr uint32_t kMasterGid = 0x0a000001;
constexpr uint32_t kSatelliteGid = 0x0a000002;

constexpr uint32_t kName = 51;
constexpr uint32_t kActive = 502;
constexpr uint32_t kPort = 508;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kExportPath = 3401;
constexpr uint32_t kMayAccept = 3430;
constexpr uint32_t kMayInitiate = 3431;
constexpr uint32_t kPeerAddress = 3432;
constexpr uint32_t kKeepAlive = 3433;
constexpr uint32_t kMasterId = 3800;
const tql::id_t kRoot{0, 1};

int createdb(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f", "-n", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

tql::property_vector values(std::vector<tql::property_ptr> list) {
    tql::property_vector v;
    for (auto& p : list) v.push_back(std::move(p));
    return v;
}

tql::property_ptr text(uint32_t id, const std::string& value) {
    return tql::property_string_t::create(id, value);
}
tql::property_ptr gidValue(uint32_t id, uint32_t value) {
    return tql::property_gid_t::create(id, value);
}
tql::property_ptr flag(uint32_t id, bool value) {
    return tql::property_boolean_t::create(id, value);
}
tql::property_ptr number(uint32_t id, uint32_t value) {
    return tql::property_uint_t::create(id, value);
}
tql::property_ptr big(uint32_t id, const security::BigNum& value) {
    return tql::property_bignum_t::create(id, value);
}

// An object as the test reads it back: class, name and the master's id.
struct Seen {
    tql::id_t id;
    uint32_t class_ = 0;
    std::string name;
    tql::id_t masterId;
    tql::id_t parent;
};

// The real database server on a station's files while its kelvund is
// down: the test's hands in that database.
class Offline {
  public:
    explicit Offline(const std::string& dir) {
        db_.config.dbms_odb_file_path = dir + "/main.odb";
        db_.config.dbms_odbj_file_path = dir + "/main.odbj";
        db_.config.dbms_tsdb_file_path = dir + "/main.tsdb";
        db_.start();
        ok_ = db_.waitInitialized();
        EXPECT_TRUE(ok_) << db_.stderrText();
    }
    ~Offline() {
        if (ok_) {
            EXPECT_EQ(db_.stop(), 0) << db_.stderrText();
        }
    }
    tql::id_t create(const tql::id_t& parent, uint32_t classId, tql::property_vector properties) {
        dbms::Tql_Create_Data c;
        c.parent_id = parent;
        c.class_ = classId;
        c.properties = std::move(properties);
        auto made = db_.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial_,
                                                                               std::move(c));
        EXPECT_EQ(made.status, 0) << classId << " " << tql::messageTexts(made.details).size()
                                  << (made.details.empty() ? "" : made.details.front().msg);
        return made.new_id;
    }
    void remove(const tql::id_t& id) {
        object(id);
        dbms::Tql_Delete_Data del;
        del.id = id;
        del.version = version_;
        auto done = db_.request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(++serial_, del);
        EXPECT_EQ(done.status, 0) << (done.details.empty() ? "" : done.details.front().msg);
    }
    // One object with its name and master id.
    Seen object(const tql::id_t& id) {
        dbms::Tql_Select_Data r;
        r.root_ids = {id};
        r.pattern = deep_ptr<tql::select_node_t>(
            tql::select_node_t::createWithProperties(13, {kName, kMasterId}, 2));
        auto found = db_.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial_, r);
        Seen s;
        if (found.res.empty() || !found.res.front()) return s;
        version_ = found.res.front()->version;
        return seen(*found.res.front(), {});
    }
    // Every object at any depth below id (id itself left out), parents
    // first.
    std::vector<Seen> below(const tql::id_t& id) {
        dbms::Tql_Select_Data r;
        r.root_ids = {id};
        auto top = tql::select_node_t::create(13, 2);
        auto all = tql::select_node_t::createWithProperties(13, {kName, kMasterId}, 1 | 4);
        top->addNext(std::move(all));
        r.pattern = deep_ptr<tql::select_node_t>(std::move(top));
        auto found = db_.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial_, r);
        std::vector<Seen> out;
        for (const auto& root : found.res)
            if (root)
                for (const auto& child : root->children)
                    if (child) collect(*child, root->id, out);
        return out;
    }

  private:
    static Seen seen(const tql::select_result_t& n, const tql::id_t& parent) {
        Seen s;
        s.id = n.id;
        s.class_ = n.class_;
        s.parent = parent;
        if (auto* t = dynamic_cast<const tql::property_string_t*>(n.findProperty(kName)))
            if (!t->is_null) s.name = t->value;
        if (const tql::property_t* m = n.findProperty(kMasterId); m && !m->is_null) {
            tql::object_ref_t ref;
            m->getObject(ref);
            s.masterId = ref.id;
        }
        return s;
    }
    static void collect(const tql::select_result_t& n, const tql::id_t& parent,
                        std::vector<Seen>& out) {
        out.push_back(seen(n, parent));
        for (const auto& c : n.children)
            if (c) collect(*c, n.id, out);
    }

    dbmstest::FakeDaemon db_;
    bool ok_ = false;
    int32_t serial_ = 0;
    tql::version_t version_;
};

// One station: its daemon, ports, keys and grid role.
struct Station {
    Station(uint32_t gid_, uint32_t peer_, const char* role_, uint64_t seed)
        : gid(gid_),
          peer(peer_),
          role(role_),
          sign(routertest::fixedKey(512, seed)),
          crypt(routertest::fixedKey(512, seed + 1)) {}

    void prepare(Station& other) {
        for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-socketio", "kelvun-router",
                              "kelvun-gridmaster", "kelvun-gridsat"})
            d.linkReal(p);
        ASSERT_EQ(createdb(d.dir()), 0);
        d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
        d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
        d.addSetting("dbms_odbj = \"" + d.dir() + "/main.odbj\"");
        d.addSetting("socketio_bind_port = " + std::to_string(front.port()));
        d.addSetting("broadcast_bind_port = " + std::to_string(front.port()));
        d.addSetting("gridmode = \"" + role + "\"");
        d.addSetting("ssec_min_keylength = 512");
        d.addSetting("log_gridsync_debug = true");
        d.setEnv("KELVUN_GRID_TIMER_SCALE", "0.02");
        Offline db(d.dir());
        const tql::id_t grid = db.create(
            kRoot, classid::GridConfig,
            values([&] {
                std::vector<tql::property_ptr> v;
                v.push_back(gidValue(kGid, this->gid));
                v.push_back(text(kName, role + " station"));
                v.push_back(big(3410, sign.n));
                v.push_back(big(3411, sign.e));
                v.push_back(big(3412, sign.d));
                v.push_back(big(3415, crypt.n));
                v.push_back(big(3416, crypt.e));
                v.push_back(big(3417, crypt.d));
                return v;
            }()));
        db.create(grid, classid::GridStationConfig, values([&] {
                      std::vector<tql::property_ptr> v;
                      v.push_back(gidValue(kGid, other.gid));
                      v.push_back(text(kName, other.role + " station"));
                      v.push_back(big(3410, other.sign.n));
                      v.push_back(big(3411, other.sign.e));
                      v.push_back(big(3415, other.crypt.n));
                      v.push_back(big(3416, other.crypt.e));
                      return v;
                  }()));
        db.create(grid, classid::GridLinkConfig, values([&] {
                      std::vector<tql::property_ptr> v;
                      v.push_back(text(kName, "to " + other.role));
                      v.push_back(gidValue(kGid, other.gid));
                      v.push_back(flag(kActive, true));
                      // The satellite dials the master.
                      v.push_back(flag(kMayInitiate, role == "satellite"));
                      v.push_back(flag(kMayAccept, role == "master"));
                      v.push_back(text(kPeerAddress, "127.0.0.1"));
                      v.push_back(number(kPort, other.front.port()));
                      v.push_back(number(kKeepAlive, 60));
                      return v;
                  }()));
        if (seed_) seed_(db);
    }

    // Starts the server (again); the waits below look only at what this
    // run logs.
    void start() {
        mark = d.log().size();
        if (started)
            d.restart();
        else
            d.start();
        started = true;
        ASSERT_TRUE(waitLog("All children up and running")) << d.log() << d.errors();
    }
    std::string runLog() const {
        const std::string all = d.log();
        return all.size() > mark ? all.substr(mark) : std::string();
    }
    bool logHas(const std::string& text) const {
        return runLog().find(text) != std::string::npos;
    }
    int count(const std::string& text) const { return countOf(runLog(), text); }
    bool waitLog(const std::string& text) {
        return waitFor([&] { return logHas(text) || d.checkExit(); }) && logHas(text);
    }
    void stop() {
        d.signal(SIGINT);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    }

    uint32_t gid;
    uint32_t peer;
    std::string role;
    security::RsaKeyPair sign;
    security::RsaKeyPair crypt;
    testsupport::LoopbackPort front;
    Daemon d{Daemon::allPrograms()};
    size_t mark = 0;
    bool started = false;
    // What the station's database holds besides the grid objects.
    std::function<void(Offline&)> seed_;
};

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
            for (const char* name : {"alpha", "beta"})
                db.create(inner, classid::Domain, values([name] {
                              std::vector<tql::property_ptr> v;
                              v.push_back(text(kName, name));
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

    void runUntilSynchronised(int copies, int completions);

    Station master{kMasterGid, kSatelliteGid, "master", 61};
    Station satellite{kSatelliteGid, kMasterGid, "satellite", 71};
    tql::id_t exported, inner, mountPoint;
};

// Both servers up until the satellite has finished a synchronisation and
// holds at least copies objects it made in this run, then both down.
void GridStations::runUntilSynchronised(int copies, int completions) {
    master.start();
    satellite.start();
    ASSERT_TRUE(waitFor([&] { return master.count("Sync completed") >= completions; }))
        << "no synchronisation";
    // The satellite reports its synchronisation complete once it has
    // walked both sides; the copies it is still fetching follow.
    ASSERT_TRUE(
        waitFor([&] { return satellite.count("Created local copy") >= copies; }));
    satellite.stop();
    master.stop();
}

TEST_F(GridStations, AFullSynchronisationCopiesTheExportedDomain) {
    runUntilSynchronised(4, 1);

    std::map<std::string, Seen> copies = mirrors();
    for (const char* name : {"exported", "inner", "alpha", "beta"}) {
        ASSERT_EQ(copies.count(name), 1u) << name;
        EXPECT_FALSE(copies[name].masterId.empty()) << name;
    }
    EXPECT_EQ(copies.count("private"), 0u);
    EXPECT_EQ(copies["exported"].parent, mountPoint);
    EXPECT_EQ(copies["inner"].parent, copies["exported"].id);
    EXPECT_EQ(copies["alpha"].parent, copies["inner"].id);
    EXPECT_EQ(copies["exported"].masterId, exported);
    EXPECT_EQ(copies["inner"].masterId, inner);
}


TEST_F(GridStations, ChangesMadeWhileTheOtherSideIsDownMeetAtTheNextSynchronisation) {
    runUntilSynchronised(4, 1);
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
    ASSERT_TRUE(
        satellite.waitLog("Discovered locally created object that needs to be propagated"));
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

}  // namespace
