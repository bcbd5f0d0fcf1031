// The alert list resolver over a scripted domain tree, and the alert
// listing page drawn from its lists.
#include "cgi/admin/alert_list.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "cgi/admin/admin_pages.h"
#include "tests/cgi/admin/admin_support.h"

namespace {

using namespace admintest;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::selectAnswer;

O statusInfo(uint32_t alerts, uint32_t warns, uint32_t worst, uint32_t checkin) {
    O info("StatusInfo", "");
    info.unsignedValue("countAlert", alerts).unsignedValue("countWarn", warns);
    info.enumeration("worst", kStatus, worst).enumeration("checkin", kStatus, checkin);
    info.enumeration("system", kStatus, 1).enumeration("network", kStatus, 1);
    return info;
}

O domain(const std::string& id, const std::string& name, O info) {
    O d("Domain", id);
    d.text("name", name).text("treeLabel", name);
    d.child(std::move(info));
    return d;
}

O node(const std::string& id, const std::string& name, const std::list<std::string>& bad,
       int64_t lastCheckin, O info) {
    O n("Node", id);
    n.text("name", name).text("label", name).text("treeLabel", name).ids("nodeClasses", {});
    O summary("NodeSummary", "");
    summary.ids("badChecks", bad);
    if (lastCheckin != 0) summary.time("lastCheckin", lastCheckin);
    n.child(std::move(summary));
    n.child(std::move(info));
    return n;
}

O check(const std::string& id, const std::string& label, uint32_t status, const char* result,
        const std::string& className = "Check") {
    O c(className, id);
    c.text("longLabel", label).text("treeLabel", label);
    c.child(score(status));
    O summary("CheckSummary", "");
    if (result != nullptr) summary.text("result", result);
    c.child(std::move(summary));
    return c;
}

// The session's domain 1.2: Lab with 21 nodes in alert, Paris with 20 and
// in it the late node ag60; the node web with two bad checks, one of them
// with an accumulation; the late node ag40 in warning, the late node ag50
// with 25 alerts and 3 warnings; the export mirror in alert.
class AlertResolver : public nodeconfigtest::NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        late = static_cast<int64_t>(std::time(nullptr)) - 7200;
        server.handler = [this](const Seen& seen) { return answerFor(seen); };
    }

    protocol::BerValue* answerFor(const Seen& seen) {
        if (dataSeries(seen) == "tsdbIndex") return lastEnum(5, 2);
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        if (protocol::BerValue* top = topName(seen)) return top;
        if (root == "1.70") {
            return selectAnswer(O("DomainExport", "1.70").text("stateLabel1", "Behind"));
        }
        if (root == "1.2") {
            O top("Domain", "1.2");
            top.child(domain("1.5", "Lab", statusInfo(21, 0, 13, 13)));
            top.child(domain("1.6", "Paris", statusInfo(20, 0, 13, 13)));
            top.child(node("1.30", "web", {"1.31", "1.32"}, late, statusInfo(2, 1, 13, 1)));
            top.child(node("1.40", "ag40", {}, late, statusInfo(0, 0, 12, 12)));
            top.child(node("1.50", "ag50", {"1.51"}, late, statusInfo(25, 3, 13, 13)));
            O mirror("DomainExport", "1.70");
            mirror.text("treeLabel", "mirror");
            mirror.child(score(13));
            top.child(std::move(mirror));
            return selectAnswer(std::move(top));
        }
        if (root == "1.6") {
            O paris("Domain", "1.6");
            paris.child(node("1.60", "ag60", {}, late, statusInfo(0, 0, 13, 13)));
            return selectAnswer(std::move(paris));
        }
        if (root == "1.5") {
            O lab("Domain", "1.5");
            lab.child(node("1.55", "lab1", {}, 0, statusInfo(0, 0, 8, 8)));
            return selectAnswer(std::move(lab));
        }
        if (root == "1.30") {
            O web("Node", "1.30");
            O c32 = check("1.32", "disk", 12, nullptr);
            c32.child(check("1.33", "disk sum", 13, "full", "CheckAccumulation"));
            web.child(check("1.31", "ping", 13, "down"));
            web.child(std::move(c32));
            return selectAnswer(std::move(web));
        }
        if (root == "1.50") {
            O n("Node", "1.50");
            n.child(check("1.51", "mail", 12, "slow"));
            return selectAnswer(std::move(n));
        }
        return emptyAnswer();
    }

    struct Row {
        std::string kind;  // domain, node, check, export
        std::string id;
        std::string text;
    };
    static std::vector<Row> rows(const admin::AlertList& list) {
        std::vector<Row> out;
        for (const admin::AlertListEntry& e : list) {
            if (!e.checkId.empty()) {
                out.push_back({"check", e.checkId, e.statusText});
            } else if (!e.exportId.empty()) {
                out.push_back({"export", e.exportId, e.statusText});
            } else if (!e.nodeId.empty()) {
                out.push_back({"node", e.nodeId, e.statusText});
            } else {
                out.push_back({"domain", e.domainId, e.statusText});
            }
        }
        return out;
    }
    static std::string ids(const std::vector<Row>& rows) {
        std::string out;
        for (const Row& r : rows) out += (out.empty() ? "" : " ") + r.kind + ":" + r.id;
        return out;
    }
    std::vector<std::string> selectRoots() const {
        std::vector<std::string> out;
        for (const Seen& s : server.log) {
            if (s.kind == "select") out.push_back(s.roots.front());
        }
        return out;
    }

    // The session's domain, Top, for the question of its name; null for any
    // other question.
    static protocol::BerValue* topName(const Seen& seen) {
        if (seen.pattern != pattern(".[name, treeLabel, infoUrl, comment]")) return nullptr;
        return selectAnswer(O("Domain", "1.2").text("name", "Top").text("treeLabel", "Top"));
    }

    // The checks of the nodes web (1.30: one in alert, one in warning), db
    // (1.40: one in alert, one held in downtime) and the one other node
    // given (its one check in alert); any other node has none.
    static protocol::BerValue* nodeChecks(const std::string& root, const std::string& other,
                                          const std::string& otherCheck) {
        O n("Node", root);
        if (root == "1.30") {
            n.child(check("1.31", "ping", 13, "down"));
            n.child(check("1.32", "disk", 12, "low"));
        } else if (root == "1.40") {
            n.child(check("1.41", "ping", 13, "down"));
            n.child(check("1.42", "backup", 8, "held"));
        } else if (root == other) {
            n.child(check(otherCheck, "ping", 13, "down"));
        }
        return selectAnswer(std::move(n));
    }

    int64_t late = 0;
    NodeClassHierarchy hierarchy;
};

TEST_F(AlertResolver, AlertsInTheirOrderWithCountsAndLateAgents) {
    admin::AlertListResolver resolver(path("path=1.6"), admin::kModeAlert, "1.2", hierarchy);
    resolver.resolve();
    const std::vector<Row> alerts = rows(resolver.alerts());
    // A node's checks come before it (here it leaves, as its check-in is
    // fine); sub-domains, then nodes, then exports. Lab (21) stays one row,
    // Paris (20) is expanded; ag40, late at status 12, is no alert.
    EXPECT_EQ(ids(alerts), "domain:1.5 node:1.60 check:1.31 check:1.33 node:1.50 export:1.70");
    ASSERT_EQ(alerts.size(), 6u);
    EXPECT_EQ(alerts[0].text, "Alert nodes: 21, Warn nodes: 0");
    EXPECT_EQ(alerts[1].text, "Agent is late - last checkin: 2 hours ago");
    EXPECT_EQ(alerts[2].text, "down");
    EXPECT_EQ(alerts[3].text, "full");
    EXPECT_EQ(alerts[4].text,
              "Agent is late - last checkin: 2 hours ago - Alert checks: 25, Warn checks: 3");
    EXPECT_EQ(alerts[5].text, "Behind");
    EXPECT_TRUE(resolver.warnings().empty());
    EXPECT_TRUE(resolver.downtime().empty());
    // One select per object and pass; the pass's selects go out together.
    // ag40 and ag60 count no check in alert: neither is asked for its
    // checks, and ag60 stays for its check-in.
    EXPECT_EQ(selectRoots(), (std::vector<std::string>{"1.2", "1.2", "1.70", "1.6", "1.30"}));
    EXPECT_EQ(server.batches, (std::vector<std::size_t>{1, 1, 2, 2}));
    // A node's select asks for its bad checks only.
    bool sawWeb = false;
    for (const Seen& s : server.log) {
        if (s.kind != "select" || s.roots.front() != "1.30") continue;
        sawWeb = true;
        const std::string p = "snmpType, remoteType, checkType, isSpecialArrayEntry";
        const std::string children =
            " > (ScoreInfo[status] | CheckSummary[result] | ActionConnection { active = true })";
        EXPECT_EQ(s.pattern,
                  pattern("Node > CheckGroup*- > (Check[longLabel," + p +
                          ", infoUrl, comment] { id in { \"1.31\", \"1.32\" } }" + children +
                          "| Check > CheckAccumulation[longLabel, treeLabel, " + p +
                          ", infoUrl, comment] { id in { \"1.31\", \"1.32\"} }" + children + ")"));
    }
    EXPECT_TRUE(sawWeb);
}

TEST_F(AlertResolver, WarningsExpandTheBusyNodeAndDowntimeEveryDomain) {
    {
        admin::AlertListResolver resolver(path("path=1.6"), admin::kModeWarning, "1.2", hierarchy);
        resolver.resolve();
        // ag50 has only 3 warnings: expanded into its check in warning; ag40's
        // late agent at 12 stays in this list.
        const std::string got = ids(rows(resolver.warnings()));
        EXPECT_TRUE(contains(got, "check:1.51")) << got;
        EXPECT_TRUE(contains(got, "check:1.32")) << got;
        EXPECT_TRUE(contains(got, "node:1.40")) << got;
        EXPECT_FALSE(contains(got, "node:1.50")) << got;
    }
    server.clear();
    {
        admin::AlertListResolver resolver(path("path=1.6"), admin::kModeDowntime, "1.2",
                                          hierarchy);
        resolver.resolve();
        // Lab's 21 alerts do not keep it from being expanded here.
        const std::vector<std::string> roots = selectRoots();
        EXPECT_NE(std::find(roots.begin(), roots.end(), "1.5"), roots.end());
        EXPECT_EQ(ids(rows(resolver.downtime())), "node:1.55");
    }
}

// The root's alert list over one domain whose nodes are all in alert, each
// with one check in alert: the domain is one summary row in the alerts
// list and leaves nothing in the other two, however many nodes it holds.
class CrowdedDomain : public AlertResolver {
  protected:
    void SetUp() override {
        AlertResolver::SetUp();
        server.handler = [this](const Seen& seen) { return crowd(seen); };
    }
    protocol::BerValue* crowd(const Seen& seen) {
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        if (protocol::BerValue* top = topName(seen)) return top;
        if (root == "1.2") {
            // The nodes' network checks are in alert.
            O info("StatusInfo", "");
            info.unsignedValue("countAlert", nodes).unsignedValue("countWarn", 0);
            info.enumeration("worst", kStatus, 13).enumeration("checkin", kStatus, 1);
            info.enumeration("system", kStatus, 1).enumeration("network", kStatus, 13);
            return selectAnswer(O("Domain", "1.2").child(domain("1.5", "Lab", std::move(info))));
        }
        if (root == "1.5") {
            O lab("Domain", "1.5");
            for (uint32_t i = 0; i < nodes; ++i) {
                const std::string id = "1." + std::to_string(1000 + 2 * i);
                const std::string checkId = "1." + std::to_string(1001 + 2 * i);
                lab.child(node(id, "n" + std::to_string(i), {checkId}, 0, statusInfo(1, 0, 13, 1)));
            }
            return selectAnswer(std::move(lab));
        }
        O n("Node", root);
        n.child(check("1." + std::to_string(std::stoul(root.substr(2)) + 1), "ping", 13, "down"));
        return selectAnswer(std::move(n));
    }
    uint32_t nodes = 0;
};

TEST_F(CrowdedDomain, ThousandsOfNodesInAlertCostNoMoreSelectsThanThirty) {
    const uint32_t all = admin::kModeAlert | admin::kModeWarning | admin::kModeDowntime;
    std::map<uint32_t, std::size_t> selects;
    for (const uint32_t count : {30u, 3000u}) {
        nodes = count;
        server.clear();
        admin::AlertListResolver resolver(path("path=1.6"), all, "1.2", hierarchy);
        resolver.resolve();
        selects[count] = server.count("select");
        const std::vector<Row> alerts = rows(resolver.alerts());
        EXPECT_EQ(ids(alerts), "domain:1.5") << count;
        ASSERT_EQ(alerts.size(), 1u) << count;
        EXPECT_EQ(alerts.front().text, "Alert nodes: " + std::to_string(count) + ", Warn nodes: 0");
        EXPECT_EQ(ids(rows(resolver.warnings())), "") << count;
        EXPECT_EQ(ids(rows(resolver.downtime())), "") << count;
    }
    EXPECT_EQ(selects[3000], selects[30]);
    // The chain, the root domain and the crowded domain, asked once for the
    // three lists.
    EXPECT_EQ(selects[30], 3u);
}

// The same crowded domain as the server reports it: its status also counts
// the nodes and exports below it that hold something in warning and in
// scheduled downtime, here none. The objects the selects bring back and the
// peak memory of a page build stay those of thirty nodes.
class CrowdedDomainCost : public CrowdedDomain {
  protected:
    void SetUp() override {
        CrowdedDomain::SetUp();
        server.handler = [this](const Seen& seen) {
            protocol::BerValue* answer = answerWithHolders(seen);
            if (auto* select = dynamic_cast<protocol::SelectResp*>(answer)) {
                for (const auto& object : select->objects) returned += objectsIn(*object);
            }
            return answer;
        };
    }
    protocol::BerValue* answerWithHolders(const Seen& seen) {
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        if (root != "1.2" || seen.pattern == pattern(".[name, treeLabel, infoUrl, comment]")) {
            return crowd(seen);
        }
        O info("StatusInfo", "");
        info.unsignedValue("countAlert", nodes).unsignedValue("countWarn", 0);
        info.enumeration("worst", kStatus, 13).enumeration("checkin", kStatus, 1);
        info.enumeration("system", kStatus, 1).enumeration("network", kStatus, 13);
        info.unsignedValue("warnHolders", 0).unsignedValue("downtimeHolders", 0);
        return selectAnswer(O("Domain", "1.2").child(domain("1.5", "Lab", std::move(info))));
    }
    static std::size_t objectsIn(const protocol::Object& object) {
        std::size_t n = 1;
        for (const auto& child : object.children) n += objectsIn(*child);
        return n;
    }
    void buildPage() {
        const uint32_t all = admin::kModeAlert | admin::kModeWarning | admin::kModeDowntime;
        admin::AlertListResolver resolver(path("path=1.6"), all, "1.2", hierarchy);
        resolver.resolve();
        lastRows = ids(rows(resolver.alerts())) + " /" + ids(rows(resolver.warnings())) + " /" +
                   ids(rows(resolver.downtime()));
    }
    // The peak resident size in kilobytes of a child that builds the page
    // once, from the state the test process is in. A build that throws ends
    // the child there, rather than in its copy of the test runner, which
    // would go on to run every later test a second time.
    long peakOfOneBuild() {
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                buildPage();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        return usage.ru_maxrss;
    }
    std::size_t returned = 0;
    std::string lastRows;
};

TEST_F(CrowdedDomainCost, ThousandsOfNodesInAlertCostNoMoreObjectsNorMemoryThanThirty) {
    // Every child starts from the same state, before any build here has
    // grown the test's own heap. The kernel's resident counts are kept per
    // CPU and read unsummed, so one child's peak is off by up to about a
    // megabyte on a busy machine: each size's figure is the median of five
    // children, taken in turns. The larger size is ten thousand nodes, so
    // that the bound below is about a hundred bytes a node.
    std::map<uint32_t, std::vector<long>> peaks;
    for (int round = 0; round < 5; ++round) {
        for (const uint32_t count : {30u, 10000u}) {
            nodes = count;
            const long one = peakOfOneBuild();
            ASSERT_GT(one, 0) << count;
            peaks[count].push_back(one);
        }
    }
    std::map<uint32_t, long> peak;
    for (auto& [count, all] : peaks) {
        std::nth_element(all.begin(), all.begin() + 2, all.end());
        peak[count] = all[2];
    }
    std::map<uint32_t, std::size_t> objects;
    for (const uint32_t count : {30u, 3000u}) {
        nodes = count;
        returned = 0;
        server.clear();
        buildPage();
        objects[count] = returned;
        EXPECT_EQ(lastRows, "domain:1.5 / /") << count;
    }
    // The chain's and the root's objects only (the session's domain, the
    // root with Lab and its status): Lab, one row in the alerts list, holds
    // nothing the other two lists show and is not opened.
    EXPECT_EQ(objects[3000], objects[30]);
    EXPECT_EQ(objects[30], 4u);
    // Lab's nodes fetched are tens of megabytes in the page's process, and
    // anything the page kept a node for what it only counts shows at a
    // hundred bytes a node; one megabyte allows for the allocator's rounding
    // and what the medians still miss of the counts.
    EXPECT_LE(peak[10000], peak[30] + 1024) << peak[30] << " KB at 30 nodes";
}

// Two sub-domains in alert as the server reports them: Lab's nodes hold a
// check in warning and one in downtime beside their alerts, Paris's hold
// alerts alone. Lab is opened in the warning and downtime lists and shows
// those checks; Paris is asked for nothing.
TEST_F(AlertResolver, TheHoldersOpenOnlyTheDomainsThatHoldSomethingForTheList) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        if (protocol::BerValue* top = topName(seen)) return top;
        if (root == "1.2") {
            O top("Domain", "1.2");
            for (const auto& [id, name, holders] :
                 {std::tuple{"1.5", "Lab", 1u}, std::tuple{"1.6", "Paris", 0u}}) {
                O info("StatusInfo", "");
                info.unsignedValue("countAlert", 2).unsignedValue("countWarn", 0);
                info.enumeration("worst", kStatus, 13).enumeration("checkin", kStatus, 1);
                info.enumeration("system", kStatus, 1).enumeration("network", kStatus, 13);
                info.unsignedValue("warnHolders", holders)
                    .unsignedValue("downtimeHolders", holders);
                top.child(domain(id, name, std::move(info)));
            }
            return selectAnswer(std::move(top));
        }
        if (root == "1.5") {
            O lab("Domain", "1.5");
            lab.child(node("1.30", "web", {"1.31", "1.32"}, 0, statusInfo(1, 1, 13, 1)));
            lab.child(node("1.40", "db", {"1.41", "1.42"}, 0, statusInfo(1, 0, 13, 1)));
            return selectAnswer(std::move(lab));
        }
        if (root == "1.6") {
            O paris("Domain", "1.6");
            paris.child(node("1.60", "ag60", {"1.61"}, 0, statusInfo(1, 0, 13, 1)));
            return selectAnswer(std::move(paris));
        }
        return nodeChecks(root, "1.60", "1.61");
    };
    for (const uint32_t mode : {admin::kModeWarning, admin::kModeDowntime}) {
        server.clear();
        admin::AlertListResolver resolver(path("path=1.6"), mode, "1.2", hierarchy);
        resolver.resolve();
        const admin::AlertList& list =
            mode == admin::kModeWarning ? resolver.warnings() : resolver.downtime();
        EXPECT_EQ(ids(rows(list)), mode == admin::kModeWarning ? "check:1.32" : "check:1.42");
        const std::vector<std::string> roots = selectRoots();
        EXPECT_NE(std::find(roots.begin(), roots.end(), "1.5"), roots.end()) << mode;
        EXPECT_EQ(std::find(roots.begin(), roots.end(), "1.6"), roots.end()) << mode;
    }
}

TEST(AlertListCounts, WhichDomainsTheListsOpen) {
    const std::optional<uint32_t> none;
    const struct {
        uint32_t mode, network;
        std::optional<uint32_t> warnHolders, downtimeHolders;
        bool opened;
    } cases[] = {
        // Without the holders, as a view's own query asks.
        {admin::kModeDowntime, 1, none, none, true},
        {admin::kModeWarning, 13, none, none, true},
        {admin::kModeWarning, 1, none, none, false},
        {admin::kModeDowntime, 13, 0, 0, false},
        {admin::kModeDowntime, 1, 0, 1, true},
        {admin::kModeWarning, 13, 0, 1, false},
        {admin::kModeWarning, 13, 1, 0, true},
        {admin::kModeWarning, 12, 3, 0, true},
        // The holders open no domain whose worst states keep it shut.
        {admin::kModeWarning, 1, 1, 0, false},
        // The alerts list does not read them.
        {admin::kModeAlert, 13, 0, 0, true},
    };
    for (const auto& c : cases) {
        O info("StatusInfo", "");
        info.enumeration("checkin", kStatus, 1).enumeration("system", kStatus, 1);
        info.enumeration("network", kStatus, c.network);
        if (c.warnHolders) info.unsignedValue("warnHolders", *c.warnHolders);
        if (c.downtimeHolders) info.unsignedValue("downtimeHolders", *c.downtimeHolders);
        auto object = nodeclasstest::object(info);
        EXPECT_EQ(admin::domain_status_matches(*object, c.mode), c.opened)
            << c.mode << " " << c.network << " " << c.warnHolders.value_or(99) << " "
            << c.downtimeHolders.value_or(99);
    }
}

// A node in alert is still asked by the other lists when its counts say it
// holds something for them: a check in warning beside its alert, or a bad
// check its counts leave out (in downtime).
TEST_F(AlertResolver, ANodeInAlertKeepsItsWarningAndDowntimeChecksInTheirLists) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        if (protocol::BerValue* top = topName(seen)) return top;
        if (root == "1.2") {
            O top("Domain", "1.2");
            top.child(node("1.30", "web", {"1.31", "1.32"}, 0, statusInfo(1, 1, 13, 1)));
            top.child(node("1.40", "db", {"1.41", "1.42"}, 0, statusInfo(1, 0, 13, 1)));
            top.child(node("1.50", "mail", {"1.51"}, 0, statusInfo(1, 0, 13, 1)));
            return selectAnswer(std::move(top));
        }
        return nodeChecks(root, "1.50", "1.51");
    };
    const uint32_t all = admin::kModeAlert | admin::kModeWarning | admin::kModeDowntime;
    admin::AlertListResolver resolver(path("path=1.6"), all, "1.2", hierarchy);
    resolver.resolve();
    EXPECT_EQ(ids(rows(resolver.alerts())), "check:1.31 check:1.41 check:1.51");
    EXPECT_EQ(ids(rows(resolver.warnings())), "check:1.32");
    EXPECT_EQ(ids(rows(resolver.downtime())), "check:1.42");
}

TEST(AlertListCounts, WhichNodesTheListsAsk) {
    const struct {
        uint32_t mode, alerts, warnings;
        std::size_t bad;
        bool asked;
    } cases[] = {
        {admin::kModeAlert, 1, 0, 1, true},
        {admin::kModeAlert, 0, 1, 1, false},
        {admin::kModeAlert, 0, 0, 0, false},
        {admin::kModeWarning, 1, 0, 1, false},
        {admin::kModeWarning, 1, 1, 2, true},
        {admin::kModeDowntime, 1, 0, 1, false},
        {admin::kModeDowntime, 3, 2, 5, false},
        // A bad check the counts leave out may be in any of the lists.
        {admin::kModeDowntime, 1, 0, 2, true},
        {admin::kModeWarning, 1, 0, 2, true},
        {admin::kModeAlert, 0, 0, 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin::node_may_hold_checks_of(c.mode, c.alerts, c.warnings, c.bad), c.asked)
            << c.mode << " " << c.alerts << " " << c.warnings << " " << c.bad;
    }
}

TEST_F(AlertResolver, NoFlagsSendNothing) {
    admin::AlertListResolver resolver(path("path=1.6"), 0, "1.2", hierarchy);
    resolver.resolve();
    EXPECT_TRUE(server.log.empty());
    EXPECT_TRUE(resolver.alerts().empty());
}

TEST_F(AlertResolver, ChainOfDomainsGivesTheNamePath) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.pattern ==
            pattern("Domain*[name] > Domain[name, treeLabel, infoUrl, comment] { id = \"1.8\" }")) {
            O top("Domain", "1.2");
            O europe("Domain", "1.7");
            europe.text("name", "Europe");
            europe.child(O("Domain", "1.8").text("name", "Paris").text("treeLabel", "Paris"));
            top.child(std::move(europe));
            return selectAnswer(std::move(top));
        }
        return emptyAnswer();
    };
    admin::AlertListResolver resolver(path("path=1.6&domain=1.8"), admin::kModeAlert, "1.8",
                                      hierarchy);
    ASSERT_EQ(resolver.alerts().size(), 1u);
    EXPECT_EQ(resolver.alerts().front().namePath, "Europe.Paris");
    EXPECT_EQ(server.log.front().roots, std::vector<std::string>{"1.2"});
}

TEST_F(AlertResolver, ADomainOutsideTheSessionsTreeIsTheConsistencyErrorPage) {
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::AlertListResolver resolver(path("path=1.6&domain=1.99"), admin::kModeAlert,
                                              "1.99", hierarchy);
        },
        ::testing::ExitedWithCode(1), "");
    // A forged id sends nothing.
    server.clear();
    EXPECT_THROW(admin::AlertListResolver(path("path=1.6"), admin::kModeAlert, "1.2\" }", hierarchy),
                 error::EParseError);
    EXPECT_TRUE(server.log.empty());
}

TEST_F(AlertResolver, ViewResultTaggedObjectsAndUnknownClasses) {
    O view("View", "1.90");
    // Objects on the way to the tagged ones carry no status children.
    O n("Node", "1.30");
    n.text("name", "web").text("treeLabel", "web").ids("nodeClasses", {});
    O group("CheckGroup", "1.35");
    group.child(check("1.36", "cpu", 13, "high").tag(1));
    n.child(std::move(group));
    O tagged = domain("1.6", "Paris", statusInfo(3, 0, 13, 13));
    tagged.tag(1);
    // The view object itself is of no class the list knows.
    O holder("Domain", "1.2");
    holder.text("name", "Top").text("treeLabel", "Top");
    holder.child(std::move(n));
    holder.child(std::move(tagged));
    auto object = nodeclasstest::object(holder);
    admin::AlertListResolver resolver(path("path=1.3.4"), admin::kModeAlert, object.get(),
                                      hierarchy);
    // The check inside the group belongs to the node above the group.
    ASSERT_EQ(resolver.alerts().size(), 2u);
    EXPECT_EQ(resolver.alerts().front().checkId, "1.36");
    EXPECT_EQ(resolver.alerts().front().nodeId, "1.30");
    EXPECT_EQ(resolver.alerts().back().domainId, "1.6");

    O bad("Report", "1.91");
    auto badObject = nodeclasstest::object(bad);
    try {
        admin::AlertListResolver other(path("path=1.3.4"), admin::kModeAlert, badObject.get(),
                                       hierarchy);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unhandled class in extractAllRelevantObjects: Report");
    }
    admin::AlertListResolver empty(path("path=1.3.4"), admin::kModeAlert,
                                   static_cast<const tqlquery::Object*>(nullptr), hierarchy);
    EXPECT_TRUE(empty.alerts().empty());
}

// ---- the page ----

class AlertPage : public AlertResolver {};

TEST_F(AlertPage, EverythingFilteredSendsNoResolverQuery) {
    const std::string page = html(admin::alert_list_page(
        path("path=1.6&green=off&yellow=off&red=off&downtime=off&dependent=off")));
    EXPECT_TRUE(contains(page, "All types of node states has been filtered. Change filter settings "
                               "in the left pane to get something on this page."))
        << page;
    // The node-class select only.
    EXPECT_EQ(server.count("select"), 1u);
    EXPECT_FALSE(contains(page, "<form"));
}

TEST_F(AlertPage, OnlyGreenOnShowsNothingToShow) {
    const std::string page =
        html(admin::alert_list_page(path("path=1.6&yellow=off&red=off&downtime=off")));
    EXPECT_TRUE(contains(page, "Nothing to show")) << page;
}

TEST_F(AlertPage, SectionsRowsAndLinks) {
    const std::string page = html(admin::alert_list_page(path("path=1.6&yellow=off")));
    // Alerts first at index 0, then downtime (Lab's node) at index 1.
    EXPECT_TRUE(inOrder(page, {"atstatealert", ">Alert<", "athead", "Node/Export", "Check",
                               "Status", "Domain", "atstatedowntime",
                               "Alerts/Warnings in Downtime"}))
        << page;
    EXPECT_FALSE(contains(page, "atstatewarn"));
    // The two checks of web: the node and the domain cell only on the first.
    EXPECT_EQ(occurrences(page, ">web<"), 1) << page;
    // The export's row links to its summary and has no box.
    EXPECT_TRUE(contains(page, "path=1.1.12&amp;domain=1.2&amp;domexp=1.70")) << page;
    EXPECT_FALSE(contains(page, "value=\"1.70\""));
    EXPECT_TRUE(contains(page, "value=\"1.31\""));
    // A check's status links to its page, a node's to the node's page.
    EXPECT_TRUE(contains(page, "path=1.1.1.1&amp;check=1.31&amp;domain=1.2&amp;node=1.30"));
    // The form posts to 1.6.2; the full-screen toggle sets viewdisabletop.
    EXPECT_TRUE(contains(page, "action=\"index.cgi?path=1.6.2")) << page;
    EXPECT_TRUE(contains(page, "viewdisabletop=yes"));
    EXPECT_TRUE(contains(page, "fullscreen.png"));
}

TEST_F(AlertPage, FullscreenAndHandheldTopLine) {
    const std::string full =
        html(admin::alert_list_page(path("path=1.6&red=off&yellow=off&viewdisabletop=yes")));
    EXPECT_TRUE(inOrder(full, {"overviewtoplinefullscreen", "logo_small.png", "nofullscreen.png"}))
        << full;
    // The toggle's own link leaves the parameter out.
    const std::size_t toggle = full.find("nofullscreen.png");
    const std::size_t href = full.rfind("href=", toggle);
    EXPECT_FALSE(contains(full.substr(href, full.find('>', href) - href), "viewdisabletop"));
    server.clear();
    cgi::presetStyle(cgi::kPdaStyle);
    const std::string pda = widgettest::body(
        admin::alert_list_page(path("path=1.6&red=off&yellow=off")), cgi::kPdaStyle);
    cgi::presetStyle(cgi::kNormalStyle);
    EXPECT_FALSE(contains(pda, "fullscreen")) << pda;
}

TEST_F(AlertPage, ASubPageOtherThanTheActionsIsTheInterfaceError) {
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::alert_list_page(path("path=1.6.7"));
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
