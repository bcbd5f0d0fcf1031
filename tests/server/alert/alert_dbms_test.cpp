// kelvun-alert and the lock library against the real kelvun-dbms, with the
// test in the daemon's place: two test siblings racing for one lock and
// for one path's usage, the real kelvun-alert making status and downtime
// jobs that the test reads back from the database (the status change sent
// by a stand-in of the alarm process), its event-log entries on a syslog
// socket of the test, and the locks that an ended or killed run left
// released at the next start, while another worker's lock stays. With the
// real kelvun-alert-worker and an SMTP sink on loopback (python3-aiosmtpd):
// a due job is mailed and deleted, a refused one is retried on the retry
// schedule until it is given up, and a path usage that another worker holds
// defers the job by five seconds without a write. A Direct-SMS job goes
// through the worker to a scripted modem on a pseudo-terminal, a worker
// killed mid-dialogue is one failed attempt, and a custom script gets the
// notification as data in an environment of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/utime.h"
#include "server/alert/job_store.h"
#include "tests/platform/datagrams.h"
#include "tests/server/alert/alert_server.h"
#include "tests/support/fake_modem.h"

namespace {

using alerttest::kAlert;
using alerttest::kName;
using alerttest::kRoot;
using alerttest::kStatus;
using dbmstest::FakeDaemon;

constexpr queues::queue_t kLockerA = 21;
constexpr queues::queue_t kLockerB = 22;
constexpr uint32_t kMembers = 1300;
constexpr uint32_t kAttemptNo = 3910;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kEndTime = 336;

class AlertDbms : public ::testing::Test, protected alerttest::AlertServer {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            for (const skeleton::LogLine& l : d.logs)
                if (l.from == kAlert) std::fprintf(stderr, "alrt: %s\n", l.text.c_str());
            std::fprintf(stderr, "alert stderr: %s\n", d.stderrText(kAlert).c_str());
        }
        for (queues::queue_t q : {kLockerA, kLockerB, dbmstest::kAlarm})
            if (d.children.count(q) != 0 && !d.children[q].ended) d.command(q, "close");
        if (d.children.count(kAlert) != 0 && !d.children[kAlert].ended) {
            d.send(queues::event_of<queues::SYS_EXIT>(kAlert, 0));
            EXPECT_EQ(d.exitCode(kAlert), 0) << d.stderrText(kAlert);
        }
        if (!stopped) {
            EXPECT_EQ(d.stop(), 0) << d.stderrText();
        }
    }

    void update(const tql::id_t& id, uint32_t class_, tql::property_vector v) {
        auto o = fetch(id, class_);
        ASSERT_TRUE(o);
        dbms::Tql_Update_Data u;
        u.id = id;
        u.version = o->version;
        u.properties = std::move(v);
        auto r = d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, std::move(u));
        EXPECT_EQ(r.status, 0) << alerttest::details(r.details);
    }

    tql::id_t alertPath(bool downtimes) {
        if (user.empty()) user = makeUser("anna");
        tql::property_vector more;
        addBooleanProperty(more, 1227, downtimes);
        return makePath(user, 4, "anna@example.invalid",
                        (downtimes ? "mail " : "mail, no downtimes ") + std::to_string(++paths),
                        std::move(more));
    }

    // A mail job for the test's path, due dueIn seconds from now.
    tql::id_t notificationJob(uint32_t worker, int64_t dueIn = 0) {
        if (path.empty()) path = alertPath(true);
        tql::property_vector v;
        tql::object_ref_t ref;
        ref.id = path;
        addObjectProperty(v, alert::prop::path, ref);
        addEnumProperty(v, alert::prop::method, 4, alert::kPathTypeEnum);
        addEnumProperty(v, alert::prop::alertNotifyJobType, 1, alert::kJobTypeEnum);
        addDateProperty(v, alert::prop::transmissionDue, utime_now().sec + dueIn);
        v.emplace_back(tql::property_uint_t::create(alert::prop::workerNode, worker));
        return create(kRoot, classid::NotificationJob, std::move(v));
    }

    std::string ask(queues::queue_t q, const std::string& command) {
        d.command(q, command);
        auto e = d.take(q, queues::RETURN_PURE_ENTROPY);
        EXPECT_TRUE(e) << command;
        return e ? static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload : "";
    }
    void startLockers(std::vector<queues::queue_t> queues = {kLockerA, kLockerB}) {
        for (queues::queue_t q : queues) {
            d.spawn(q, std::string(KELVUN_BIN_DIR) + "/kelvun-fake-locker", {std::to_string(q)},
                    false);
            ASSERT_TRUE(d.runUntil([&] {
                for (const dbmstest::Recorded& r : d.recorded)
                    if (r.from == q && r.what == "INIT_OK") return true;
                return d.children[q].ended;
            }));
        }
    }
    void startAlert() { ASSERT_TRUE(AlertServer::startAlert()) << d.stderrText(kAlert); }
    void startSink() { ASSERT_TRUE(AlertServer::startSink()); }
    // Runs the daemon's loop until done holds, looking at it at least once
    // a second: for conditions that no message to the daemon announces.
    bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
        for (int k = 0; k < seconds; ++k)
            if (d.runUntil(done, 1)) return true;
        return done();
    }

    tql::id_t user;
    tql::id_t path;
    int paths = 0;
    bool stopped = false;
};

TEST_F(AlertDbms, TwoWorkersRacingForOneLockHaveOneWinnerEachRound) {
    startLockers();
    const tql::id_t job = notificationJob(0);
    const std::string fetchJob = "fetch " + tql::id_t::toString(job) + " 76";
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(ask(kLockerA, fetchJob), "fetched");
        ASSERT_EQ(ask(kLockerB, fetchJob), "fetched");
        // Both requests are on their way before either answer is read.
        d.command(kLockerA, "lock");
        d.command(kLockerB, "lock");
        auto a = d.take(kLockerA, queues::RETURN_PURE_ENTROPY);
        auto b = d.take(kLockerB, queues::RETURN_PURE_ENTROPY);
        ASSERT_TRUE(a && b);
        const std::string ra = static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*a).payload;
        const std::string rb = static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*b).payload;
        ASSERT_TRUE((ra == "won") != (rb == "won")) << round << ": " << ra << " " << rb;
        ASSERT_EQ(ask(ra == "won" ? kLockerA : kLockerB, "unlock"), "unlocked");
    }
    // A copy older than the database loses.
    ASSERT_EQ(ask(kLockerA, fetchJob), "fetched");
    ASSERT_EQ(ask(kLockerB, fetchJob), "fetched");
    ASSERT_EQ(ask(kLockerB, "lock"), "won");
    ASSERT_EQ(ask(kLockerB, "unlock"), "unlocked");
    EXPECT_EQ(ask(kLockerA, "lock"), "lost");

    // A release after another worker's update writes nothing.
    ASSERT_EQ(ask(kLockerA, fetchJob), "fetched");
    ASSERT_EQ(ask(kLockerA, "lock"), "won");
    ASSERT_EQ(ask(kLockerB, fetchJob), "fetched");
    ASSERT_EQ(ask(kLockerB, "update 7"), "updated");
    EXPECT_EQ(ask(kLockerA, "release 1"), "released");
    auto stored = fetch(job, classid::NotificationJob);
    ASSERT_TRUE(stored);
    EXPECT_EQ(alert::unsignedOf(*stored, kAttemptNo, 0), 7u);
    EXPECT_EQ(alert::unsignedOf(*stored, alert::prop::workerNode, 0), 1u);
}

TEST_F(AlertDbms, TwoWorkersSelectingOnePathClaimItsUsageOnce) {
    startLockers();
    const tql::id_t p = alertPath(true);
    tql::property_vector g;
    tql::object_ref_t ref;
    ref.id = p;
    appendStringProperty(g, kName, "ops");
    g.emplace_back(tql::property_object_set_t::create(kMembers, tql::object_set_t{ref}));
    const tql::id_t group = create(kRoot, classid::AlertGroup, std::move(g));
    tql::property_vector n;
    appendStringProperty(n, kName, "web");
    const tql::id_t node = create(kRoot, classid::Node, std::move(n));
    tql::property_vector u;
    addObjectProperty(u, alert::prop::path, ref);
    addDateProperty(u, 1240, 0);
    addEnumProperty(u, kStatus, 1, 0x10005);
    u.emplace_back(tql::property_uint_t::create(alert::prop::workerNode, 0));
    const tql::id_t usage = create(node, classid::AlertPathUsage, std::move(u));
    const std::string claim =
        "claim " + tql::id_t::toString(group) + " " + tql::id_t::toString(node);
    for (int round = 0; round < 50; ++round) {
        d.command(kLockerA, claim);
        d.command(kLockerB, claim);
        auto a = d.take(kLockerA, queues::RETURN_PURE_ENTROPY);
        auto b = d.take(kLockerB, queues::RETURN_PURE_ENTROPY);
        ASSERT_TRUE(a && b);
        const std::string ra = static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*a).payload;
        const std::string rb = static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*b).payload;
        ASSERT_EQ((ra == "entries 1") + (rb == "entries 1"), 1) << round << ": " << ra << ", " << rb;
        ASSERT_EQ(ra == "entries 0" || rb == "entries 0", true) << ra << ", " << rb;
        EXPECT_EQ(alert::unsignedOf(*fetch(usage, classid::AlertPathUsage), alert::prop::workerNode,
                                    9),
                  1u);
        tql::property_vector free;
        free.emplace_back(tql::property_uint_t::create(alert::prop::workerNode, 0));
        update(usage, classid::AlertPathUsage, std::move(free));
    }
}

TEST_F(AlertDbms, AStartReleasesOnlyTheLocksItsEndedRunLeft) {
    // Not due while the release is looked at: a due job would be taken up
    // again at once, and its worker set anew before the test reads it.
    const tql::id_t left = notificationJob(1, 3600);
    const tql::id_t foreign = notificationJob(1);
    {
        std::ofstream out(d.dir() + "/kelvun-alert.locks");
        out << tql::id_t::toString(left) << " 76 3309\n";
    }
    d.config.mail_server = "mail.invalid";
    startAlert();
    ASSERT_TRUE(alertLog("Released the lock that an ended run left on " +
                         tql::id_t::toString(left)));
    EXPECT_EQ(alert::unsignedOf(*fetch(left, classid::NotificationJob), alert::prop::workerNode, 9),
              0u);
    EXPECT_EQ(
        alert::unsignedOf(*fetch(foreign, classid::NotificationJob), alert::prop::workerNode, 9),
        1u);
    // The released job, once due, is taken up again.
    tql::property_vector due;
    addDateProperty(due, alert::prop::transmissionDue, utime_now().sec);
    update(left, classid::NotificationJob, std::move(due));
    EXPECT_TRUE(alertLog("Testing anna: mail 1 "));
}

TEST_F(AlertDbms, AKilledRunsUsageClaimIsReleasedAtTheNextStart) {
    const tql::id_t p = alertPath(true);
    tql::property_vector g;
    tql::object_ref_t ref;
    ref.id = p;
    appendStringProperty(g, kName, "ops");
    g.emplace_back(tql::property_object_set_t::create(kMembers, tql::object_set_t{ref}));
    const tql::id_t group = create(kRoot, classid::AlertGroup, std::move(g));
    tql::property_vector n;
    appendStringProperty(n, kName, "web");
    const tql::id_t node = create(kRoot, classid::Node, std::move(n));
    // A lock of another worker, which no start of ours may touch.
    startLockers({kLockerA});
    const tql::id_t foreign = notificationJob(0);
    ASSERT_EQ(ask(kLockerA, "fetch " + tql::id_t::toString(foreign) + " 76"), "fetched");
    ASSERT_EQ(ask(kLockerA, "lock"), "won");

    startAlert();
    alert::Forecast_Warning_Data warning;
    warning.check = node;
    warning.host = node;
    warning.alertGroup = group;
    warning.status = 13;
    d.send(queues::event_of<queues::FORECAST_WARNING>(kAlert, 0, warning));
    ASSERT_TRUE(alertLog("Created NotificationJob id "));
    // The forecast's job holds the path's usage below the node.
    auto usages = [&] {
        dbms::Tql_Select_Data s;
        s.root_ids = {node};
        auto any = tql::select_node_t::create(classid::Dot, 0);
        any->addNext(tql::select_node_t::create(classid::AlertPathUsage, 2));
        s.pattern = deep_ptr<tql::select_node_t>(std::move(any));
        auto r = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        std::vector<tql::select_result_t> out;
        if (!r.res.empty() && r.res.front())
            for (const auto& c : r.res.front()->children) out.push_back(*c);
        return out;
    };
    ASSERT_EQ(usages().size(), 1u);
    const tql::id_t usage = usages().front().id;
    EXPECT_EQ(alert::unsignedOf(usages().front(), alert::prop::workerNode, 9), 1u);

    // Killed while it holds the claim: nothing of it clears the usage, and
    // the server goes down with it.
    d.children[kAlert].proc.kill();
    ASSERT_TRUE(d.ended(kAlert));
    EXPECT_EQ(alert::unsignedOf(usages().front(), alert::prop::workerNode, 9), 1u);
    d.command(kLockerA, "close");
    ASSERT_TRUE(d.ended(kLockerA));
    ASSERT_EQ(d.stop(), 0);
    stopped = true;

    // The next start of the server on the same database and data
    // directory.
    FakeDaemon next;
    std::filesystem::copy_file(d.dbPath(), next.dbPath(),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(d.dir() + "/kelvun-alert.locks", next.dir() + "/kelvun-alert.locks");
    next.config.log_mask = 0x40;
    next.start();
    ASSERT_TRUE(next.waitInitialized()) << next.stderrText();
    next.spawn(kAlert, std::string(KELVUN_BIN_DIR) + "/kelvun-alert", {}, false);
    const std::string released = "Released the lock that an ended run left on " +
                                 tql::id_t::toString(usage);
    EXPECT_TRUE(next.runUntil([&] {
        return next.logFrom(kAlert, released) != nullptr || next.children[kAlert].ended;
    }));
    EXPECT_NE(next.logFrom(kAlert, released), nullptr) << next.stderrText(kAlert);
    auto workerOf = [&](const tql::id_t& id, uint32_t class_) {
        dbms::Tql_Select_Data s;
        s.root_ids = {id};
        s.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(class_, 2));
        auto r = next.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        if (r.res.empty() || !r.res.front()) return 9u;
        return alert::unsignedOf(*r.res.front(), alert::prop::workerNode, 9);
    };
    EXPECT_EQ(workerOf(usage, classid::AlertPathUsage), 0u);
    EXPECT_EQ(workerOf(foreign, classid::NotificationJob), 1u) << "another worker's lock stays";
    next.send(queues::event_of<queues::SYS_EXIT>(kAlert, 0));
    EXPECT_EQ(next.exitCode(kAlert), 0) << next.stderrText(kAlert);
    EXPECT_EQ(next.stop(), 0) << next.stderrText();
}

TEST_F(AlertDbms, StatusChangesAndDowntimesBecomeJobsInTheDatabase) {
    testsupport::Datagrams syslog(d.dir() + "/syslog");
    ASSERT_TRUE(syslog.bound());
    ::setenv("KELVUN_SYSLOG_SOCKET", syslog.address().c_str(), 1);
    d.config.alert_to_event_log = true;

    tql::property_vector v;
    tql::object_ref_t ref;
    appendStringProperty(v, kName, "ops");
    const tql::id_t p1 = alertPath(true);
    const tql::id_t p2 = alertPath(false);
    ref.id = p1;
    tql::object_set_t members{ref};
    ref.id = p2;
    members.insert(ref);
    v.emplace_back(tql::property_object_set_t::create(kMembers, members));
    const tql::id_t group = create(kRoot, classid::AlertGroup, std::move(v));

    tql::property_vector n;
    appendStringProperty(n, kName, "web server");
    ref.id = group;
    addObjectProperty(n, alert::prop::alertGroup, ref);
    const tql::id_t node = create(kRoot, classid::Node, std::move(n));

    startAlert();
    ASSERT_TRUE(alertLog("In update of " + tql::id_t::toString(node)));

    // The change comes from a stand-in of the alarm process on its queue.
    startLockers({dbmstest::kAlarm});
    const int64_t sent = utime_now().sec;
    ASSERT_EQ(ask(dbmstest::kAlarm, "status " + tql::id_t::toString(node) + " " +
                                        tql::id_t::toString(node) + " 1 13"),
              "sent");
    ASSERT_TRUE(d.runUntil([&] { return alertLogCount("Created NotificationJob id") == 2; }));
    std::vector<tql::select_result_t> made = jobs();
    ASSERT_EQ(made.size(), 2u);
    std::set<tql::id_t> paths;
    for (const tql::select_result_t& j : made) {
        tql::object_ref_t r;
        j.getProperty(alert::prop::path).getObject(r);
        paths.insert(r.id);
        EXPECT_EQ(alert::unsignedOf(j, alert::prop::alertNotifyJobType, 9), 0u);
        EXPECT_EQ(alert::unsignedOf(j, kStatus, 0), 13u);
        EXPECT_GE(alert::dueOf(j), sent);
        j.getProperty(alert::prop::alertNotifyObject).getObject(r);
        EXPECT_EQ(r.id, node);
    }
    EXPECT_EQ(paths, (std::set<tql::id_t>{p1, p2}));
    const std::optional<std::string> entry = syslog.next();
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("event 0xC0000102: Root_domain web_server Checkin Checkin OK Alert "
                          "Description_not_implemented"),
              std::string::npos)
        << *entry;

    // The group loses a member: that path's job goes.
    tql::property_vector g;
    ref.id = p1;
    g.emplace_back(tql::property_object_set_t::create(kMembers, tql::object_set_t{ref}));
    update(group, classid::AlertGroup, std::move(g));
    ASSERT_TRUE(alertLog("Deleted NotificationJob with id "));
    EXPECT_EQ(jobs().size(), 1u);

    // A new expected event: one downtime job for the path that wants
    // downtimes.
    tql::property_vector planName;
    appendStringProperty(planName, kName, "maintenance");
    const tql::id_t plan = create(node, classid::Plan, std::move(planName));
    tql::property_vector e;
    addDateProperty(e, kStartTime, sent + 3600);
    addDateProperty(e, kEndTime, sent + 7200);
    create(plan, classid::ExpectedEvent, std::move(e));
    ASSERT_TRUE(d.runUntil([&] { return alertLogCount("Created NotificationJob id") == 3; }));
    size_t downtimeJobs = 0;
    for (const tql::select_result_t& j : jobs())
        if (alert::unsignedOf(j, alert::prop::alertNotifyJobType, 9) == 2) ++downtimeJobs;
    EXPECT_EQ(downtimeJobs, 1u);
    ::unsetenv("KELVUN_SYSLOG_SOCKET");
}

TEST_F(AlertDbms, ADueJobIsMailedAndThenDeleted) {
    startSink();
    path = alertPath(true);
    const tql::id_t job = notificationJob(0);
    d.config.log_mask = 0x44;
    startAlert();
    ASSERT_TRUE(alertLog("Testing anna: mail 1 (Plaintext e-mail -> anna@example.invalid)"));
    ASSERT_TRUE(alertLog("Mailing completed"));
    ASSERT_TRUE(alertLog("Successfully released lock on id " + tql::id_t::toString(job)));
    EXPECT_NE(d.logFrom(kAlert, "path_success: " + tql::id_t::toString(path)), nullptr);
    EXPECT_EQ(fetch(job, classid::NotificationJob), nullptr);
    const std::string mail = sunkMail(1);
    EXPECT_NE(mail.find("\r\nTo: anna@example.invalid\r\n"), std::string::npos) << mail;
    // The script variables travel as headers.
    EXPECT_NE(mail.find("\r\nX-Kv-Type: test\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\r\nX-Kv-User-Name: anna\r\n"), std::string::npos) << mail;
}

// The database answers a select of a node's usages with nothing when the
// node has none yet: the first status job of a path makes the usage and
// goes out, rather than waiting for a usage that nobody makes.
TEST_F(AlertDbms, AFirstStatusJobOfANodeMakesItsUsageAndIsMailed) {
    startSink();
    path = alertPath(true);
    const tql::id_t node = makeNode("mail server");
    const tql::id_t job = statusJob(path, 4, node, utime_now().sec);
    d.config.log_mask = 0x44;
    startAlert();
    ASSERT_TRUE(alertLog("Mailing completed"));
    ASSERT_TRUE(alertLog("Successfully released lock on id " + tql::id_t::toString(job)));
    EXPECT_EQ(fetch(job, classid::NotificationJob), nullptr);
    EXPECT_NE(sunkMail(1).find("\r\nTo: anna@example.invalid\r\n"), std::string::npos);
    const std::vector<tql::select_result_t> usages = below(node, classid::AlertPathUsage);
    ASSERT_EQ(usages.size(), 1u);
    tql::object_ref_t ref;
    usages.front().getProperty(alert::prop::path).getObject(ref);
    EXPECT_EQ(ref.id, path);
    EXPECT_EQ(alert::unsignedOf(usages.front(), alert::prop::workerNode, 9), 0u);
}

// An HTML status mail carries the node's lamp as an image part, read from
// the configured resource directory (the build's web directory, where the
// picture maker draws the lamps) rather than from the working directory.
TEST_F(AlertDbms, AnHtmlStatusMailAttachesTheLampFromTheResourceDirectory) {
    startSink();
    d.config.resource_directory =
        (std::filesystem::path(KELVUN_BIN_DIR).parent_path() / "web").string();
    if (user.empty()) user = makeUser("anna");
    path = makePath(user, 0, "anna@example.invalid", "html mail");
    const tql::id_t node = makeNode("web server");
    statusJob(path, 0, node, utime_now().sec);
    d.config.log_mask = 0x44;
    startAlert();
    ASSERT_TRUE(alertLog("Mailing completed"));
    EXPECT_EQ(d.logFrom(kAlert, "Error loading resource"), nullptr);
    const std::string mail = sunkMail(1);
    // The node has no checks: the blank lamp, referred to and attached.
    EXPECT_NE(mail.find("cid:bl"), std::string::npos) << mail;
    const std::size_t part = mail.find("Content-ID: <bl>\r\n");
    ASSERT_NE(part, std::string::npos) << mail;
    const std::size_t body = mail.find("\r\n\r\n", part);
    ASSERT_NE(body, std::string::npos);
    // Base64 of the PNG signature.
    EXPECT_EQ(mail.substr(body + 4, 11), "iVBORw0KGgo") << mail.substr(part, 200);
}

// The pid of kelvun-alert's one running child, 0 while it has none.
pid_t workerOf(pid_t alert) {
    std::ifstream in("/proc/" + std::to_string(alert) + "/task/" + std::to_string(alert) +
                     "/children");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Seven-bit GSM text of an SMS-SUBMIT PDU in hexadecimal (no service
// centre octets before it: the modem was given none), for the characters
// that the default alphabet shares with ASCII.
std::string pduText(const std::string& hex) {
    std::vector<uint8_t> o;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        o.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // Centre length, first octet, reference, then the address: its length
    // in digits and its type; then protocol, scheme and validity.
    std::size_t at = 1 + o[0] + 2;
    at += 2 + (o[at] + 1) / 2 + 2;
    if ((o[1 + o[0]] & 0x18) != 0) ++at;
    const std::size_t septets = o[at++];
    std::string text;
    for (std::size_t k = 0; k < septets; ++k) {
        const std::size_t bit = k * 7;
        unsigned v = o[at + bit / 8] >> (bit % 8);
        if (bit % 8 > 1 && at + bit / 8 + 1 < o.size()) v |= o[at + bit / 8 + 1] << (8 - bit % 8);
        text += static_cast<char>(v & 0x7f);
    }
    return text;
}

// A status job on a Direct-SMS path goes to the modem of kelvun-alert-worker
// in PDU mode: the whole dialogue, and the subject and text in the PDU.
TEST_F(AlertDbms, AStatusJobOnADirectSmsPathIsSentThroughTheModem) {
    testsupport::FakeModem modem({{"ATZ\r", "\r\nOK\r\n"},
                                  {"at+cpin?\r", "\r\n+CPIN: READY\r\n"},
                                  {"at+cmgf=0\r", "\r\nOK\r\n"},
                                  {"at+cmgs=", "\r\n> "},
                                  {"\x1a", "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
                                  {"at+cmgl=4\r", "\r\nOK\r\n"}});
    ASSERT_FALSE(modem.path().empty());
    d.config.modem_port = modem.path();
    d.config.modem_init = "ATZ";
    d.config.modem_options = {};
    d.config.modem_baud_rate = 9600;
    d.config.modem_pager_timeout = 5;
    user = makeUser("anna");
    path = makePath(user, 3, "+4912345", "sms");
    const tql::id_t node = makeNode("router");
    const tql::id_t job = statusJob(path, 3, node, utime_now().sec);
    d.config.log_mask = 0x44;
    startAlert();
    ASSERT_TRUE(alertLog("pager returned with success"));
    ASSERT_TRUE(alertLog("Successfully released lock on id " + tql::id_t::toString(job)));
    EXPECT_EQ(fetch(job, classid::NotificationJob), nullptr);
    EXPECT_EQ(d.logFrom(kAlert, "Mailing started"), nullptr) << "no mailer lines for a page";
    const std::string got = modem.received();
    const std::string head = "ATZ\rat+cpin?\rat+cmgf=0\rat+cmgs=";
    ASSERT_EQ(got.rfind(head, 0), 0u) << got;
    const std::size_t cr = got.find('\r', head.size());
    const std::size_t ctrlZ = got.find('\x1a', cr);
    ASSERT_NE(ctrlZ, std::string::npos) << got;
    EXPECT_EQ(got.substr(ctrlZ + 1), "at+cmgl=4\r");
    const std::string hex = got.substr(cr + 1, ctrlZ - cr - 1);
    // The length counts the octets after the (empty) centre part.
    EXPECT_EQ(std::stoul(got.substr(head.size(), cr - head.size())), hex.size() / 2 - 1) << got;
    const std::string text = pduText(hex);
    // Subject and text, joined by ": ".
    EXPECT_EQ(text, "Not available: Never checked in\nrouter\n0 failed checks in all\n");
    EXPECT_NE(hex.find("0791942143f5"), std::string::npos) << "the recipient +4912345: " << hex;
}

// The worker killed while it waits on the modem: one failed attempt, which
// the retry schedule takes up, and no success.
TEST_F(AlertDbms, AWorkerKilledMidDialogueGivesOneFailedAttempt) {
    testsupport::FakeModem modem({});
    ASSERT_FALSE(modem.path().empty());
    d.config.modem_port = modem.path();
    d.config.modem_init = "ATZ";
    d.config.modem_baud_rate = 9600;
    d.config.alert_attempts = 2;
    d.config.alert_retry_delay = 600;
    // With the lock lines: the attempt is written after the retry's line.
    d.config.log_mask = 0x44;
    user = makeUser("anna");
    path = makePath(user, 3, "+4912345", "sms");
    const tql::id_t job = statusJob(path, 3, makeNode("router"), utime_now().sec);
    startAlert();
    // The daemon's loop runs while the modem waits: it carries the alert
    // server's requests.
    ASSERT_TRUE(pumpUntil([&] { return modem.received() == "ATZ\r"; }));
    const pid_t worker = workerOf(d.children[kAlert].proc.pid());
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(alertLog("Retry notification in 600 seconds"));
    ASSERT_TRUE(alertLog("Successfully released lock on id " + tql::id_t::toString(job)));
    EXPECT_EQ(alertLogCount("Pager process terminated without reporting status"), 1u);
    EXPECT_EQ(alertLogCount("Pager exit code: 137"), 1u);
    EXPECT_EQ(alertLogCount("Retry notification in "), 1u);
    EXPECT_EQ(alertLogCount("pager returned with success"), 0u);
    auto left = fetch(job, classid::NotificationJob);
    ASSERT_TRUE(left);
    EXPECT_EQ(alert::unsignedOf(*left, kAttemptNo, 0), 1u);
    EXPECT_EQ(alert::unsignedOf(*left, alert::prop::workerNode, 9), 0u);
}

// Stopped while its worker ends: once kelvun-alert's own shutdown has begun
// (held open here by a sibling that has not acknowledged it yet), the
// messenger writes to the daemon only, and the worker's end can no longer
// reach the database's incident log or the job. That report is dropped, the
// job's lock is left for the next start to release, and the orderly stop ends
// with 0: an exit code of 1 is the daemon's sign of an emergency stop.
TEST_F(AlertDbms, StoppedWhileItsWorkerEndsItExitsZero) {
    testsupport::FakeModem modem({});
    ASSERT_FALSE(modem.path().empty());
    d.config.modem_port = modem.path();
    d.config.modem_init = "ATZ";
    d.config.modem_baud_rate = 9600;
    d.config.log_mask = 0x44;
    user = makeUser("anna");
    path = makePath(user, 3, "+4912345", "sms");
    statusJob(path, 3, makeNode("router"), utime_now().sec);
    startLockers({kLockerA});
    startAlert();
    ASSERT_TRUE(pumpUntil([&] { return modem.received() == "ATZ\r"; }));
    const pid_t worker = workerOf(d.children[kAlert].proc.pid());
    ASSERT_GT(worker, 0);
    const pid_t locker = d.children[kLockerA].proc.pid();
    ASSERT_EQ(::kill(locker, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{locker};

    d.send(queues::event_of<queues::SYS_EXIT>(kAlert, 0));
    // Its shutdown has begun: the daemon waits for the stopped locker's
    // acknowledgement before it lets kelvun-alert go.
    ASSERT_TRUE(pumpUntil([&] {
        const auto& waiting = d.parent.shutdownTable();
        const auto at = waiting.find(kAlert);
        return at != waiting.end() && at->second.count(kLockerA) != 0;
    })) << d.stderrText(kAlert);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    // Both of the worker's ends handled, its output's and its process's, in
    // either order.
    ASSERT_TRUE(pumpUntil([&] {
        return (d.logFrom(kAlert, "Pager exit code: 137") != nullptr &&
                d.logFrom(kAlert, "Pager process terminated without reporting status") != nullptr) ||
               d.children[kAlert].ended;
    }));
    ASSERT_EQ(::kill(locker, SIGCONT), 0);
    EXPECT_EQ(d.exitCode(kAlert), 0) << d.stderrText(kAlert);
    EXPECT_EQ(d.stderrText(kAlert).find("Caught: "), std::string::npos) << d.stderrText(kAlert);
}

// Custom scripts run by the real kelvun-alert on a status job: output
// lines in the log under the type's label, texts of the notification as
// data only, and an environment of the script variables alone.
TEST_F(AlertDbms, ACustomScriptGetsTheNotificationAsDataInItsOwnEnvironment) {
    const std::string dir = testsupport::scratchDirectory("alert-custom");
    ::setenv("KELVUN_OWN_SECRET", "marker", 1);
    user = makeUser("anna");
    const std::vector<tql::select_result_t> clusters = below(kRoot, classid::ClusterConfig);
    ASSERT_EQ(clusters.size(), 1u);
    const tql::id_t cluster = clusters.front().id;
    tql::property_vector t;
    appendStringProperty(t, kName, "Ticket");
    appendStringProperty(t, 1250, "printf 'done\\r\\r\\n'; echo \"$KV_NODE_LABEL\"; env | sort");
    const tql::id_t type = create(cluster, classid::CustomAlertPathConfig, std::move(t));
    tql::property_vector more;
    tql::object_ref_t ref;
    ref.id = type;
    addObjectProperty(more, 532, ref);
    path = makePath(user, 5, "", "ticket", std::move(more));
    const std::string label = "$(touch " + dir + "/f)`touch " + dir + "/g`";
    const tql::id_t job = statusJob(path, 5, makeNode(label), utime_now().sec);
    d.config.log_mask = 0x44;
    startAlert();
    ::unsetenv("KELVUN_OWN_SECRET");
    ASSERT_TRUE(alertLog("Ticket: done"));
    ASSERT_TRUE(alertLog("Successfully released lock on id " + tql::id_t::toString(job)));
    EXPECT_EQ(fetch(job, classid::NotificationJob), nullptr);
    EXPECT_EQ(::access((dir + "/f").c_str(), F_OK), -1);
    EXPECT_EQ(::access((dir + "/g").c_str(), F_OK), -1);
    EXPECT_NE(d.logFrom(kAlert, "Ticket: " + label), nullptr);
    // The script's output is logged as it comes, past the job's release:
    // its sorted listing is whole once PWD, which the shell adds, is there.
    ASSERT_TRUE(alertLog("Ticket: PWD="));
    std::set<std::string> names;
    for (const skeleton::LogLine& l : d.logs) {
        if (l.from != kAlert || l.text.rfind("Ticket: ", 0) != 0) continue;
        const std::size_t eq = l.text.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = l.text.substr(8, eq - 8);
        if (name.rfind("KV_", 0) != 0) names.insert(name);
    }
    // The shell adds PWD (and may add SHLVL and _); nothing of the server's.
    names.erase("PWD");
    names.erase("SHLVL");
    names.erase("_");
    EXPECT_EQ(names, (std::set<std::string>{"HOME", "LANG", "PATH"}));
    EXPECT_NE(d.logFrom(kAlert, "Ticket: KV_NODE_LABEL=" + label), nullptr);
}

TEST_F(AlertDbms, ARefusedMailIsRetriedOnScheduleAndThenGivenUp) {
    startSink();
    user = create(kRoot, classid::User, [] {
        tql::property_vector u;
        appendStringProperty(u, kName, "bert");
        appendStringProperty(u, 900, "Bert");
        appendStringProperty(u, 901, "secret");
        return u;
    }());
    tql::property_vector p;
    addEnumProperty(p, alert::prop::method, 4, alert::kPathTypeEnum);
    appendStringProperty(p, 1201, "refused@example.org");
    appendStringProperty(p, 2100, "bounces");
    path = create(user, classid::AlertPath, std::move(p));
    const tql::id_t job = notificationJob(0);
    d.config.alert_attempts = 1;
    d.config.alert_retry_delay = 3;
    const int64_t started = utime_now().sec;
    startAlert();
    ASSERT_TRUE(alertLog("mailer: Delivery not accepted for destination <refused@example.org>"));
    ASSERT_TRUE(alertLog("Retry notification in 3 seconds, i.e. at "));
    // The first retry comes three seconds later and says which it is.
    ASSERT_TRUE(alertLog("Retry no. 1 of: Testing bert: bounces"));
    ASSERT_TRUE(alertLog("Giving up after 1 retries to bert: bounces"));
    EXPECT_GE(utime_now().sec - started, 3);
    EXPECT_EQ(alertLogCount("mailer: Delivery not accepted for destination"), 2u);
    ASSERT_TRUE(d.runUntil([&] { return d.logFrom(kAlert, "path_failed: ") != nullptr; }));
    EXPECT_EQ(alertLogCount("path_failed: " + tql::id_t::toString(path)), 2u);
    std::ifstream none(sinkDir + "/1.eml");
    EXPECT_FALSE(none.good());
    (void)job;
}

TEST_F(AlertDbms, AUsageHeldByAnotherServerDefersTheJobWithoutAWrite) {
    startSink();
    path = alertPath(true);
    tql::property_vector n;
    appendStringProperty(n, kName, "db server");
    const tql::id_t node = create(kRoot, classid::Node, std::move(n));
    tql::property_vector u;
    tql::object_ref_t ref;
    ref.id = path;
    addObjectProperty(u, alert::prop::path, ref);
    addDateProperty(u, 1240, 0);
    addEnumProperty(u, kStatus, 0, 0x10005);
    u.emplace_back(tql::property_uint_t::create(alert::prop::workerNode, 0));
    const tql::id_t usage = create(node, classid::AlertPathUsage, std::move(u));
    // The other alert server holds the node's usage of the path.
    startLockers({kLockerA});
    ASSERT_EQ(ask(kLockerA, "fetch " + tql::id_t::toString(usage) + " 58"), "fetched");
    ASSERT_EQ(ask(kLockerA, "lock"), "won");
    const tql::version_t held = fetch(usage, classid::AlertPathUsage)->version;

    tql::property_vector v;
    addObjectProperty(v, alert::prop::path, ref);
    addEnumProperty(v, alert::prop::method, 4, alert::kPathTypeEnum);
    addEnumProperty(v, alert::prop::alertNotifyJobType, 0, alert::kJobTypeEnum);
    ref.id = node;
    addObjectProperty(v, alert::prop::alertNotifyObject, ref);
    addObjectProperty(v, alert::prop::alertNotifyNode, ref);
    // The node's own status, so that the notification is not stale when it
    // goes out.
    addEnumProperty(v, kStatus, 0, 0x10005);
    addDateProperty(v, alert::prop::transmissionDue, utime_now().sec);
    v.emplace_back(tql::property_uint_t::create(alert::prop::workerNode, 0));
    const tql::id_t job = create(kRoot, classid::NotificationJob, std::move(v));
    const tql::version_t queued = fetch(job, classid::NotificationJob)->version;

    startAlert();
    ASSERT_TRUE(alertLog("Alertpath " + tql::id_t::toString(path) +
                         " (usage: " + tql::id_t::toString(usage) + ") locked by someone else!"));
    EXPECT_TRUE(tql::versionEqual(fetch(usage, classid::AlertPathUsage)->version, held));
    EXPECT_TRUE(tql::versionEqual(fetch(job, classid::NotificationJob)->version, queued));
    EXPECT_EQ(alertLogCount("Alertpath "), 1u);

    // Once the other server lets go, the job goes out at its next try.
    ASSERT_EQ(ask(kLockerA, "unlock"), "unlocked");
    ASSERT_TRUE(d.runUntil([&] {
        return d.logFrom(kAlert, "Processing NotificationJob " + tql::id_t::toString(job)) !=
                   nullptr ||
               d.children[kAlert].ended;
    }));
    EXPECT_EQ(alertLogCount("Alertpath "), 1u);
}

}  // namespace
