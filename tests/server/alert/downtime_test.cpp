// The downtime copy over select results and patches written by the test:
// which patches make downtime jobs and for which objects, the periods it
// lists for the mails; and the downtime jobs against a database in memory.
#include "server/alert/downtime.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/errors.h"
#include "tests/server/alert/decisions_fixture.h"

namespace {

using namespace alerttest;
using alert::DowntimeSubscriber;

constexpr uint32_t kStartTime = 305;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kComment = 524;

const tql::id_t N{4, 1};
const tql::id_t CG{22, 1};
const tql::id_t C{1, 1};
const tql::id_t PLAN{33, 1};
const tql::id_t CPLAN{33, 2};

struct Ev {
    uint32_t number;
    int64_t start, end;
    std::string comment = "";
    bool unexpected = false;
    int64_t version = 1;
};

Tree event(const Ev& v) {
    Tree e = object(v.unexpected ? classid::UnexpectedEvent : classid::ExpectedEvent,
                    {87, v.number}, v.version);
    if (!v.unexpected) set(*e, tql::property_date_t::create(kStartTime, v.start));
    set(*e, tql::property_date_t::create(kEndTime, v.end));
    set(*e, tql::property_string_t::create(kComment, v.comment));
    return e;
}

// root → node N with PLAN (events) → CG → check C with CPLAN (none).
Tree tree(const std::vector<Ev>& events) {
    Tree root = rootDomain();
    tql::select_result_t& n = add(*root, object(classid::Node, N));
    tql::select_result_t& plan = add(n, object(classid::Plan, PLAN));
    for (const Ev& e : events) add(plan, event(e));
    tql::select_result_t& cg = add(n, object(classid::CheckGroup, CG));
    tql::select_result_t& c = add(cg, object(classid::Check, C));
    add(c, object(classid::Plan, CPLAN));
    return root;
}

// The chain to a new version of the node's plan with these events.
Tree planPatch(const std::vector<Ev>& events, int64_t version) {
    Tree root = rootDomain();
    tql::select_result_t& n = add(*root, object(classid::Node, N));
    tql::select_result_t& plan = add(n, object(classid::Plan, PLAN, version));
    for (const Ev& e : events) add(plan, event(e));
    return root;
}

class Downtime : public ::testing::Test {
  protected:
    Downtime() : sub([this](const tql::id_t& id) { created.push_back(id); }) {
        sub.setInResponse(41);
    }
    LogCapture log;
    std::vector<tql::id_t> created;
    DowntimeSubscriber sub;
};

TEST_F(Downtime, OnlyPatchesThatAddOrChangePeriodsMakeJobsOncePerObject) {
    sendSelect(sub, tree({{1, 1000, 2000}}));
    EXPECT_TRUE(created.empty()) << "the first result makes no jobs";

    // Two new events in one patch: one call for the node.
    sendPatch(sub, PLAN, planPatch({{1, 1000, 2000}, {2, 3000, 4000}, {3, 5000, 6000}},
                                   2));
    EXPECT_EQ(created, (std::vector<tql::id_t>{N}));

    // The same events again: nothing changed.
    created.clear();
    sendPatch(sub, PLAN, planPatch({{1, 1000, 2000}, {2, 3000, 4000}, {3, 5000, 6000}},
                                   3));
    EXPECT_TRUE(created.empty());

    // Only a comment changed.
    Tree chain = planPatch({}, 3);
    add(*chain->children.front()->children.front(), event({2, 3000, 4000, "moved", false, 2}));
    sendPatch(sub, {87, 2}, std::move(chain));
    EXPECT_EQ(created, (std::vector<tql::id_t>{N}));

    // A removal makes none.
    created.clear();
    sendDelete(sub, {87, 3});
    EXPECT_TRUE(created.empty());
}

TEST_F(Downtime, GetDowntimesListsTheObjectsOwnPeriodsThatHaveNotEnded) {
    sendSelect(sub, tree({{1, 1000, 2000, "ended"},
                          {2, 3000, 4000, "running"},
                          {3, 5000, 6000, "coming"},
                          {4, 0, 4500, "now", true}}));
    const std::vector<alert::DowntimeEntry> list = sub.get_downtimes(N, 3500);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].comment, "now");
    EXPECT_EQ(list[0].start, 0);
    EXPECT_EQ(list[1].comment, "running");
    EXPECT_EQ(list[1].start, 0) << "a running period starts at 0";
    EXPECT_EQ(list[2].comment, "coming");
    EXPECT_EQ(list[2].start, 5000);
    EXPECT_TRUE(sub.get_downtimes(C, 3500).empty()) << "a plan without events";
    EXPECT_TRUE(sub.get_downtimes(CG, 3500).empty()) << "no plan of its own";
    EXPECT_TRUE(sub.get_downtimes({4, 99}, 3500).empty());
}

TEST_F(Downtime, AnAccumulationBelowACheckIsTakenAndAStrangeChildIsFatal) {
    Tree root = tree({});
    tql::select_result_t& c = *root->children.front()->children[1]->children.front();
    tql::select_result_t& acc = add(c, object(classid::CheckAccumulation, {57, 1}));
    add(acc, object(classid::Plan, {33, 9}));
    sendSelect(sub, std::move(root));
    EXPECT_NE(sub.find({57, 1}), nullptr);

    Tree chain = rootDomain();
    add(*chain, object(classid::Node, N));
    add(*chain->children.front(), object(classid::User, {8, 1}));
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> ev(0, sub.inResponse());
    ev.payload.id = {8, 1};
    ev.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
    try {
        sub.handleEvent(ev);
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Unhandled child of Node: User");
    }
}

// ---- The jobs ----

const tql::id_t G{5, 1};
const tql::id_t P1{6, 1};
const tql::id_t P2{6, 2};
const tql::id_t P3{6, 3};
const tql::id_t X{1, 7};

class DowntimeJobs : public DecisionsTest {
  protected:
    DowntimeJobs() {
        Tree p1 = pathObject(P1);
        setBool(*p1, 1227, true);
        Tree p2 = pathObject(P2);
        setBool(*p2, 1227, false);
        std::vector<Tree> groups;
        groups.push_back(alertGroup(G, {P1, P2, P3}));
        std::vector<Tree> paths;
        paths.push_back(std::move(p1));
        paths.push_back(std::move(p2));
        configure(std::move(groups), std::move(paths));
    }
    // The chain from the root to X as the query returns it.
    void chain(std::vector<std::pair<uint32_t, tql::id_t>> classesAndGroups) {
        db.onSelect = [classesAndGroups](const dbms::Tql_Select_Data& s) -> Tree {
            if (s.pattern->class_ == classid::AlertGroup) return nullptr;
            Tree top;
            tql::select_result_t* at = nullptr;
            uint32_t n = 1;
            for (const auto& [class_, group] : classesAndGroups) {
                const bool last = n == classesAndGroups.size();
                Tree o = object(class_, last ? X : tql::id_t{9, n});
                ++n;
                if (!group.empty()) setObject(*o, alert::prop::alertGroup, group);
                if (!at) {
                    top = std::move(o);
                    at = top.get();
                } else {
                    at = &add(*at, std::move(o));
                }
            }
            return top;
        };
    }
};

TEST_F(DowntimeJobs, OneJobPerPathThatWantsDowntimesDueNow) {
    chain({{classid::Domain, {}}, {classid::Domain, G}, {classid::Node, alert::inheritFromDomain()},
           {classid::CheckGroup, {}}, {classid::Check, alert::inheritFromNode()}});
    alert::createDowntimeJobs(d, X);
    const auto made = jobsMade();
    ASSERT_EQ(made.size(), 1u);
    const tql::select_result_t& j = *made.front();
    EXPECT_EQ(alert::unsignedOf(j, alert::prop::alertNotifyJobType, 99), alert::kDowntimeJob);
    EXPECT_EQ(alert::dueOf(j), kNow);
    tql::object_ref_t ref;
    j.getProperty(alert::prop::alertNotifyNode).getObject(ref);
    EXPECT_EQ(ref.id, (tql::id_t{9, 3}));
    j.getProperty(alert::prop::path).getObject(ref);
    EXPECT_EQ(ref.id, P1);
    EXPECT_TRUE(log.has("Downtime for: 1.7"));
    EXPECT_TRUE(log.has("AlertPath 6.3 in AlertGroup '' no longer exists"));
}

TEST_F(DowntimeJobs, AMountPointABrokenChainOrNoNodeMakeNoJobs) {
    chain({{classid::Domain, G}, {classid::MountPoint, {}}, {classid::Node, {}}});
    alert::createDowntimeJobs(d, X);
    EXPECT_TRUE(log.has("Exit 1"));
    log.lines.clear();
    chain({{classid::Domain, G}, {classid::Node, {}}});
    db.onSelect = [inner = db.onSelect](const dbms::Tql_Select_Data& s) {
        Tree t = inner(s);
        if (t) t->children.front()->id = {9, 50};  // the chain misses X
        return t;
    };
    alert::createDowntimeJobs(d, X);
    EXPECT_TRUE(log.has("Exit 1"));
    chain({{classid::Domain, G}, {classid::Domain, {}}});
    alert::createDowntimeJobs(d, X);
    EXPECT_TRUE(log.has("No node for downtime of 1.7"));
    EXPECT_TRUE(jobsMade().empty());
}

}  // namespace
