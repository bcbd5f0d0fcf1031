// Page 1.1.11 against a scripted server: the classes of `nodeclasses` with
// their remove links, the node query built from the known ones, and the
// nodes of the answer with their domain paths.
#include <functional>
#include <map>

#include "cgi/admin/admin_pages.h"
#include "common/errors.h"
#include "tests/cgi/admin/admin_support.h"

namespace {

using namespace admintest;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::selectAnswer;

// Feeds the page canned object trees looked up by exact query text, so a query worded differently
// gets an empty answer and its nodes are missing from the page. The page works in steps: it reads
// the class hierarchy from the root 1.1, then asks for the nodes that hold the known classes,
// starting from the session's domain 1.2. The number of logged requests tells how far it got.
// classesIn sets which domain holds the classes, and that domain's id goes into the node query.
// The collector of nodes and paths is also called directly, on a tree built without a server.
constexpr const char* kHierarchy =
    "Domain* > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]";
// The form for two known classes: one intersects clause per class, joined by "and", so a node must
// hold both. Tests with a single class spell out their own pattern.
constexpr const char* kNodes =
    "Node[treeLabel,infoUrl,comment,nodeClasses,name,label]{nodeClasses intersects {\"1.80\"} and "
    "nodeClasses intersects {\"1.81\"}} > StatusInfo!";

O nodeClass(const std::string& id, const std::string& label) {
    O c("NodeClass", id);
    // With these two calls and hasIcon below, the four attributes named in kHierarchy are set;
    // inheritsFrom is present but empty, so no class brings in another.
    c.text("longLabel", label).ids("inheritsFrom", {}).boolean("autoPromote", false);
    c.boolean("hasIcon", false);
    return c;
}
O node(const std::string& id, const std::string& name) {
    O n("Node", id);
    n.text("name", name)
        .text("label", name)
        .text("treeLabel", name)
        .ids("nodeClasses", {"1.80", "1.81"});
    // The node query ends in "> StatusInfo!", so the status is a child object of the node and not
    // a set of attributes on it.
    O info("StatusInfo");
    info.enumeration("worst", kStatus, 1)
        .enumeration("checkin", kStatus, 1)
        .enumeration("network", kStatus, 1)
        .enumeration("system", kStatus, 1);
    n.child(std::move(info));
    return n;
}
O domain(const std::string& id, const std::string& name) {
    O d("Domain", id);
    d.text("name", name).text("treeLabel", name);
    return d;
}

class NodesByClasses : public nodeconfigtest::NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        server.handler = [this](const Seen& seen) -> protocol::BerValue* {
            // find leaves the map alone, where operator[] would insert an empty function for an
            // unknown pattern, and calling that would throw.
            const auto found = answers.find(seen.pattern);
            return found == answers.end() ? emptyAnswer() : found->second();
        };
        // The usual case: the classes sit in the session's own domain. A test that calls classesIn
        // again replaces this answer, since the key is the same.
        classesIn("1.2");
        // The session's domain 1.2 with web01 in it and db01 in Paris, a
        // domain of Sales.
        answers[pattern(
            std::string("Domain*[name] > Domain[name]{id = \"1.2\"} > Domain*[name] > ") +
            kNodes)] = [] { return selectAnswer(tree()); };
    }
    // Built from the inside out, because a child is moved into its parent and has to be complete
    // by then. web01 lies directly in top, db01 two domains below it.
    static O tree() {
        O paris = domain("1.6", "Paris");
        paris.child(node("1.31", "db01"));
        O sales = domain("1.5", "Sales");
        sales.child(std::move(paris));
        O top = domain("1.2", "top");
        top.child(node("1.30", "web01"));
        top.child(std::move(sales));
        return top;
    }
    // The classes Linux, a long-labelled one and DB, held by the domain.
    void classesIn(const std::string& holder) {
        // holder is captured by value because the function runs later, when a request arrives and
        // classesIn has long returned.
        answers[pattern(kHierarchy)] = [holder] {
            O at = domain(holder, "top");
            at.child(nodeClass("1.80", "Linux <img src=x onerror=alert(1)>"));
            at.child(nodeClass("1.81", "Web servers of the north"));
            at.child(nodeClass("1.82", "DB"));
            // The answer has to start at the root 1.1. When the root itself holds the classes it
            // is the answer; for another holder, such as 1.2, a root is put around it.
            if (holder == "1.1") return selectAnswer(std::move(at));
            O root = domain("1.1", "root");
            root.child(std::move(at));
            return selectAnswer(std::move(root));
        };
    }
    std::vector<std::string> patternsSent() const {
        std::vector<std::string> out;
        for (const Seen& s : server.log) out.push_back(s.pattern);
        return out;
    }
    // Functions and not finished answers, so that a query sent twice, as by the two page calls of
    // the handheld test, gets a freshly built tree each time.
    std::map<std::string, std::function<protocol::BerValue*()>> answers;
};

TEST_F(NodesByClasses, NodesOfEveryClassWithTheirDomainPaths) {
    const std::string page =
        compact(admin::nodes_by_nodeclasses(path("path=1.1.11&nodeclasses=1.80,,1.81,1.99,")));
    ASSERT_EQ(server.log.size(), 2u);
    // The classes are asked for from the root, since they may be defined above the session's
    // domain; the nodes are asked for from the session's domain.
    EXPECT_EQ(server.log[0].roots, std::vector<std::string>{"1.1"});
    EXPECT_EQ(server.log[1].roots, std::vector<std::string>{"1.2"});
    // The path leaves out the session's domain: web01, directly in it, shows "." and db01 shows
    // Sales.Paris without "top".
    EXPECT_TRUE(inOrder(page, {"Filtering by NodeClasses", "Below is the list of nodes",
                               "Selected nodeclasses", "Linux", "Web servers of the north", "Node",
                               "Domain", "Network", "web01", ">.<", "db01", ">Sales.Paris<"}))
        << page;
    // The unknown id gets no row, yet stays in the remove links; the
    // doubled comma is gone.
    EXPECT_EQ(occurrences(page, "[Remove restriction]"), 2);
    // Dropping 1.80 from the list leaves 1.81 and 1.99, joined by an encoded comma. The closing
    // quote in the expected text proves that the trailing comma of the URL is gone as well.
    EXPECT_TRUE(contains(page, "nodeclasses=1.81%2C1.99\"")) << page;
    EXPECT_TRUE(contains(page, "nodeclasses=1.80%2C1.99\"")) << page;
    // DB is in the hierarchy's answer but was not asked for, so it gets no row.
    EXPECT_FALSE(contains(page, ">DB<"));
    EXPECT_TRUE(contains(page, "Linux &lt;img src=x onerror=alert(1)&gt;")) << page;
    EXPECT_FALSE(contains(page, "<img src=x"));
    // The rows' links lead to each node's own domain.
    EXPECT_TRUE(contains(page, "domain=1.6&amp;node=1.31")) << page;
    EXPECT_TRUE(contains(page, "domain=1.2&amp;node=1.30")) << page;
}

TEST_F(NodesByClasses, OneClassHasNoRemoveLinkAndAHandheldCutsLabels) {
    // With one class the query holds a single clause and no "and".
    answers[pattern(
        "Domain*[name] > Domain[name]{id = \"1.2\"} > Domain*[name] > "
        "Node[treeLabel,infoUrl,comment,nodeClasses,name,label]{nodeClasses intersects "
        "{\"1.81\"}} > StatusInfo!")] = [] { return selectAnswer(tree()); };
    std::string page = compact(admin::nodes_by_nodeclasses(path("path=1.1.11&nodeclasses=1.81")));
    EXPECT_FALSE(contains(page, "[Remove restriction]")) << page;
    EXPECT_TRUE(contains(page, "Web servers of the north")) << page;
    // The style has to be set before the page is built again. The 24 characters of the label then
    // become its first 16 and three dots.
    cgi::presetStyle(cgi::kPdaStyle);
    page = compact(admin::nodes_by_nodeclasses(path("path=1.1.11&nodeclasses=1.81")));
    EXPECT_TRUE(contains(page, "Web servers of t...")) << page;
    EXPECT_FALSE(contains(page, "Web servers of the north")) << page;
}

TEST_F(NodesByClasses, NothingToAskForAndNoAnswer) {
    for (const char* query :
         {"path=1.1.11", "path=1.1.11&nodeclasses=,,", "path=1.1.11&nodeclasses=1.99"}) {
        server.clear();
        const std::string page = compact(admin::nodes_by_nodeclasses(path(query)));
        EXPECT_TRUE(contains(page, "No nodes matches the filter")) << query << page;
        // The hierarchy is read even when the URL names no class. Without one known class there is
        // no node query, so the count stays at one.
        EXPECT_EQ(server.log.size(), 1u) << query;
    }
    // Classes of the root, above the session's domain: its own tree is
    // searched once the innermost domain's answer is empty.
    classesIn("1.1");
    // Only the query without an id step has an answer here. The one through 1.1 is not in the map
    // and comes back empty, which sends the page on to this one.
    answers[pattern(std::string("Domain*[name] > ") + kNodes)] = [] {
        return selectAnswer(tree());
    };
    server.clear();
    const std::string page =
        compact(admin::nodes_by_nodeclasses(path("path=1.1.11&nodeclasses=1.80,1.81")));
    // The exact sequence matters: hierarchy first, then the domain that holds the classes, then
    // the wider search.
    EXPECT_EQ(
        patternsSent(),
        (std::vector<std::string>{
            pattern(kHierarchy),
            pattern(std::string("Domain*[name] > Domain[name]{id = \"1.1\"} > Domain*[name] > ") +
                    kNodes),
            pattern(std::string("Domain*[name] > ") + kNodes)}));
    EXPECT_TRUE(contains(page, "db01")) << page;
    // Nodes of classes on two branches: no domain sees both, nothing asked.
    answers[pattern(kHierarchy)] = [] {
        O a = domain("1.5", "a");
        a.child(nodeClass("1.80", "Linux"));
        O b = domain("1.6", "b");
        b.child(nodeClass("1.81", "Web"));
        O root = domain("1.1", "root");
        root.child(std::move(a));
        root.child(std::move(b));
        return selectAnswer(std::move(root));
    };
    server.clear();
    EXPECT_TRUE(
        contains(compact(admin::nodes_by_nodeclasses(path("path=1.1.11&nodeclasses=1.80,1.81"))),
                 "No nodes matches the filter"));
    EXPECT_EQ(server.log.size(), 1u);
}

TEST_F(NodesByClasses, AFloodOfUnknownIdsReachesNeitherTableNorQuery) {
    std::string ids = "1.81";
    // Appends 1.90, 1.91 and so on up to 1.94999, none of which is in the hierarchy; 1.81 stays
    // the one known class.
    for (int i = 0; i < 5000; ++i) ids += ",1.9" + std::to_string(i);
    answers[pattern(
        "Domain*[name] > Domain[name]{id = \"1.2\"} > Domain*[name] > "
        "Node[treeLabel,infoUrl,comment,nodeClasses,name,label]{nodeClasses intersects "
        "{\"1.81\"}} > StatusInfo!")] = [] { return selectAnswer(tree()); };
    cgi::pagepath at = path("path=1.1.11");
    at.setParameter("nodeclasses", ids);
    const std::string page = compact(admin::nodes_by_nodeclasses(at));
    // The canned answer is keyed by a query with 1.81 alone, so finding db01 on the page proves
    // that no unknown id went into the query.
    EXPECT_EQ(server.log.size(), 2u);
    EXPECT_EQ(occurrences(page, "[Remove restriction]"), 1);
    EXPECT_TRUE(contains(page, "db01"));
}

TEST_F(NodesByClasses, AMalformedIdReachesNoRequest) {
    cgi::pagepath at = path("path=1.1.11");
    // The first id is valid and the second is not. The whole list is refused before even the
    // hierarchy is asked for. setParameter puts the raw text in without URL encoding.
    at.setParameter("nodeclasses", "1.80,1.2\"}|Domain*{id=\"1");
    EXPECT_THROW((void)admin::nodes_by_nodeclasses(at), error::EParseError);
    EXPECT_TRUE(server.log.empty());
}

TEST(CollectNodesWithPaths, EveryNodeWithTheDomainsAboveIt) {
    O top = domain("1.2", "top");
    O sub = domain("1.5", "sub");
    sub.child(node("1.31", "b"));
    top.child(node("1.30", "a"));
    top.child(std::move(sub));
    auto object = nodeclasstest::object(top);
    std::list<admin::FoundNode> found;
    // The stack of domains from the top down to the current one. It holds plain pointers into the
    // tree, so object must outlive its use.
    std::vector<const tqlquery::Object*> way;
    admin::collect_nodes_with_paths(found, *object, way);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.front().node->id(), "1.30");
    // The starting domain counts as part of the path: node 1.30 has {1.2} and node 1.31 has {1.2,
    // 1.5}.
    EXPECT_EQ(found.front().domainPath.size(), 1u);
    EXPECT_EQ(found.back().domainPath.back()->id(), "1.5");
    EXPECT_EQ(found.back().domainPath.size(), 2u);
    // The collector takes off each domain it put on the stack, so the caller gets it back as it
    // was passed in.
    EXPECT_TRUE(way.empty());
}

}  // namespace
