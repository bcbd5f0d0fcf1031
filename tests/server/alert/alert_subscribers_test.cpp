// The alert configuration and the node and check copy over select results
// and patches written by the test: effective groups and their inheritance,
// when an object's jobs are brought in line, and what group changes and
// removals do to the objects that use the group.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/alert/alert_config.h"
#include "server/alert/node_checks.h"
#include "tests/server/alert/store_fixtures.h"

namespace {

using alert::AlertConfSubscriber;
using alert::NodeCheckSubscriber;
using namespace alerttest;
using Ids = std::set<tql::id_t>;

constexpr uint32_t kMembers = 1300;

const tql::id_t G{5, 1};
const tql::id_t H{5, 2};
const tql::id_t K{5, 3};
const tql::id_t P1{6, 1};
const tql::id_t P2{6, 2};
const tql::id_t P3{6, 3};

Tree group(const tql::id_t& id, const Ids& members, int64_t version = 1) {
    Tree g = object(classid::AlertGroup, id, version);
    tql::object_set_t refs;
    for (const tql::id_t& m : members) {
        tql::object_ref_t ref;
        ref.id = m;
        refs.insert(ref);
    }
    set(*g, tql::property_object_set_t::create(kMembers, refs));
    return g;
}

Tree withGroup(uint32_t class_, const tql::id_t& id, const tql::id_t& g, int64_t version = 1) {
    Tree o = object(class_, id, version);
    if (g.empty()) {
        auto null = std::make_unique<tql::property_object_t>();
        null->name = alert::prop::alertGroup;
        null->is_null = true;
        set(*o, std::move(null));
    } else {
        setObject(*o, alert::prop::alertGroup, g);
    }
    return o;
}

// The configuration: under the root domain the groups G (P1, P2), H (P1,
// P2, the same members) and K (P3), and a user with the three paths.
Tree configuration(const Ids& gMembers = {P1, P2}) {
    Tree root = rootDomain();
    add(*root, group(G, gMembers));
    add(*root, group(H, {P1, P2}));
    add(*root, group(K, {P3}));
    tql::select_result_t& user = add(*root, object(classid::User, {8, 1}));
    for (const tql::id_t& p : {P1, P2, P3}) add(user, object(classid::AlertPath, p));
    return root;
}

const tql::id_t D{3, 10};   // a domain below the root, group K
const tql::id_t N{4, 1};    // its node, group G
const tql::id_t CG{22, 1};  // the node's check group
const tql::id_t C2{1, 1};   // a check inheriting from the node
const tql::id_t C3{1, 2};   // a check inheriting from the domain
const tql::id_t A{57, 1};   // an accumulation of C2 inheriting from it
const tql::id_t A3{57, 2};  // an accumulation of C2 asking for the domain's

// root (no group) → D (K) → N (node value) → CG → C2 (0.2) → A (0.2), A3
// (0.3); CG → C3 (0.3).
Tree objects(const tql::id_t& nodeGroup) {
    Tree root = withGroup(classid::Domain, tql::rootDomainId(), {});
    tql::select_result_t& d = add(*root, withGroup(classid::Domain, D, K));
    tql::select_result_t& n = add(d, withGroup(classid::Node, N, nodeGroup));
    tql::select_result_t& cg = add(n, object(classid::CheckGroup, CG));
    tql::select_result_t& c2 = add(cg, withGroup(classid::Check, C2, alert::inheritFromNode()));
    add(c2, withGroup(classid::CheckAccumulation, A, alert::inheritFromNode()));
    add(c2, withGroup(classid::CheckAccumulation, A3, alert::inheritFromDomain()));
    add(cg, withGroup(classid::Check, C3, alert::inheritFromDomain()));
    return root;
}

// The chain from the root to a new version of the node.
Tree nodePatch(const tql::id_t& nodeGroup, int64_t version) {
    Tree root = withGroup(classid::Domain, tql::rootDomainId(), {});
    tql::select_result_t& d = add(*root, withGroup(classid::Domain, D, K));
    tql::select_result_t& n = add(d, withGroup(classid::Node, N, nodeGroup, version));
    tql::select_result_t& cg = add(n, object(classid::CheckGroup, CG));
    tql::select_result_t& c2 = add(cg, withGroup(classid::Check, C2, alert::inheritFromNode()));
    add(c2, withGroup(classid::CheckAccumulation, A, alert::inheritFromNode()));
    add(c2, withGroup(classid::CheckAccumulation, A3, alert::inheritFromDomain()));
    add(cg, withGroup(classid::Check, C3, alert::inheritFromDomain()));
    return root;
}

class Subscribers : public ::testing::Test {
  protected:
    Subscribers()
        : nodes(conf, [this](const tql::id_t& o, const Ids& paths) { synced.emplace_back(o, paths); }) {
        conf.setInResponse(11);
        nodes.setInResponse(12);
        conf.connect(
            &nodes, [this](const tql::id_t& o, const Ids& paths) { resynced.emplace_back(o, paths); },
            [this](const tql::id_t& o, const Ids& paths) { pruned.emplace_back(o, paths); });
        sendSelect(conf, configuration());
    }
    Ids syncedIds() const {
        Ids ids;
        for (const auto& s : synced) ids.insert(s.first);
        return ids;
    }
    void clear() {
        synced.clear();
        resynced.clear();
        pruned.clear();
        log.lines.clear();
    }
    Ids users(const tql::id_t& g) const {
        Ids u;
        nodes.usersOfGroup(u, g);
        return u;
    }

    LogCapture log;
    AlertConfSubscriber conf;
    NodeCheckSubscriber nodes;
    std::vector<std::pair<tql::id_t, Ids>> synced, resynced, pruned;
};

TEST_F(Subscribers, EffectiveGroupsFollowTheInheritanceRulesOfEachClass) {
    sendSelect(nodes, objects(G));
    EXPECT_EQ(nodes.effectiveGroup(D), K);
    EXPECT_EQ(nodes.effectiveGroup(N), G);
    EXPECT_EQ(nodes.effectiveGroup(C2), G) << "0.2 on a check: the node's";
    EXPECT_EQ(nodes.effectiveGroup(C3), K)
        << "0.3 on a check: the nearest domain's, not the node's";
    EXPECT_EQ(nodes.effectiveGroup(A), G) << "0.2 on an accumulation: its check's";
    EXPECT_EQ(nodes.effectiveGroup(A3), alert::inheritFromDomain())
        << "an accumulation inherits only 0.2";
    EXPECT_EQ(nodes.effectiveGroup(CG), tql::id_t{}) << "no alertGroup: never computed";
    EXPECT_EQ(nodes.effectiveGroup({4, 99}), tql::id_t{});
    // Every computed record with members had its jobs brought in line.
    EXPECT_EQ(syncedIds(), (Ids{D, N, C2, C3, A}));
    EXPECT_TRUE(log.has("AlertGroup 0.3 no longer exists")) << "A3 names 0.3 itself";
}

TEST_F(Subscribers, ANodeChangingGroupRecomputesWhatInheritsFromIt) {
    sendSelect(nodes, objects(G));
    clear();
    sendPatch(nodes, N, nodePatch(K, 2));
    EXPECT_EQ(nodes.effectiveGroup(C2), K);
    EXPECT_EQ(nodes.effectiveGroup(A), K);
    EXPECT_EQ(syncedIds(), (Ids{N, C2, A}));
    for (const auto& [id, paths] : synced) EXPECT_EQ(paths, Ids{P3}) << tql::id_t::toString(id);
}

TEST_F(Subscribers, AMoveToAGroupOfTheSameMembersSyncsNothingButIsFollowed) {
    sendSelect(nodes, objects(G));
    clear();
    sendPatch(nodes, N, nodePatch(H, 2));
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(nodes.effectiveGroup(N), H);
    // The inheriting records follow too, so that H's later changes reach
    // them.
    EXPECT_EQ(nodes.effectiveGroup(C2), H);
    EXPECT_EQ(users(H), (Ids{N, C2, A}));
    EXPECT_TRUE(users(G).empty());
}

TEST_F(Subscribers, AskingToInheritWithNothingAboveGivesNoGroup) {
    Tree root = withGroup(classid::Domain, tql::rootDomainId(), alert::inheritFromDomain());
    add(*root, withGroup(classid::Check, {1, 7}, alert::inheritFromNode()));
    sendSelect(nodes, std::move(root));
    EXPECT_EQ(nodes.effectiveGroup(tql::rootDomainId()), tql::id_t{});
    EXPECT_EQ(nodes.effectiveGroup({1, 7}), tql::id_t{});
    EXPECT_TRUE(synced.empty());
}

TEST_F(Subscribers, TheFirstConfigurationChangesNoJobs) {
    sendSelect(nodes, objects(G));
    AlertConfSubscriber fresh;
    fresh.setInResponse(13);
    int calls = 0;
    fresh.connect(
        &nodes, [&](const tql::id_t&, const Ids&) { ++calls; }, [&](const tql::id_t&, const Ids&) { ++calls; });
    sendSelect(fresh, configuration());
    EXPECT_EQ(calls, 0);
}

TEST_F(Subscribers, AChangedGroupResyncsItsUsersWithItsNewMembers) {
    sendSelect(nodes, objects(G));
    clear();
    Tree chain = rootDomain();
    add(*chain, group(G, {P1, P3}, 2));
    sendPatch(conf, G, std::move(chain));
    ASSERT_EQ(resynced.size(), 3u);
    Ids ids;
    for (const auto& [id, paths] : resynced) {
        ids.insert(id);
        EXPECT_EQ(paths, (Ids{P1, P3}));
    }
    EXPECT_EQ(ids, (Ids{N, C2, A}));
    EXPECT_TRUE(pruned.empty());
}

TEST_F(Subscribers, AGroupRefreshedWithItsDomainOrUnusedChangesNoJobs) {
    sendSelect(nodes, objects(G));
    clear();
    // The whole root replaced: the groups come along with replaced false.
    sendPatch(conf, tql::rootDomainId(), configuration({P3}));
    EXPECT_TRUE(resynced.empty());
    // A group nobody uses.
    Tree chain = rootDomain();
    add(*chain, group(H, {P3}, 3));
    sendPatch(conf, H, std::move(chain));
    EXPECT_TRUE(resynced.empty());
}

TEST_F(Subscribers, ARemovedGroupDeletesTheJobsOfItsUsersOnly) {
    sendSelect(nodes, objects(G));
    clear();
    sendDelete(conf, G);
    Ids ids;
    for (const auto& [id, paths] : pruned) {
        ids.insert(id);
        EXPECT_TRUE(paths.empty());
    }
    EXPECT_EQ(ids, (Ids{N, C2, A}));
    // Afterwards the group's members are missing and say so.
    Ids members;
    conf.groupMembers(members, G);
    EXPECT_TRUE(members.empty());
    EXPECT_TRUE(log.has("AlertGroup 5.1 no longer exists"));
}

TEST_F(Subscribers, GroupMembersOfTheEmptyIdentifierAreNoneAndUnlogged) {
    Ids members;
    conf.groupMembers(members, {});
    EXPECT_TRUE(members.empty());
    EXPECT_TRUE(log.lines.empty());
    conf.groupMembers(members, G);
    EXPECT_EQ(members, (Ids{P1, P2}));
    EXPECT_NE(conf.path(P3), nullptr);
    EXPECT_EQ(conf.path(G), nullptr);
}

TEST_F(Subscribers, ADeletedGroupStillNamedLeavesItsObjectsWithoutPaths) {
    sendSelect(nodes, objects(G));
    sendDelete(conf, G);
    clear();
    sendPatch(nodes, N, nodePatch(G, 3));
    EXPECT_TRUE(log.has("AlertGroup 5.1 no longer exists"));
    ASSERT_FALSE(synced.empty());
    for (const auto& [id, paths] : synced) EXPECT_TRUE(paths.empty());
}

}  // namespace
