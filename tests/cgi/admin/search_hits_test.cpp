// The search hits of an answer tree: which objects are collected, with which
// domain path and parent, and the order the search page lists them in.
#include "cgi/admin/search_hits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/runtime.h"
#include "common/errors.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// The session's domain is 1.2.
class SearchHits : public ::testing::Test {
  protected:
    void SetUp() override { cgi::setRequestSession(peer.session.get()); }
    // The request session is a bare pointer to an object owned by peer, which is destroyed with
    // the fixture, so it is cleared first.
    void TearDown() override { cgi::setRequestSession(nullptr); }

    admin::search_hits_t collect(O&& root) {
        // The tree is kept in a member because the hits are read through hit.object after collect
        // returns. A second call in the same test replaces the tree, so hits of the first must not
        // be used after it.
        tree = std::make_unique<tqlquery::Object>(*root.take());
        admin::search_hits_t hits;
        // The walk starts with an empty path and an empty parent, which is why the top domain,
        // when it is a hit itself, reads "Top|.|" with nothing after the last bar.
        admin::collect_search_hits(hits, *tree, "", "");
        return hits;
    }
    static O domain(const std::string& id, const std::string& label) {
        O d("Domain", id);
        d.text("treeLabel", label);
        return d;
    }
    static O node(const std::string& id, const std::string& label) {
        O n("Node", id);
        // Tag 1 makes the object a hit. domain() sets no tag, so a test that wants a domain
        // collected adds it.
        n.tag(1).text("treeLabel", label);
        return n;
    }
    // "label|path|parent" per hit, in list order.
    static std::vector<std::string> lines(const admin::search_hits_t& hits) {
        std::vector<std::string> out;
        for (const admin::search_hit_t& hit : hits) {
            out.push_back(hit.object->get_text("treeLabel") + "|" + hit.domainPath + "|" +
                          hit.parentDomainId);
        }
        return out;
    }

    test::MemoryPeer peer;
    std::unique_ptr<tqlquery::Object> tree;
};

TEST_F(SearchHits, PathsAndParentsFollowTheDomainsOnTheWay) {
    O b = domain("1.6", "B");
    b.tag(1).child(node("1.31", "deep"));
    O a = domain("1.5", "A");
    a.tag(1).child(std::move(b));
    O unnamed = domain("1.7", "");
    // An empty label straight below the top leaves the path at ".", the same as for a node in the
    // top itself, though the parent is 1.7.
    unnamed.child(node("1.32", "under-empty"));
    O a2 = domain("1.8", "A2");
    // Below a named domain the empty label still adds its separator, so the path is "A2." with a
    // dot at the end.
    a2.child(domain("1.9", "").child(node("1.33", "below-empty")));
    O top = domain("1.2", "Top");
    top.tag(1)
        .child(node("1.30", "direct"))
        .child(std::move(a))
        .child(std::move(unnamed))
        .child(std::move(a2));
    EXPECT_EQ(
        lines(collect(std::move(top))),
        (std::vector<std::string>{"Top|.|", "direct|.|1.2", "A|.|1.2", "B|A|1.5", "deep|A.B|1.6",
                                  "under-empty|.|1.7", "below-empty|A2.|1.9"}));
}

TEST_F(SearchHits, OnlyTagOneCollectsAndOnlyDomainsAreWalked) {
    // Sits below a Node and carries tag 1, yet is not collected: the walk does not go down into
    // nodes.
    O hidden = node("1.40", "below-a-node");
    O host = node("1.30", "host");
    host.child(std::move(hidden));
    O check("Check", "1.31");
    // The check is a hit itself, but the node below it is not reached, for the same reason.
    check.tag(1).text("treeLabel", "check").child(node("1.41", "below-a-check"));
    O several("Node", "1.32");
    // One tag 1 among several is enough, wherever it stands in the list, and the object is still
    // listed once.
    several.tag(3).tag(1).tag(7).text("treeLabel", "several");
    O other("Node", "1.33");
    other.tag(2).text("treeLabel", "other-tag");
    O untagged = domain("1.5", "plain");  // not a hit, still walked
    untagged.child(node("1.34", "inside"));
    O top = domain("1.2", "Top");
    top.child(std::move(host))
        .child(std::move(check))
        .child(std::move(several))
        .child(std::move(other))
        .child(std::move(untagged));
    EXPECT_EQ(lines(collect(std::move(top))),
              (std::vector<std::string>{"host|.|1.2", "check|.|1.2", "several|.|1.2",
                                        "inside|plain|1.5"}));
}

TEST_F(SearchHits, ADomainWithoutTreeLabelOnTheWayIsTheObjectError) {
    // No treeLabel at all, unlike the empty labels above: a missing attribute raises an error, an
    // empty one does not.
    O bare("Domain", "1.5");
    bare.child(node("1.30", "x"));
    O top = domain("1.2", "Top");
    top.child(std::move(bare));
    EXPECT_THROW(collect(std::move(top)), error::Exception);
}

TEST_F(SearchHits, SortIsNaturalCaseFoldedAndStable) {
    // Runs of digits compare as numbers: 9 comes before 10, and 1 before 02 because the leading
    // zero does not count. Node9 and node9 are equal without case, so they keep the order they
    // were collected in.
    const struct {
        std::vector<std::string> collected;
        std::vector<std::string> listed;
    } cases[] = {
        {{"node10", "Node9", "node9"}, {"Node9", "node9", "node10"}},
        {{"web02", "web1"}, {"web1", "web02"}},
        {{"webserver", "web"}, {"web", "webserver"}},
        {{"B", "a", "C"}, {"a", "B", "C"}},
        {{"x2y10", "x2y9", "x10"}, {"x2y9", "x2y10", "x10"}},
    };
    for (const auto& c : cases) {
        O top = domain("1.2", "Top");
        int n = 30;
        for (const std::string& label : c.collected) {
            top.child(node("1." + std::to_string(n++), label));
        }
        admin::search_hits_t hits = collect(std::move(top));
        hits.sort();
        std::vector<std::string> listed;
        for (const auto& hit : hits) listed.push_back(hit.object->get_text("treeLabel"));
        EXPECT_EQ(listed, c.listed);
    }
    // Identical labels keep the answer's order, whatever their paths.
    O first = domain("1.5", "Z");
    // If the path broke ties, "." would come before "Z". The hit from Z was collected first and
    // has to stay first.
    first.child(node("1.31", "same"));
    O top = domain("1.2", "Top");
    top.child(std::move(first)).child(node("1.30", "same"));
    admin::search_hits_t hits = collect(std::move(top));
    hits.sort();
    EXPECT_EQ(lines(hits), (std::vector<std::string>{"same|Z|1.5", "same|.|1.2"}));
}

}  // namespace
