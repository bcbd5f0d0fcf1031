// The domain tree from small select results: Domains, mount chains, names
// that collide when upper-cased, and the lookup of dotted paths; the
// station's GID from the grid configuration object.
#include "server/socketio/hierarchy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/class_names.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

using Node = std::unique_ptr<tql::select_result_t>;

Node object(uint32_t class_, const tql::id_t& id, const std::string& name) {
    return sockettest::resultNode(class_, id, name);
}

Node domain(const tql::id_t& id, const std::string& name) {
    return sockettest::domainNode(id, name);
}

// A MountPoint of the mounted Domain's id, or with a null mountedDomain.
Node mountPoint(const tql::id_t& id, const std::string& name, const tql::id_t* mounted) {
    Node node = object(classid::MountPoint, id, name);
    auto value = tql::property_object_t::create(3803, tql::object_ref_t{});
    if (mounted != nullptr)
        value->value.id = *mounted;
    else
        value->is_null = true;
    node->properties[3803] = std::move(value);
    return node;
}

Node with(Node parent, Node child) {
    parent->children.emplace_back(std::move(child));
    return parent;
}

// The root 0.1 with:
//   Top 3.10 (a User and a Report beside) > Sub 3.11
//   Remote, a MountPoint 74.1 > its Domain 3.20 (the mounted one) > Deep 3.21
//   Chained, a MountPoint 74.2 > Domain 3.25 > mounted Domain 3.26
//   Broken, a MountPoint 74.3 of 3.30 > Domain 3.29 with two children
//   Bare, a MountPoint 74.4 of 3.40 without children
//   Unmounted, a MountPoint 74.5 with a null mountedDomain
//   top, a second Domain 3.12 whose name collides with Top
Node sample() {
    const tql::id_t remote{3, 20}, chained{3, 26}, broken{3, 30}, bare{3, 40};
    Node top = domain({3, 10}, "Top");
    top->children.emplace_back(object(classid::User, {8, 1}, "admin"));
    top->children.emplace_back(object(classid::Report, {5, 1}, "weekly"));
    top->children.emplace_back(domain({3, 11}, "Sub"));
    Node root = domain({0, 1}, "");
    root->children.emplace_back(std::move(top));
    root->children.emplace_back(with(mountPoint({74, 1}, "Remote", &remote),
                                     with(domain(remote, "Theirs"), domain({3, 21}, "Deep"))));
    root->children.emplace_back(with(mountPoint({74, 2}, "Chained", &chained),
                                     with(domain({3, 25}, "Between"), domain(chained, "End"))));
    Node fork = domain({3, 29}, "Fork");
    fork->children.emplace_back(domain({3, 31}, "A"));
    fork->children.emplace_back(domain({3, 32}, "B"));
    root->children.emplace_back(with(mountPoint({74, 3}, "Broken", &broken), std::move(fork)));
    root->children.emplace_back(mountPoint({74, 4}, "Bare", &bare));
    root->children.emplace_back(mountPoint({74, 5}, "Unmounted", nullptr));
    root->children.emplace_back(domain({3, 12}, "top"));
    return root;
}

struct Hierarchy : ::testing::Test {
    sockettest::FakeParent parent;
    HierarchyNode root;
    void SetUp() override { rebuildHierarchy(root, *sample()); }
};

TEST_F(Hierarchy, EntersDomainsAndMountedDomainsByUpperCasedName) {
    std::set<std::string> keys;
    for (const auto& [key, child] : root.children) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"TOP", "REMOTE", "CHAINED"}));
    EXPECT_EQ(root.id, (tql::id_t{0, 1}));
    EXPECT_EQ(root.children.at("TOP")->id, (tql::id_t{3, 10}));
    EXPECT_EQ(root.children.at("TOP")->children.size(), 1u);
    EXPECT_EQ(root.children.at("REMOTE")->id, (tql::id_t{3, 20}));
    EXPECT_EQ(root.children.at("CHAINED")->id, (tql::id_t{3, 26}));
}

TEST_F(Hierarchy, LogsBrokenMountChainsAndCollisionsAndKeepsTheFirst) {
    EXPECT_EQ(parent.count("Got 2 children to MountPoint / mounted Domain 3.29", 0), 1);
    EXPECT_EQ(parent.count("Got 0 children to MountPoint / mounted Domain 74.4", 0), 1);
    EXPECT_EQ(parent.count("Domain/MountPoint names not unique 3.10, 3.12", 0), 1);
    // The null mount is left out silently.
    EXPECT_EQ(parent.startingWith("Got").size(), 2u);
    EXPECT_EQ(parent.logs.size(), 3u);
}

struct Lookup {
    const char* label;
    const char* path;
    tql::id_t node;
    const char* rest;
};

class Lookups : public Hierarchy, public ::testing::WithParamInterface<Lookup> {};

TEST_P(Lookups, FindTheDeepestMatchAndKeepTheRestAsWritten) {
    const Lookup& c = GetParam();
    HierarchyMatch match = lookupDomainPath(root, c.path);
    EXPECT_EQ(match.node->id, c.node);
    EXPECT_EQ(match.rest, c.rest);
    const HierarchyNode& resolved = resolveDomainPath(root, c.path);
    if (std::string(c.rest).empty())
        EXPECT_EQ(&resolved, match.node);
    else
        EXPECT_TRUE(resolved.id.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Lookups,
    ::testing::Values(Lookup{"Empty", "", {0, 1}, ""}, Lookup{"OneName", "Top", {3, 10}, ""},
                      Lookup{"AnyCase", "tOP.sUB", {3, 11}, ""},
                      Lookup{"TrailingDot", "Top.Sub.", {3, 11}, ""},
                      Lookup{"DoubleDot", "Top..Sub", {3, 11}, ""},
                      Lookup{"LeadingDot", ".Top", {3, 10}, ""},
                      Lookup{"ThirdMissing", "Top.Sub.Missing", {3, 11}, "Missing"},
                      Lookup{"RestInItsOwnCase", "top.missing.More", {3, 10}, "missing.More"},
                      Lookup{"Mounted", "REMOTE.deep", {3, 21}, ""},
                      Lookup{"MountedName", "Remote.Theirs", {3, 20}, "Theirs"},
                      Lookup{"LeftOutMount", "Broken.A", {0, 1}, "Broken.A"},
                      Lookup{"OnlyDots", "..", {0, 1}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Hierarchy, IsRebuiltWholeFromTheNextResult) {
    rebuildHierarchy(root, *with(domain({0, 1}, ""), domain({3, 50}, "Other")));
    EXPECT_EQ(root.children.size(), 1u);
    EXPECT_EQ(lookupDomainPath(root, "Top").rest, "Top");
    EXPECT_EQ(resolveDomainPath(root, "other").id, (tql::id_t{3, 50}));
}

// Before any whole tree (the first one refused), the root domain alone is
// known: its path is served, a path below it is not, and the ancestor
// table answers for the root (asking the database below it); what a tree
// already built holds stays.
TEST_F(Hierarchy, ARootNeverBuiltHoldsTheRootDomainAlone) {
    HierarchyNode never;
    tql::HierarchyManager ancestors;
    enterRootAlone(never, ancestors);
    EXPECT_EQ(resolveDomainPath(never, "").id, (tql::id_t{0, 1}));
    EXPECT_EQ(lookupDomainPath(never, "Top").rest, "Top");
    EXPECT_TRUE(resolveDomainPath(never, "Top").id.empty());
    ASSERT_TRUE(ancestors.initialised());
    EXPECT_TRUE(ancestors.isAncestor({0, 1}, {0, 1}));
    EXPECT_EQ(ancestors.parents().size(), 1u);

    tql::HierarchyManager built;
    built.rebuild(*sample());
    enterRootAlone(root, built);
    EXPECT_EQ(resolveDomainPath(root, "Top.Sub").id, (tql::id_t{3, 11}));
    EXPECT_TRUE(built.isAncestor({3, 10}, {3, 11}));
    EXPECT_GT(built.parents().size(), 1u);
}

TEST(GridConfiguration, GivesTheStationsGidOrZero) {
    gridConfiguration().reset();
    EXPECT_EQ(localStationGid(), 0u);
    gridConfiguration() = object(classid::GridConfig, {51, 1}, "");
    EXPECT_EQ(localStationGid(), 0u);
    gridConfiguration()->properties[3400] = tql::property_gid_t::create(3400, 0x0A000001);
    EXPECT_EQ(localStationGid(), 0x0A000001u);
    gridConfiguration()->properties[3400]->is_null = true;
    EXPECT_EQ(localStationGid(), 0u);
    gridConfiguration().reset();
}

}  // namespace
}  // namespace socketio
