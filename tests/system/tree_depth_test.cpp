// The whole server, every real program of its table on a database that
// kelvun-createdb made, against a tree of objects as deep as the readers of
// a select carry, and deeper. A create or a move one level past that depth
// is refused with its answer; a database stored with a deeper tree starts,
// serves a login and names the object past the depth, every program that
// selects the tree logs its refusal and goes on, and once the branch is
// moved up (and the domains below it, which do not move, deleted) they all
// have the whole tree again. No program ends through any of it.
#include "server/database/dbcache/tree_depth.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/cgi/program_run.h"
#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/system/created_database.h"
#include "tql/md5.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;

const char* const kPassword = "deep-tree-admin";
const char* const kDeepPassword = "deep-user-pw";
const std::string kBin = KELVUN_BIN_DIR;

const std::string& tooDeep() {
    static const std::string text = "Object would lie deeper than " +
                                    std::to_string(dbcache::kMaxObjectLevel) +
                                    " levels below the root";
    return text;
}

// The refusal that a select of the stored deep tree meets.
const std::string kNestedTooDeep = "(14, Select result nested deeper than 64)";

class TreeDepthInServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        // The programs whose selects of the tree say so only in their
        // debugging lines.
        d.addSetting("log_alarm_debug = true");
        d.addSetting("log_snmp_debug = true");
        d.addSetting("log_report_debug = true");
        d.addSetting("log_scan_debug = true");
    }

    void start() {
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    }

    // kvquery against the front end as the administrator.
    cgitest::RunResult query(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kBin + "/kvquery", "-p", std::to_string(front.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return cgitest::runProgram(
            argv, {"PATH=/usr/bin:/bin", std::string("KVQUERY_PASSWORD=") + kPassword}, "", 60);
    }
    // The version of an object as a select reads it now; "" after a
    // failure of the test.
    std::string versionOf(const std::string& id) {
        const auto r = query({"select", id, "."});
        std::smatch m;
        if (!std::regex_search(r.out, m,
                               std::regex(" " + std::regex_replace(id, std::regex("\\."), "\\.") +
                                          " v([0-9.]+)"))) {
            ADD_FAILURE() << id << ": " << r.out << r.err;
            return "";
        }
        return m[1].str();
    }

    // A create through the client protocol, as a user's client sends it.
    std::unique_ptr<protocol::Response> create(testclient::AdminClient& admin,
                                               const std::string& parent,
                                               const std::string& className,
                                               const std::string& name) {
        auto* request = new protocol::CreateReq;
        request->parentId = parent;
        request->className = className;
        request->properties.emplace_back(testclient::textProperty("name", name));
        return admin.ask(request);
    }
    // A move of the object below the parent, its version given.
    std::unique_ptr<protocol::Response> move(testclient::AdminClient& admin, const std::string& id,
                                             const std::string& version,
                                             const std::string& parent) {
        auto* request = new protocol::UpdateReq;
        request->id = id;
        request->version = version;
        auto parentId = std::make_unique<protocol::Property>();
        tql::encode(*parentId, "parentId", 7, parent);
        request->properties.emplace_back(std::move(parentId));
        return admin.ask(request);
    }

    // Every program still up and the daemon still serving a login; then
    // the orderly end.
    void expectServingThenStop() {
        EXPECT_FALSE(d.logHas("terminated unexpectedly")) << d.log();
        EXPECT_FALSE(d.checkExit()) << d.log() << d.errors();
        testclient::AdminClient later;
        EXPECT_EQ(later.open(front.port(), "admin", kPassword), "") << d.log();
        d.signal(SIGTERM);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
        EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
        EXPECT_FALSE(d.logHas("terminated unexpectedly")) << d.log();
    }

    // The dotted path of the domain of the deep user, and a login of that
    // user there.
    static std::string deepPath() {
        std::string path;
        for (int i = 1; i < dbcache::kMaxObjectLevel; ++i)
            path += (i == 1 ? "deep" : ".deep") + std::to_string(i);
        return path;
    }
    cgitest::RunResult deepLogin() {
        return cgitest::runProgram(
            {kBin + "/kvquery", "-p", std::to_string(front.port()), "-u", "deepuser", "-d",
             deepPath(), "select", "0.1", "."},
            {"PATH=/usr/bin:/bin", std::string("KVQUERY_PASSWORD=") + kDeepPassword}, "", 60);
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
};

TEST_F(TreeDepthInServer, ACreateAndAMoveOfASubtreeOneLevelPastTheDepthAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(front.port(), "admin", kPassword), "") << d.log();
    // chain[k]: the domain at level k.
    std::vector<std::string> chain{admin.rootId};
    for (int level = 1; level <= dbcache::kMaxObjectLevel; ++level) {
        auto answer = create(admin, chain.back(), "Domain", "level" + std::to_string(level));
        ASSERT_NE(answer, nullptr) << "level " << level << d.log();
        const auto* made = dynamic_cast<const protocol::CreateResp*>(answer->resp.get());
        ASSERT_NE(made, nullptr) << "level " << level << ": " << testclient::errorText(*answer);
        chain.push_back(made->newId);
    }
    auto refused = create(admin, chain.back(), "Domain", "one too deep");
    ASSERT_NE(refused, nullptr) << d.log();
    EXPECT_NE(testclient::errorText(*refused).find(tooDeep()), std::string::npos)
        << testclient::errorText(*refused);

    // A node with a check in its group of network checks: the check lies
    // two levels below the node, the group between them.
    auto nodeMade = create(admin, admin.rootId, "Node", "moved");
    ASSERT_NE(nodeMade, nullptr) << d.log();
    const auto* node = dynamic_cast<const protocol::CreateResp*>(nodeMade->resp.get());
    ASSERT_NE(node, nullptr) << testclient::errorText(*nodeMade);
    const auto check = query({"create", node->newId + ".0", "Check", "remoteType@=6",
                              "port#=" + std::to_string(front.port()), "frequency#=60"});
    ASSERT_EQ(check.status, 0) << check.out << check.err;

    // Below the domain of level 24 the node alone would fit, its check not.
    const int past = dbcache::kMaxObjectLevel - 2;
    auto tooFar = move(admin, node->newId, node->newVersion, chain[past]);
    ASSERT_NE(tooFar, nullptr) << d.log();
    EXPECT_NE(testclient::errorText(*tooFar).find(tooDeep()), std::string::npos)
        << testclient::errorText(*tooFar);
    auto fits = move(admin, node->newId, versionOf(node->newId), chain[past - 1]);
    ASSERT_NE(fits, nullptr) << d.log();
    EXPECT_NE(dynamic_cast<const protocol::UpdateResp*>(fits->resp.get()), nullptr)
        << testclient::errorText(*fits);

    expectServingThenStop();
}

// The lines by which the programs whose selects reach down the stored tree
// tell that a select of it was refused.
const std::vector<std::string>& refusals() {
    static const std::vector<std::string> lines = {
        "[ncup]: Error in select " + kNestedTooDeep + ": keeping the last domain tree",
        "[rmch]: Remcheck: error in select " + kNestedTooDeep + ": keeping the last checks",
        "[snmp]: Snmpcheck: error in select " + kNestedTooDeep + ": keeping the last checks",
        "[alrm]: Alarm: error in select " + kNestedTooDeep + ": keeping the last tree",
        "[skio]: Domain hierarchy update failed with status 14 (Select result nested deeper "
        "than 64): keeping the last hierarchy",
    };
    return lines;
}

TEST_F(TreeDepthInServer, AStoredTreeTooDeepServesAndIsWholeOnceItsBranchIsMovedUp) {
    using namespace dbmstest;
    constexpr int32_t kDomainType = 1;
    constexpr int kDomains = 64;
    testsupport::LoopbackPort probed;
    {
        // Written as before creates were bounded in depth: 64 nested
        // domains, a node at the bottom with a TCP check.
        OpenedDatabase db(d.dir() + "/main.odb");
        mdb::NodeId parent{0, 1};
        for (int i = 0; i < kDomains; ++i) {
            const mdb::NodeId id{7, static_cast<uint32_t>(100 + i)};
            db.storeObject(id, parent, kDomainType, "deep" + std::to_string(i + 1));
            parent = id;
        }
        db.storeObject({7, 200}, parent, kNodeType, "localhost");
        Values tcp;
        tcp.push_back(std::make_unique<mdb::PropertyBool>(502, true));
        tcp.push_back(enumerated(kRemoteType, 6));
        tcp.push_back(unsignedValue(kFrequency, 60));
        tcp.push_back(unsignedValue(508, probed.port()));
        tcp.push_back(series(kTsdbIndex, 1));
        db.storeObject({7, 201}, {7, 200}, kNetCheckType, "", borrowed(tcp));
        // Beside it a node with a group of SNMP checks, for the SNMP
        // checker; the check names no MIB object, so this node does not
        // move, and goes with the domains.
        db.storeObject({7, 220}, parent, kNodeType, "snmphost");
        db.storeObject({7, 221}, {7, 220}, kSnmpGroupType, "");
        Values snmp;
        snmp.push_back(unsignedValue(kFrequency, 60));
        snmp.push_back(series(kTsdbIndex, 2));
        db.storeObject({7, 222}, {7, 221}, kSnmpCheckType, "", borrowed(snmp));
        // A user of a domain at the depth that stays, whose login needs the
        // front end's tree down to it.
        Values user;
        user.push_back(text(900, "Deep User"));
        user.push_back(text(901, security::md5Hex(kDeepPassword).c_str()));
        db.storeObject({7, 210}, {7, static_cast<uint32_t>(100 + dbcache::kMaxObjectLevel - 2)},
                       kUserType, "deepuser", borrowed(user));
        // Records stored beside the server are in none of its mark lists:
        // an older format has the server build them at its start.
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    const int level = dbcache::kMaxObjectLevel + 1;
    const std::string top = "7." + std::to_string(100 + level - 1);
    EXPECT_TRUE(d.waitLog("[dbms]: Object " + top + " lies " + std::to_string(level) +
                          " levels below the root, deeper than the " +
                          std::to_string(dbcache::kMaxObjectLevel) +
                          " that selects of the tree carry: move its branch up or delete it"))
        << d.log();
    for (const std::string& line : refusals()) EXPECT_TRUE(d.waitLog(line)) << line << d.log();
    // The reporter's and the scanner's selects stop above the deep branch
    // (the reports, the scans): whole from the start.
    for (const char* program : {"rept", "nets"}) {
        const std::string tag = std::string("[") + program + "]: ";
        EXPECT_TRUE(d.waitLog(tag + "Got new subscription update")) << program << d.log();
        EXPECT_FALSE(d.logHas(tag + "Error in select")) << program << d.log();
    }
    EXPECT_FALSE(d.logHas("[ncup]: Initializing...")) << d.log();
    EXPECT_FALSE(d.logHas("[rmch]: Got list of netchecks, total 1")) << d.log();
    EXPECT_FALSE(d.logHas("[snmp]: Done updating check configuration")) << d.log();
    const int alarmUpdates = countOf(d.log(), "[alrm]: Got new subscription update");
    // The administrator of the root domain logs in; the user of a domain
    // below it, which the front end does not know yet, does not.
    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(front.port(), "admin", kPassword), "") << d.log();
    EXPECT_NE(deepLogin().status, 0);
    EXPECT_TRUE(d.waitLog("to domain " + deepPath() + " as deepuser: Domain does not exist"))
        << d.log();

    // The node goes up to the root; the domains below the depth, which do
    // not move, are deleted.
    auto moved = move(admin, "7.200", versionOf("7.200"), admin.rootId);
    ASSERT_NE(moved, nullptr) << d.log();
    EXPECT_NE(dynamic_cast<const protocol::UpdateResp*>(moved->resp.get()), nullptr)
        << testclient::errorText(*moved);
    const auto deleted = query({"delete", top, versionOf(top)});
    ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err << d.log();

    // The whole tree reaches every program that selects it.
    EXPECT_TRUE(d.waitLog("[ncup]: Initializing...")) << d.log();
    EXPECT_TRUE(d.waitLog("[rmch]: Got list of netchecks, total 1")) << d.log();
    EXPECT_TRUE(d.waitLog("[snmp]: Done updating check configuration (0 checks).")) << d.log();
    EXPECT_TRUE(waitFor([&] {
        return countOf(d.log(), "[alrm]: Got new subscription update") > alarmUpdates;
    })) << d.log();
    EXPECT_TRUE(waitFor([&] { return deepLogin().status == 0; })) << d.log();
    // The front end's line reaches the server log through the daemon, after
    // the login's answer: it is waited for.
    const std::regex success("Successful login from [^ ]+ \\(peer [^)]+\\) to domain " +
                             deepPath() + " as deepuser");
    EXPECT_TRUE(waitFor([&] { return std::regex_search(d.log(), success); })) << d.log();
    expectServingThenStop();
}

}  // namespace
