// Lazily filled text fields over a session whose peer is scripted in
// memory: every query is sent when its widget is made, the answers are read
// once the page is built.
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/text.h"

#include <gtest/gtest.h>

#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/widgets/widget_test_support.h"
#include "tql/value_codec.h"

namespace {

using widgettest::body;

// Takes lazy text fields through their life against a peer in memory: making a field sends a
// Select, realizeAll reads the answers, and body shows the text. The tests fetch the request
// serials with sentSelects, queue an answer for each serial they want answered, then realise and
// compare. The helpers at the top build the properties and the one-object response for those
// answers. A field must be realised before it is rendered, and just once; other tests cover
// refused ids, a lost connection and widgets made during the pass.
protocol::Property textProperty(const std::string& name, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, 6, value);
    return p;
}

// Encodes without a value, so the property is in the answer but null.
protocol::Property nullProperty(const std::string& name) {
    protocol::Property p;
    tql::encode(p, name, 6);
    return p;
}

// The answer holds a single User object with the given id. The properties are copied one by one
// into owned pointers, so the caller's list is not needed afterwards.
protocol::SelectResp* answerWith(const std::string& id,
                                 std::vector<protocol::Property> properties) {
    auto* answer = new protocol::SelectResp;
    auto object = std::make_unique<protocol::Object>();
    object->className = "User";
    object->id = id;
    object->version = "v1";
    for (auto& p : properties)
        object->properties.emplace_back(std::make_unique<protocol::Property>(p));
    answer->objects.push_back(std::move(object));
    return answer;
}

class LazyWidgets : public ::testing::Test {
  protected:
    // The session must be in place before a test makes its first field, since the constructor
    // already sends. It is cleared in TearDown because the peer, and the session with it, is
    // destroyed with the fixture.
    void SetUp() override { cgi::setRequestSession(peer.session.get()); }
    void TearDown() override { cgi::setRequestSession(nullptr); }

    // The serials of the Selects sent since the last call, with their roots.
    std::vector<std::pair<int32_t, std::string>> sentSelects() {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            // Messages that are not requests, and requests other than Selects, are skipped, so the
            // indexes used by the tests count Selects alone.
            if (!request) continue;
            const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get());
            if (select)
                out.emplace_back(request->reqId,
                                 select->rootIds.empty() ? "" : select->rootIds.front());
        }
        return out;
    }

    test::MemoryPeer peer;
};

TEST_F(LazyWidgets, AllQueriesTravelBeforeAnyAnswerIsRead) {
    auto* first = new lazy::TextField("1.5", "name", "by ", "!", "Unknown/deleted user");
    auto* missing = new lazy::TextField("1.6", "name", "by ", "!", "Unknown/deleted user");
    auto* empty = new lazy::TextField("1.7", "name", "by ", "!", "no name");
    auto* failing = new lazy::TextField("1.8", "name", "", "", "fallback");
    // Four Selects are out before anything was read.
    const auto sent = sentSelects();
    // An ASSERT, since the lines below index up to sent[3].
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].second, "1.5");
    EXPECT_EQ(sent[3].second, "1.8");
    EXPECT_EQ(lazy::pendingCount(), 4u);
    // Answers in another order than asked.
    peer.answer(sent[3].first, [] {
        auto* error = new protocol::ErrorResp;
        error->code = 2;
        return error;
    }());
    // An answer without objects means that nothing was found under the id. The field then shows
    // its fallback, without the "by " and "!" around it.
    peer.answer(sent[1].first, new protocol::SelectResp);
    peer.answer(sent[2].first, answerWith("1.7", {nullProperty("name")}));
    peer.answer(sent[0].first, answerWith("1.5", {textProperty("name", "admin <root>")}));
    // The answers were queued for fields 3, 1, 2 and 0, so each has to find its field by serial,
    // not by order of arrival.
    lazy::realizeAll();
    EXPECT_EQ(lazy::pendingCount(), 0u);
    EXPECT_EQ(body(first), "by admin &lt;root&gt;!\n");
    EXPECT_EQ(body(missing), "Unknown/deleted user\n");
    EXPECT_EQ(body(empty), "no name\n");
    EXPECT_EQ(body(failing).rfind("An error occured: ", 0), 0u) << body(failing);
}

TEST_F(LazyWidgets, AMalformedIdSendsNothing) {
    // The quote in this id would end the string inside the query. The id is refused before
    // anything is sent, and the error text waits in the field until it is realised.
    auto* bad = new lazy::TextField("1.2\"} | Node{", "name", "", "", "fallback");
    EXPECT_TRUE(sentSelects().empty());
    lazy::realizeAll();
    EXPECT_EQ(body(bad),
              "An error occured: Malformed object id: &quot;1.2\\&quot;} | Node{&quot;\n");
}

TEST_F(LazyWidgets, ALostConnectionShowsTheErrorLine) {
    auto* field = new lazy::TextField("1.5", "name", "", "", "fallback");
    ASSERT_EQ(sentSelects().size(), 1u);
    lazy::realizeAll();  // nothing queued: the read fails
    EXPECT_EQ(body(field).rfind("An error occured: ", 0), 0u) << body(field);
}

TEST_F(LazyWidgets, RenderingBeforeRealisingAndRealisingTwiceAreAssertions) {
    auto* field = new lazy::TextField("1.5", "name", "", "", "fallback");
    // The death test runs in a child process, so the field here is still not realised and can be
    // used below.
    EXPECT_DEATH(body(field),
                 "Assertion failed: lazy::ContentBase::realize invoked on non evaluated");
    peer.answer(sentSelects().front().first, answerWith("1.5", {textProperty("name", "x")}));
    field->realize();
    EXPECT_DEATH(field->realize(), "Assertion failed: Evaluated twice");
}

// A lazy widget that makes another one while it is realised.
class Spawning : public lazy::ContentBase {
  public:
    explicit Spawning(int depth) : ContentBase(nullptr), depth_(depth) {}

  protected:
    cgi::content* evaluate() override {
        // Making the child registers another pending widget while the pass is still running. Depth
        // 2 makes depth 1, which makes depth 0, which makes none.
        if (depth_ > 0) child_ = new Spawning(depth_ - 1);
        return new cgi::textfield(std::to_string(depth_), 0);
    }

  private:
    int depth_;
    Spawning* child_ = nullptr;
};

TEST_F(LazyWidgets, ThePassRealisesWidgetsMadeDuringIt) {
    lazy::realizeAll();  // nothing pending: nothing happens
    EXPECT_EQ(lazy::pendingCount(), 0u);
    auto* first = new Spawning(2);
    EXPECT_EQ(lazy::pendingCount(), 1u);
    lazy::realizeAll();
    // One pass must take in the three widgets, the last two of which did not exist when it began.
    EXPECT_EQ(lazy::pendingCount(), 0u);
    EXPECT_TRUE(first->evaluated());
    EXPECT_EQ(body(first), "2\n");
}

}  // namespace
