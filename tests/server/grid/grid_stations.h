// Two whole stations on loopback for the grid tests and benchmarks: a
// master and a satellite, each the real kelvund with its real database,
// time-series, front-end, router and grid synchronisation programs on
// files that kelvun-createdb made, with ports, run and registry
// directories of their own. The stations' keys, the link between them, the
// master's exported domain and the satellite's mount point are written
// into each database before its server starts, by the real database
// server under the test (Offline); so are the changes a test makes while a
// server is down, and the databases are read back the same way.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/property.h"
#include "queues/tql_codec.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/grid/router/test_keys.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/named_netns.h"

namespace gridstations {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;

inline constexpr uint32_t kMasterGid = 0x0a000001;
inline constexpr uint32_t kSatelliteGid = 0x0a000002;

inline constexpr uint32_t kName = 51;
inline constexpr uint32_t kActive = 502;
inline constexpr uint32_t kPort = 508;
inline constexpr uint32_t kGid = 3400;
inline constexpr uint32_t kExportPath = 3401;
inline constexpr uint32_t kMayAccept = 3430;
inline constexpr uint32_t kMayInitiate = 3431;
inline constexpr uint32_t kPeerAddress = 3432;
inline constexpr uint32_t kKeepAlive = 3433;
inline constexpr uint32_t kMasterId = 3800;
inline const tql::id_t kRoot{0, 1};

// The administrator's password of the stations' databases.
inline const char* const kAdminPassword = "grid-admin";

inline int createdb(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kAdminPassword, 1);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline tql::property_vector values(std::vector<tql::property_ptr> list) {
    tql::property_vector v;
    for (auto& p : list) v.push_back(std::move(p));
    return v;
}

inline tql::property_ptr text(uint32_t id, const std::string& value) {
    return tql::property_string_t::create(id, value);
}
inline tql::property_ptr gidValue(uint32_t id, uint32_t value) {
    return tql::property_gid_t::create(id, value);
}
inline tql::property_ptr flag(uint32_t id, bool value) {
    return tql::property_boolean_t::create(id, value);
}
inline tql::property_ptr number(uint32_t id, uint32_t value) {
    return tql::property_uint_t::create(id, value);
}
inline tql::property_ptr big(uint32_t id, const security::BigNum& value) {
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
    // The real time-series server beside it keeps the station's series
    // file in step with the objects made here (a new node's series, say).
    explicit Offline(const std::string& dir) {
        realTsdb_ = true;
        {
            db_.tsdbProgram = "kelvun-tsdb";
            db_.config.tsdb_buffer_entries = 64;
            db_.config.tsdb_buffer_write_min = 16;
            db_.config.tsdb_buffer_age_max = 600;
            db_.config.tsdb_buffer_flush_batch = 8;
        }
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
        // The real time-series server writes its buffers out as it ends.
        if (realTsdb_) {
            db_.send(queues::event_of<queues::SYS_EXIT>(dbmstest::kTsdb, 0));
            EXPECT_EQ(db_.exitCode(dbmstest::kTsdb), 0) << db_.stderrText(dbmstest::kTsdb);
        }
    }
    tql::id_t create(const tql::id_t& parent, uint32_t classId, tql::property_vector properties) {
        dbms::Tql_Create_Data c;
        c.parent_id = parent;
        c.class_ = classId;
        c.properties = std::move(properties);
        auto made =
            db_.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial_, std::move(c));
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
    // The series of an object: stores the records, and reads them all.
    void putSeries(const tql::id_t& id, uint32_t index, int32_t dataType,
                   tsdb::interval_vector records) {
        dbms::TSDB_Put_Data_Data put;
        put.id = id;
        put.index_property = index;
        put.data_type = dataType;
        put.data = std::move(records);
        auto done =
            db_.request<queues::RETURN_TSDB_PUT_DATA, queues::TSDB_PUT_DATA>(++serial_, put);
        EXPECT_EQ(done.status, 0) << (done.details.empty() ? "" : done.details.front().msg);
    }
    tsdb::interval_vector series(const tql::id_t& id, uint32_t index) {
        dbms::TSDB_Get_Data_Data get;
        get.id = id;
        get.index_property = index;
        get.raw = true;
        get.start = 0;
        get.end = INT32_MAX;
        auto found =
            db_.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial_, get);
        EXPECT_EQ(found.status, 0) << (found.details.empty() ? "" : found.details.front().msg);
        return std::move(found.data);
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
    bool realTsdb_ = false;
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
        const tql::id_t grid = db.create(kRoot, classid::GridConfig, values([&] {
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
                      const security::RsaKeyPair& peerSign =
                          wrongPeerSign ? *wrongPeerSign : other.sign;
                      v.push_back(big(3410, peerSign.n));
                      v.push_back(big(3411, peerSign.e));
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
                      v.push_back(text(kPeerAddress, other.address));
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
        {
            // The server and every program it starts live on the
            // station's host.
            std::unique_ptr<testsupport::InNamespace> host;
            if (!netns.empty()) {
                host = std::make_unique<testsupport::InNamespace>(netns);
                ASSERT_TRUE(host->entered()) << netns;
            }
            if (started)
                d.restart();
            else
                d.start();
        }
        started = true;
        ASSERT_TRUE(waitLog("All children up and running")) << d.log() << d.errors();
    }
    std::string runLog() const {
        const std::string all = d.log();
        return all.size() > mark ? all.substr(mark) : std::string();
    }
    bool logHas(const std::string& text) const { return runLog().find(text) != std::string::npos; }
    int count(const std::string& text) const { return countOf(runLog(), text); }
    // The lines of this run that hold text, a repeat the log folded into
    // "Last message repeated N times" counted N times.
    int lines(const std::string& text) const {
        const std::string log = runLog();
        const std::string folded = "Last message repeated ";
        int n = 0;
        bool last = false;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            at = end + 1;
            const size_t f = line.find(folded);
            if (last && f != std::string::npos) {
                n += std::atoi(line.c_str() + f + folded.size()) - 1;
                last = false;
                continue;
            }
            last = line.find(text) != std::string::npos;
            if (last) ++n;
        }
        return n;
    }
    // The same for a long run: the log is read on from where the last call
    // for this text stopped, whole lines only.
    int tally(const std::string& text) {
        Tally& t = tallies[text];
        if (t.at < mark) t = Tally{mark, 0};
        std::ifstream in(d.dir() + "/log/server.log", std::ios::binary);
        in.seekg(static_cast<std::streamoff>(t.at));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = more.rfind('\n');
        if (end == std::string::npos) return t.count;
        t.count += countOf(more.substr(0, end + 1), text);
        t.at += end + 1;
        return t.count;
    }
    // The process id of a program that this run of the server started.
    pid_t childPid(const std::string& program) const {
        const std::string log = runLog();
        const std::string text = "Spawned " + program + " with pid ";
        const size_t at = log.rfind(text);
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
    }
    bool waitLog(const std::string& text) {
        return waitFor([&] { return logHas(text) || d.checkExit(); }) && logHas(text);
    }
    void stop() {
        d.signal(SIGINT);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    }

    // Runs a client program of the build on the station's host, its
    // standard output kept in out when given; its exit status.
    int client(const std::string& program, std::vector<std::string> args,
               std::string* out = nullptr, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), std::string(KELVUN_BIN_DIR) + "/" + program);
        const std::string outFile = d.dir() + "/client.out";
        std::unique_ptr<testsupport::InNamespace> host;
        if (!netns.empty()) host = std::make_unique<testsupport::InNamespace>(netns);
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDWR);
            int to =
                out != nullptr ? ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : in;
            ::dup2(in, 0);
            ::dup2(to, 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> a;
            for (std::string& s : args) a.push_back(s.data());
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        host.reset();
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out != nullptr) *out = kelvund::daemontest::readFile(outFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    // kelvun-tool against the station's front end as its administrator.
    int tool(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> argv = {"-s", "127.0.0.1", "-p", std::to_string(front.port()),
                                         "-l", "admin",     "-P", kAdminPassword};
        argv.insert(argv.end(), args.begin(), args.end());
        return client("kelvun-tool", argv, out);
    }

    uint32_t gid;
    uint32_t peer;
    std::string role;
    security::RsaKeyPair sign;
    security::RsaKeyPair crypt;
    testsupport::LoopbackPort front;
    // Where the peer reaches the station, and the network namespace of its
    // host (none: the test's own).
    std::string address = "127.0.0.1";
    std::string netns;
    Daemon d{Daemon::allPrograms()};
    // Set: the station holds this signing key for its peer instead of the
    // peer's own.
    const security::RsaKeyPair* wrongPeerSign = nullptr;
    size_t mark = 0;
    bool started = false;
    struct Tally {
        size_t at = 0;
        int count = 0;
    };
    std::map<std::string, Tally> tallies;
    // What the station's database holds besides the grid objects.
    std::function<void(Offline&)> seed_;
};

}  // namespace gridstations
