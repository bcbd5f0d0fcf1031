// The pages that act on the objects ticked in the configuration tree,
// against a scripted server.
#include "cgi/nodeconfig/selection_pages.h"

#include "cgi/query_requests.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"

namespace {

using namespace nodeconfigtest;

class SelectionPages : public NodeConfigTest {
  protected:
    // Answers each queried id with a node of its own, so the same handler serves one object or
    // several. A deletion succeeds only with version 7.1; with another it is refused as stale.
    void answerNodes() {
        server.handler = [](const Seen& seen) -> protocol::BerValue* {
            if (isLayoutLoad(seen)) return layoutAnswer();
            if (seen.kind == "delete") return seen.version == "7.1" ? erased() : refusal(3);
            std::vector<O> nodes;
            for (const std::string& id : seen.roots) {
                // Version 9.9 is none of those the tests pass in. It would show up on the page if
                // the version were taken from the answer and not from what the user saw.
                nodes.push_back(
                    std::move(O("Node", id).text("longLabel", "node " + id).version("9.9")));
            }
            return selectAnswer(std::move(nodes));
        };
    }
};

// The selection parameter is only a filler: the ids and versions come in as the second argument.
const cgi::pagepath kDelete = cgi::pagepath::fromQuery("path=1.2.8.2&selection=x");

TEST_F(SelectionPages, DeletionAsksWithTheVersionsTheUserSaw) {
    answerNodes();
    std::string out = html(nodeconfig::delete_selection(kDelete, {{"1.40", "7.1"}}));
    EXPECT_EQ(server.log.front().pattern, pattern(".[longLabel,nodeClasses]"));
    EXPECT_TRUE(contains(out, "Delete Node")) << out;
    EXPECT_TRUE(contains(out, "value=\"7.1\" name=\"versions\"")) << out;
    EXPECT_TRUE(contains(out, "href=\"index.cgi?path=1.2\"")) << out;

    // Empties the log, so that front() below is the query of the second page.
    server.clear();
    out = html(
        nodeconfig::delete_selection(kDelete, {{"1.40", "7.1"}, {"1.41", "7.2"}, {"1.42", "7.3"}}));
    EXPECT_EQ(server.log.front().roots, (std::vector<std::string>{"1.40", "1.41", "1.42"}));
    EXPECT_TRUE(contains(out, "Delete 3 objects")) << out;
    EXPECT_TRUE(contains(out, "value=\"1.40 1.41 1.42\" name=\"delobjects\"")) << out;
    // The versions stand in the order of the ids, so 7.2 belongs to 1.41.
    EXPECT_TRUE(contains(out, "value=\"7.1 7.2 7.3\" name=\"versions\"")) << out;
}

TEST_F(SelectionPages, AStaleVersionIsRefusedAndSuccessLeadsToTheConfiguration) {
    comquery::grantWrites(true);
    answerNodes();
    post("delobjects", "1.40");
    post("versions", "7.1");
    // With delobjects posted, the same call deletes instead of asking, and success ends in a
    // redirect.
    EXPECT_EQ(redirectOf([&] {
                  nodeconfig::delete_selection(kDelete, {{"1.40", "7.1"}});
              }),
              "index.cgi?path=1.2");
    // Without this the fields of the first deletion would still be in the form.
    cgi::formFields().clear();
    post("delobjects", "1.41");
    post("versions", "7.0");
    const std::string out = html(nodeconfig::delete_selection(kDelete, {{"1.41", "7.0"}}));
    EXPECT_TRUE(contains(out, "Delete failed!")) << out;
    EXPECT_TRUE(contains(out, "Someone else has updated the object")) << out;
}

TEST_F(SelectionPages, UnknownOrForgedIdsStopBeforeAnyDeletion) {
    answerNodes();
    // Replaces the handler just set: the server now knows none of the ids.
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_THROW(nodeconfig::delete_selection(kDelete, {{"1.40", "7.1"}}), errors::selecterror);
    // The unknown id did cause a query. It is dropped here, so that the last check speaks for the
    // forged ids alone.
    server.clear();
    for (const char* forged : {"1.40\"} | Node", "1}", "1|2", ""}) {
        // The good pair comes first, so the second id has to be checked too before anything is
        // sent.
        EXPECT_THROW(nodeconfig::delete_selection(kDelete, {{"1.40", "7.1"}, {forged, "7.1"}}),
                     error::EParseError);
    }
    EXPECT_TRUE(server.log.empty());
}

}  // namespace
