/*
 * Checks how queries, writes, procedure calls and time-series requests go out through a session
 * and take their answers, and how result objects read, copy and sort what they hold. A request
 * test builds its request on the heap, sends it, fetches the message body and serial from the
 * in-memory peer, queues an answer under that serial, and lets await() or readResponse() deliver
 * it before looking at the results. The test owns one reference and gives it back with release();
 * a request the session still holds goes through forget() first. The result object tests need no
 * session and start from protocol messages built by the helpers.
 */
#include "cgi/query_requests.h"

#include <gtest/gtest.h>

#include "cgi/data_queries.h"
#include "protocol/messages_data.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/pattern_dump.h"
#include "tql/value_codec.h"

namespace {

using tqlquery::Object;

// The type code must suit the value, since the accessors compare it later: in these tests 6 is
// read back with get_text(), 7 with get_object() and 15 with get_string().
protocol::Property prop(const std::string& name, uint32_t type, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}
// Used with type 2, read back by get_unsigned(), and with enum codes such as 65541, read back by
// get_enum().
protocol::Property prop(const std::string& name, uint32_t type, uint32_t value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}
// Encoding without a value gives a property that is present but null, which the accessors treat
// differently from one that is missing.
protocol::Property nullProp(const std::string& name, uint32_t type) {
    protocol::Property p;
    tql::encode(p, name, type);
    return p;
}

// The version is derived from the id, so "1.4" gets "v1.4" and a test can tell whose version it
// reads. The tags are out of order on purpose: an Object yields them as 1, 3. Properties are
// copied one by one in the given order, and duplicate names are kept.
std::unique_ptr<protocol::Object> message(const std::string& className, const std::string& id,
                                          std::vector<protocol::Property> properties = {}) {
    auto m = std::make_unique<protocol::Object>();
    m->className = className;
    m->flags = 4;
    m->id = id;
    m->version = "v" + id;
    m->tags = {3, 1};
    for (auto& p : properties) m->properties.emplace_back(std::make_unique<protocol::Property>(p));
    return m;
}

// Returns a raw pointer that the tests hand straight to peer.answer() and do not delete
// themselves. An empty list gives a valid answer with no objects.
protocol::SelectResp* selectAnswer(std::initializer_list<const char*> ids) {
    auto* answer = new protocol::SelectResp;
    for (const char* id : ids) answer->objects.emplace_back(message("Node", id));
    return answer;
}

// Two texts rather than one let a test see that onError() receives the whole list in its order.
protocol::ErrorResp* errorAnswer(int32_t code) {
    auto* error = new protocol::ErrorResp;
    error->code = code;
    error->messages = {"first", "second"};
    return error;
}

// Records the hooks' calls.
template <class Base>
class Watched : public Base {
  public:
    using Base::Base;
    // Counts instead of setting a flag, so a test comparing with 1 also notices a hook that runs
    // twice.
    void onSuccess() override { ++successes; }
    // Keeps the arguments of the latest call only; an earlier error is overwritten.
    void onError(int32_t code, const std::list<std::string>& texts) override {
        errorCode = code;
        errorTexts = texts;
    }
    // These starting values mean that no hook has run, which is why tests of failed requests also
    // expect successes to be 0.
    int successes = 0;
    int32_t errorCode = 0;
    std::list<std::string> errorTexts;
};

// Turns the exception into a string so that one EXPECT_EQ checks both that it was thrown and what
// it says. A lookup that does not throw yields the placeholder, which matches none of the expected
// texts; an exception of another type passes through and fails the test.
std::string selectFailure(const std::function<void()>& lookup) {
    try {
        lookup();
    } catch (const errors::selecterror& e) {
        return e.message();
    }
    return "(no selecterror)";
}

// Works as selectFailure() does, but for the decoding errors that come out of await() or an
// interval decoder.
std::string berFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const protocol::EBer& e) {
        return e.message();
    }
    return "(no EBer)";
}

// The write grant is set through a free function and not through the session, so it outlives a
// fixture. Setting it before and withdrawing it after each test keeps a test that changes it from
// affecting the next one. The peer is new for each test, so serials start again at 0.
class Requests : public testing::Test {
  protected:
    void SetUp() override { comquery::grantWrites(true); }
    void TearDown() override { comquery::grantWrites(false); }
    test::MemoryPeer peer;
    comquery::Session& session() { return *peer.session; }
};

TEST_F(Requests, ASelectSendsItsPatternOnceAndStoresItsAnswer) {
    // The vector form keeps the root ids in the given order, as both describe() and the sent list
    // show.
    auto* select =
        new Watched<tqlquery::Select>(std::vector<std::string>{"a", "b"}, "Node[name] > Check", 0u);
    EXPECT_EQ(select->describe(), "[\"a\", \"b\"] Node[name] > Check");
    session().send(*select);
    int32_t serial = -1;
    // Gives back the body and also writes the message's serial, which the answer below must carry
    // to reach this request.
    const auto* body = peer.sentBody<protocol::SelectReq>(&serial);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(serial, 0);
    EXPECT_EQ(body->rootIds, (std::list<std::string>{"a", "b"}));
    EXPECT_EQ(test::dumpPattern(*body->pattern), "Node[name]>(Check)");
    EXPECT_EQ(body->flags, 0u);

    // Sent, and answered on the wire but not read: still before await.
    peer.answer(serial, selectAnswer({"1.5", "1.4"}));
    // All four lookups refuse to run here, the _opt forms included: before await() a null result
    // would wrongly suggest that the object does not exist.
    EXPECT_EQ(selectFailure([&] { select->find_result("1.4"); }),
              "find_result() invoked before await() for query \"Node[name] > Check\"");
    EXPECT_EQ(selectFailure([&] { select->find_result_opt("1.4"); }),
              "find_result_opt() invoked before await() for query \"Node[name] > Check\"");
    EXPECT_EQ(selectFailure([&] { select->find_only_result(); }),
              "find_only_result() invoked before await() for query \"Node[name] > Check\"");
    EXPECT_EQ(selectFailure([&] { select->find_only_result_opt(); }),
              "find_only_result_opt() invoked before await() for query \"Node[name] > Check\"");

    // Reading the answer stores the results, runs the success hook and makes the session drop the
    // request, so the one reference left is the test's own.
    EXPECT_EQ(session().await(*select), 0);
    EXPECT_FALSE(session().holds(*select));
    EXPECT_EQ(select->references(), 1);
    EXPECT_EQ(select->successes, 1);
    EXPECT_EQ(select->find_result("1.4").version(), "v1.4");
    // With results in place, an unknown id is null from the _opt form and an exception from the
    // plain one. More than one result is an exception from both forms of find_only_result.
    EXPECT_EQ(select->find_result_opt("9"), nullptr);
    EXPECT_EQ(selectFailure([&] { select->find_result("9"); }),
              "Id (9) not found in result set for query \"Node[name] > Check\"");
    EXPECT_EQ(selectFailure([&] { select->find_only_result(); }),
              "find_only_result() invoked, but multiple results");
    EXPECT_EQ(selectFailure([&] { select->find_only_result_opt(); }),
              "find_only_result_opt() invoked, but multiple results");
    // Nothing is resent: the pattern went with the first message.
    EXPECT_TRUE(peer.sent().empty());
    select->release();
}

TEST_F(Requests, TheOtherRootFormsAndTheOnlyResult) {
    auto* one = new tqlquery::Select(std::string("1.1"), "Domain", 0);
    // A set is iterated in sorted order, so "b", "a" is described as "a", "b".
    auto* set = new tqlquery::Select(std::set<std::string>{"b", "a"}, "Domain", 0);
    EXPECT_EQ(one->describe(), "[\"1.1\"] Domain");
    EXPECT_EQ(set->describe(), "[\"a\", \"b\"] Domain");
    session().send(*one);
    session().send(*set);
    peer.sent();
    // Serials follow the order of sending: 1 belongs to the second request and 0 to the first.
    // Answering 1 first makes await() on the first request read past an answer that is not its
    // own.
    peer.answer(1, selectAnswer({}));
    peer.answer(0, selectAnswer({"1.7"}));
    EXPECT_EQ(session().await(*one), 0);
    EXPECT_EQ(one->find_only_result().id(), "1.7");
    EXPECT_EQ(one->find_only_result_opt()->id(), "1.7");
    // The answer to the second arrived first and was delivered on the way.
    EXPECT_EQ(set->state(), comquery::Request::kAnswered);
    // The answer has already been delivered, so this returns its status without needing another
    // message from the peer.
    EXPECT_EQ(session().await(*set), 0);
    EXPECT_EQ(set->find_only_result_opt(), nullptr);
    // No result at all is null from the _opt form but an exception here, unlike several results,
    // which both forms refuse.
    EXPECT_EQ(selectFailure([&] { set->find_only_result(); }),
              "find_only_result() invoked, but no result");
    one->release();
    set->release();
}

TEST_F(Requests, AMalformedQueryFailsTheConstructorAndSendsNothing) {
    try {
        // The query text is parsed in the constructor, so the error appears before there is
        // anything to send. The object can live on the stack because it never comes into being and
        // has no reference to release.
        tqlquery::Select select("1.1", "Node{", 0);
        ADD_FAILURE();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.toString(),
                  "Expected property name got: \"\" after parsing '{': parsing Node{");
    }
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(Requests, AnErrorAnswerIsAStatusAndKeepsTheResults) {
    auto* select = new Watched<tqlquery::Select>("1.1", "Node", 1u);
    session().send(*select);
    int32_t serial = -1;
    ASSERT_NE(peer.sentBody<protocol::SelectReq>(&serial), nullptr);
    peer.answer(serial, errorAnswer(7));
    // An error answer comes back as the return value of await(), not as an exception; the same
    // code and the texts go to onError().
    EXPECT_EQ(session().await(*select), 7);
    EXPECT_EQ(select->errorCode, 7);
    EXPECT_EQ(select->errorTexts, (std::list<std::string>{"first", "second"}));
    EXPECT_EQ(select->successes, 0);
    // An error answer still counts as an answer: the lookup now reports a missing id instead of
    // complaining about a call before await().
    EXPECT_EQ(selectFailure([&] { select->find_result("1.2"); }),
              "Id (1.2) not found in result set for query \"Node\"");

    // Option bit 0 keeps it: each later answer replaces the results; an
    // error answer keeps the last ones.
    EXPECT_TRUE(session().holds(*select));
    // If results were added up, three objects would be present after these two answers and
    // find_only_result() would throw. That it returns 1.4 proves that the second answer replaced
    // the first.
    peer.answer(serial, selectAnswer({"1.2", "1.3"}));
    peer.answer(serial, selectAnswer({"1.4"}));
    EXPECT_EQ(session().readResponse(true), select);
    EXPECT_EQ(session().readResponse(true), select);
    EXPECT_EQ(select->find_only_result().id(), "1.4");
    peer.answer(serial, errorAnswer(9));
    EXPECT_EQ(session().readResponse(true), select);
    EXPECT_EQ(select->status(), 9);
    EXPECT_EQ(select->find_only_result().id(), "1.4");
    // A request that stays open is still held by the session after its answers, so it must be
    // forgotten before the test lets go of its own reference.
    session().forget(*select);
    select->release();
}

TEST_F(Requests, AnswersOfTheWrongTypeAreBerErrors) {
    // Holds a factory instead of a request, so each request is created just before it is sent and
    // released in the same pass of the loop.
    struct Case {
        std::function<comquery::Request*()> make;
        const char* text;
    };
    const Case cases[] = {
        {[] { return new tqlquery::Select("1", "Node", 0); }, "Wrong type in Select::decode."},
        {[] { return new tqlquery::Create("1", "Node", {}); }, "Wrong type in Create::decode."},
        {[] { return new tqlquery::Update("1", "v", {}); }, "Wrong type in Select::decode."},
        {[] { return new tqlquery::Delete("1", "v"); }, "Wrong type in Select::decode."},
        {[] { return new tqlquery::Call(5, {}, {}); }, "Wrong type in Select::decode."},
        {[] { return new dataquery::GetData("1", "tsdbIncident", 0, 1, 0, 0, true); },
         "Wrong type in GetData::decode."},
        {[] { return new dataquery::GetLastData("1", "tsdbIndex"); },
         "Wrong type in GetLastData::decode."},
    };
    for (const Case& c : cases) {
        comquery::Request* request = c.make();
        session().send(*request);
        int32_t serial = -1;
        // Asking for the base type accepts whichever body the request sends, as only the serial
        // matters here.
        ASSERT_NE(peer.sentBody<protocol::BerValue>(&serial), nullptr);
        // A ForgetResp answers nothing these requests ask.
        peer.answer(serial, new protocol::ForgetResp);
        EXPECT_EQ(berFailure([&] { session().await(*request); }), c.text);
        // The failed await() did not finish the request, so the session is told to let go of it
        // before the release.
        session().forget(*request);
        request->release();
    }
}

TEST_F(Requests, WritesNeedTheGrantedFormToken) {
    // Withdraws the grant that SetUp() gave.
    comquery::grantWrites(false);
    const std::function<comquery::Request*()> writes[] = {
        [] { return new tqlquery::Create("1", "Node", {}); },
        [] { return new tqlquery::Update("1", "v", {}); },
        [] { return new tqlquery::Delete("1", "v"); },
        [] { return new tqlquery::Call(9, {}, {}); },
    };
    for (const auto& make : writes) {
        comquery::Request* request = make();
        try {
            session().send(*request);
            ADD_FAILURE();
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "Request refused: form token missing or wrong");
        }
        // The refusal comes before the session changes anything: it does not hold the request, has
        // taken no reference and has left the state at kCreated. A plain release() is therefore
        // enough.
        EXPECT_FALSE(session().holds(*request));
        EXPECT_EQ(request->references(), 1);
        EXPECT_EQ(request->state(), comquery::Request::kCreated);
        request->release();
    }
    EXPECT_TRUE(peer.sent().empty());
    EXPECT_EQ(session().writesSent(), 0u);

    // Reading needs no grant, and is not counted.
    auto* select = new tqlquery::Select("1", "Node", 0);
    session().send(*select);
    EXPECT_EQ(session().writesSent(), 0u);
    // With the grant back, the delete is sent and counted, which brings the counter to 1; the
    // select sent before it left the counter at 0.
    comquery::grantWrites(true);
    auto* erase = new tqlquery::Delete("1.9", "v9");
    session().send(*erase);
    EXPECT_EQ(session().writesSent(), 1u);
    // Neither request was ever answered, so the session still holds both.
    session().forget(*select);
    session().forget(*erase);
    select->release();
    erase->release();
}

TEST_F(Requests, CreateUpdateAndDeleteCarryTheirFieldsAndTakeTheirAnswers) {
    auto* create = new Watched<tqlquery::Create>(
        "1.1", "Domain", tqlquery::PropertyList{prop("name", 6, "lab"), prop("x", 2, 5u)});
    session().send(*create);
    int32_t serial = -1;
    const auto* createBody = peer.sentBody<protocol::CreateReq>(&serial);
    ASSERT_NE(createBody, nullptr);
    EXPECT_EQ(createBody->parentId, "1.1");
    EXPECT_EQ(createBody->className, "Domain");
    ASSERT_EQ(createBody->properties.size(), 2u);
    EXPECT_EQ(createBody->properties.front()->name, "name");
    EXPECT_EQ(test::dumpValue(createBody->properties.back()->data.get()), "5");
    // Before the answer the new id is an empty string, so reading it early is harmless but tells
    // nothing.
    EXPECT_EQ(create->newId(), "");
    auto* created = new protocol::CreateResp;
    created->newId = "1.40";
    created->newVersion = "7";
    peer.answer(serial, created);
    EXPECT_EQ(session().await(*create), 0);
    EXPECT_EQ(create->newId(), "1.40");
    EXPECT_EQ(create->newVersion(), "7");
    EXPECT_EQ(create->successes, 1);
    EXPECT_EQ(create->references(), 1);
    EXPECT_EQ(create->describe(), "Unknown request");

    // Passes on the id and version that the create returned. The update then returns version 8,
    // which the delete below sends in turn.
    auto* update = new tqlquery::Update("1.40", "7", {prop("name", 6, "lab2")});
    session().send(*update);
    const auto* updateBody = peer.sentBody<protocol::UpdateReq>(&serial);
    ASSERT_NE(updateBody, nullptr);
    EXPECT_EQ(updateBody->id, "1.40");
    EXPECT_EQ(updateBody->version, "7");
    EXPECT_EQ(updateBody->properties.size(), 1u);
    auto* updated = new protocol::UpdateResp;
    updated->newVersion = "8";
    peer.answer(serial, updated);
    EXPECT_EQ(session().await(*update), 0);
    EXPECT_EQ(update->newVersion(), "8");

    auto* erase = new Watched<tqlquery::Delete>("1.40", "8");
    session().send(*erase);
    const auto* eraseBody = peer.sentBody<protocol::EraseReq>(&serial);
    ASSERT_NE(eraseBody, nullptr);
    EXPECT_EQ(eraseBody->id, "1.40");
    EXPECT_EQ(eraseBody->version, "8");
    peer.answer(serial, errorAnswer(3));
    EXPECT_EQ(session().await(*erase), 3);
    EXPECT_EQ(erase->errorCode, 3);
    EXPECT_EQ(erase->successes, 0);
    // The counter goes by writes sent, not by their success: the delete was answered with error 3
    // and still counts.
    EXPECT_EQ(session().writesSent(), 3u);
    // The three pointers have different types, so the list has to name the common base explicitly.
    for (comquery::Request* r : std::initializer_list<comquery::Request*>{create, update, erase})
        r->release();
}

TEST_F(Requests, ACallPassesItsObjectsAndKeepsTheFirstOfTwoResults) {
    // The message is a temporary that ends with this statement, so the Object must hold its own
    // values. The properties are given as b, a to show the reordering below.
    const Object argument(*message("Node", "1.5", {prop("b", 6, "x"), prop("a", 6, "y")}));
    // The call gets only a pointer to the argument, which stays alive until the end of the test.
    auto* call = new tqlquery::Call(8, {prop("what", 2, 1u)}, {&argument});
    session().send(*call);
    int32_t serial = -1;
    const auto* body = peer.sentBody<protocol::CallReq>(&serial);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->procedure, 8);
    EXPECT_EQ(body->arguments.size(), 1u);
    ASSERT_EQ(body->objects.size(), 1u);
    const protocol::Object& sent = *body->objects.front();
    EXPECT_EQ(sent.id, "1.5");
    // The message had tags 3, 1; the Object holds them in a set, so they are sent as 1, 3.
    EXPECT_EQ(sent.tags, (std::list<uint32_t>{1, 3}));
    ASSERT_EQ(sent.properties.size(), 2u);
    EXPECT_EQ(sent.properties.front()->name, "a");  // in name order

    auto* answer = new protocol::CallResp;
    answer->results.emplace_back(std::make_unique<protocol::Property>(prop("r", 6, "first")));
    answer->results.emplace_back(std::make_unique<protocol::Property>(prop("r", 6, "second")));
    answer->objects.emplace_back(message("Node", "1.9"));
    answer->objects.emplace_back(message("Node", "1.8"));
    peer.answer(serial, answer);
    EXPECT_EQ(session().await(*call), 0);
    // Results are kept by name, so two named "r" leave one entry, holding the first value. Result
    // objects are kept as a list and stay in the answer's order, 1.9 before 1.8.
    ASSERT_EQ(call->resultProperties().size(), 1u);
    EXPECT_EQ(test::dumpValue(call->resultProperties().at("r").data.get()), "first");
    ASSERT_EQ(call->resultObjects().size(), 2u);
    EXPECT_EQ(call->resultObjects().front()->id(), "1.9");
    call->release();
}

// ---- Result objects ----

std::unique_ptr<Object> sample() {
    // Gathers one property for each accessor under test, along with a duplicate name, three nulls,
    // an inherited value and a child object. Several tests depend on these exact names and values,
    // so add new properties instead of changing existing ones.
    std::vector<protocol::Property> properties;
    protocol::Property b;
    tql::encode(b, "on", 1, true);
    properties.push_back(b);
    protocol::Property i;
    tql::encode(i, "count", 3, int32_t{-4});
    properties.push_back(i);
    properties.push_back(prop("size", 2, 9u));
    protocol::Property r;
    tql::encode(r, "load", 4, 0.5);
    properties.push_back(r);
    protocol::Property t;
    tql::encode(t, "when", 5, int64_t{-2});
    properties.push_back(t);
    properties.push_back(prop("name", 6, "web"));
    // A second value under a name already used; get_text("name") must go on returning "web".
    properties.push_back(prop("name", 6, "second name"));
    properties.push_back(prop("oid", 15, "1.3.6"));
    properties.push_back(prop("parent", 7, "1.1"));
    protocol::Property s;
    tql::encode(s, "members", 8, std::list<std::string>{"1.3", "1.2"});
    properties.push_back(s);
    protocol::Property l;
    tql::encode(l, "words", 11, std::list<std::string>{"b", "a"});
    properties.push_back(l);
    properties.push_back(prop("state", 65541, 12u));
    protocol::Property blob;
    tql::encode(blob, "data", 12, std::vector<uint8_t>{0, 255});
    properties.push_back(blob);
    properties.push_back(nullProp("nothing", 6));
    properties.push_back(nullProp("flag", 1));
    properties.push_back(nullProp("bytes", 12));
    // The type is 6 with the top bit set: 0x80000006 is 0x80000000 plus 6. The bit marks the value
    // as inherited, and the rest still reads as text.
    properties.push_back(prop("inherited", 0x80000006u, "from above"));
    auto m = message("Node", "1.5", properties);
    m->children.emplace_back(message("Check", "1.6"));
    return std::make_unique<Object>(*m);
}

// The prefix records which exception type arrived, and for the second type its code too, so the
// expected strings tell a missing property from a null or mistyped one.
std::string objectFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const errors::objecterror& e) {
        return "objecterror: " + e.message();
    } catch (const errors::tql& e) {
        return "tql " + std::to_string(e.code()) + ": " + e.message();
    }
    return "(none)";
}

TEST(ResultObject, AccessorsReadTheirTypes) {
    const auto o = sample();
    EXPECT_EQ(o->className(), "Node");
    EXPECT_EQ(o->flags(), 4u);
    EXPECT_EQ(o->numbers(), (std::set<uint32_t>{1, 3}));
    EXPECT_TRUE(o->get_bool("on"));
    EXPECT_EQ(o->get_int("count"), -4);
    EXPECT_EQ(o->get_unsigned("size"), 9u);
    EXPECT_EQ(o->get_real("load"), 0.5);
    EXPECT_EQ(o->get_time("when"), -2);
    EXPECT_EQ(o->get_text("name"), "web");  // the first of two stays
    EXPECT_EQ(o->get_string("oid"), "1.3.6");
    EXPECT_EQ(o->get_object("parent"), "1.1");
    // Starts with an entry to show that the accessor replaces the caller's list instead of
    // appending to it. The next call reuses the filled list for the same reason.
    std::list<std::string> ids{"old"};
    o->get_objectset("members", ids);
    EXPECT_EQ(ids, (std::list<std::string>{"1.3", "1.2"}));
    o->get_stringlist("words", ids);
    EXPECT_EQ(ids, (std::list<std::string>{"b", "a"}));
    EXPECT_EQ(o->get_enum("state", 65541), 12u);
    EXPECT_EQ(o->get_blob("data"), (std::vector<uint8_t>{0, 255}));
    // An inherited value reads like any other.
    EXPECT_EQ(o->get_text("inherited"), "from above");
    EXPECT_TRUE(o->is_inherited("inherited"));
    EXPECT_FALSE(o->is_inherited("name"));
}

TEST(ResultObject, AbsentNullAndMistypedProperties) {
    const auto o = sample();
    // A null property counts as present. Only a name that is not there at all makes has() false,
    // and is_null() throws for such a name.
    EXPECT_TRUE(o->has("nothing"));
    EXPECT_TRUE(o->is_null("nothing"));
    EXPECT_FALSE(o->is_null("name"));
    EXPECT_FALSE(o->has("missing"));
    // The default stands in for a null and for a missing property alike, but not for one of
    // another type, as the "oid" case below shows.
    EXPECT_EQ(o->get_string_opt("nothing", "dflt"), "dflt");
    EXPECT_EQ(o->get_string_opt("missing", "dflt"), "dflt");
    EXPECT_EQ(o->get_string_opt("name", "dflt"), "web");
    EXPECT_TRUE(o->get_bool_opt("flag", true));
    EXPECT_FALSE(o->get_bool_opt("missing", false));
    EXPECT_TRUE(o->get_bool_opt("on", false));
    // The old content must vanish in both cases, whether the default or the stored value is
    // written.
    std::vector<uint8_t> out{1};
    o->get_blob_opt(out, "bytes", {7});
    EXPECT_EQ(out, (std::vector<uint8_t>{7}));
    o->get_blob_opt(out, "data", {7});
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 255}));

    // A missing name gives an objecterror, while null and mistyped values give tql code 9. The
    // enum accessor compares the full code: "state" is stored as 65541, so asking for 65550 is a
    // mismatch.
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { o->get_int("missing"); }, "objecterror: Property \"missing\" not found in Node"},
        {[&] { o->is_null("missing"); }, "objecterror: Property \"missing\" not found in Node"},
        {[&] { o->is_inherited("x"); }, "objecterror: Property \"x\" not found in Node"},
        {[&] { o->get_text("missing"); }, "objecterror: Property \"missing\" not found in Node"},
        {[&] { o->get_unsigned("missing"); }, "objecterror: Property missing not found in Node"},
        {[&] { o->get_real("missing"); }, "objecterror: Property missing not found in Node"},
        {[&] { o->get_text("nothing"); }, "tql 9: Null given for string property: nothing"},
        {[&] { o->get_bool("flag"); }, "tql 9: Null given for boolean property: flag"},
        {[&] { o->get_int("size"); }, "tql 9: Type mismatch for property: size, wanted 3 got 2"},
        {[&] { o->get_string_opt("oid", ""); },
         "tql 9: Type mismatch for property: oid, wanted 6 got 15"},
        {[&] { o->get_enum("state", 65550); },
         "tql 9: Type mismatch for property: state, wanted 65550 got 65541"},
    };
    for (const auto& c : cases) EXPECT_EQ(objectFailure(c.call), c.text);
}

TEST(ResultObject, CloneMessageAndSetProperties) {
    const auto o = sample();
    EXPECT_EQ(o->children().size(), 1u);
    // A clone takes id, version, numbers and properties but leaves the children behind; the
    // message round trip below keeps them.
    const auto copy = o->clone();
    EXPECT_TRUE(copy->children().empty());
    EXPECT_EQ(copy->id(), "1.5");
    EXPECT_EQ(copy->version(), "v1.5");
    EXPECT_EQ(copy->numbers(), o->numbers());
    EXPECT_EQ(copy->properties().size(), o->properties().size());

    const auto back = o->toMessage();
    const Object again(*back);
    EXPECT_EQ(again.children().size(), 1u);
    EXPECT_EQ(again.children().front()->className(), "Check");
    EXPECT_EQ(again.properties().size(), o->properties().size());
    EXPECT_EQ(again.get_text("name"), "web");

    // One name exists already and one is new: the first value is replaced and the second added.
    // The original still reads "web", so the clone shares no property storage with it.
    copy->set_properties({prop("name", 6, "new"), prop("extra", 2, 1u)});
    EXPECT_EQ(copy->get_text("name"), "new");
    EXPECT_EQ(copy->get_unsigned("extra"), 1u);
    EXPECT_EQ(o->get_text("name"), "web");
}

// Puts a space after every id, the last one too, which is why the expected strings end in a space.
std::string childIds(const Object& o) {
    std::string out;
    for (const auto& child : o.children()) out += child->id() + " ";
    return out;
}

TEST(ResultObject, ChildrenSortStablyWithTheMissingFirstWhenAscending) {
    auto parent = message("Node", "1");
    parent->children.emplace_back(message("Node", "a", {prop("treeLabel", 6, "web10")}));
    parent->children.emplace_back(message("Node", "b"));
    parent->children.emplace_back(message("Node", "c", {prop("treeLabel", 6, "Web9")}));
    parent->children.emplace_back(
        message("Node", "d", {prop("treeLabel", 6, "web9"), prop("rank", 2, 2u)}));
    parent->children.emplace_back(message("Node", "e"));
    parent->children.emplace_back(
        message("Node", "f", {prop("treeLabel", 6, "web9"), prop("rank", 2, 1u)}));
    Object o(*parent);
    o.sort_children({"treeLabel", true});
    // Children b and e have no label and come first, in their original order. Digits compare as
    // numbers, so web9 comes before web10, and Web9 sorts ahead of web9. The equal labels of d and
    // f keep their order.
    EXPECT_EQ(childIds(o), "b e c d f a ");
    o.sort_children({"treeLabel", false});
    // Descending is not simply the ascending list reversed: a, c and the unlabelled pair change
    // places, but d still precedes f and b still precedes e, because ties keep their original
    // order.
    EXPECT_EQ(childIds(o), "a d f c b e ");
    o.sort_children({"treeLabel", true}, {"rank", true});
    // The second key decides only between equal labels: f with rank 1 now precedes d with rank 2,
    // and the others stay as they were.
    EXPECT_EQ(childIds(o), "b e c f d a ");

    // A refused comparison leaves every child in place.
    parent->children.emplace_back(message("Node", "g", {prop("treeLabel", 2, 1u)}));
    Object mixed(*parent);
    const std::string before = childIds(mixed);
    EXPECT_THROW(mixed.sort_children({"treeLabel", true}), errors::tql_incomparable);
    EXPECT_EQ(childIds(mixed), before);

    const Object check(*message("Check", "z"));
    const Object node(*message("Node", "y"));
    const tqlquery::ObjectOrder order = tqlquery::make_sort_order("treeLabel", true);
    // Neither object has a treeLabel, so the plain comparison finds them equal and returns false.
    // lessByClass() also looks at the class name, which puts Check before Node.
    EXPECT_TRUE(order.lessByClass(check, node));
    EXPECT_FALSE(order.lessByClass(node, check));
    EXPECT_FALSE(order(check, node));
}

// ---- Time-series requests ----

protocol::DataInterval* incident(int32_t time, int32_t severity, const std::string& text) {
    // The interval owns the record once reset() has taken it, and the caller in turn owns the
    // returned interval. The time is 32 bits wide here, as in the message.
    auto* value = new protocol::DataIntervalIncident;
    value->time = time;
    value->severity = severity;
    value->text = text;
    auto* interval = new protocol::DataInterval;
    interval->data.reset(value);
    return interval;
}

TEST_F(Requests, GetDataAsksInWireOrderAndTakesTheIntervals) {
    auto* read =
        new Watched<dataquery::GetData>("1.5", "tsdbIncident", 10, 2147483647, 50, 100, false);
    // The value -1 means that no data answer has been taken yet.
    EXPECT_EQ(read->dataType(), -1);
    session().send(*read);
    int32_t serial = -1;
    const auto* body = peer.sentBody<protocol::GetDataReq>(&serial);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->object, "1.5");
    EXPECT_EQ(body->property, "tsdbIncident");
    EXPECT_FALSE(body->raw);
    EXPECT_EQ(body->start, 10);
    EXPECT_EQ(body->end, 2147483647);
    EXPECT_EQ(body->count, 50);
    EXPECT_EQ(body->offset, 100);

    auto* answer = new protocol::GetDataResp;
    answer->dataType = 4;
    // A negative time checks the widening to 64 bits: it must decode as -5, not as a large
    // positive number.
    answer->intervals.emplace_back(incident(-5, 2, "down"));
    answer->intervals.emplace_back(incident(7, 0, "up"));
    peer.answer(serial, answer);
    EXPECT_EQ(session().await(*read), 0);
    EXPECT_EQ(read->successes, 1);
    EXPECT_EQ(read->dataType(), 4);
    ASSERT_EQ(read->intervals().size(), 2u);
    dataquery::Incident first;
    dataquery::decode_interval_incident(*read->intervals().front(), first);
    EXPECT_EQ(first.time, -5);  // sign-extended
    EXPECT_EQ(first.severity, 2);
    EXPECT_EQ(first.message, "down");
    read->release();

    // An empty answer sets the type and holds no intervals.
    auto* empty = new dataquery::GetData("1.5", "tsdbIndex", 0, 1, 0, 0, true);
    session().send(*empty);
    ASSERT_NE(peer.sentBody<protocol::GetDataReq>(&serial), nullptr);
    auto* none = new protocol::GetDataResp;
    none->dataType = 5;
    peer.answer(serial, none);
    EXPECT_EQ(session().await(*empty), 0);
    EXPECT_EQ(empty->dataType(), 5);
    EXPECT_TRUE(empty->intervals().empty());
    empty->release();
}

TEST_F(Requests, GetLastDataAndErrorAnswers) {
    auto* last = new Watched<dataquery::GetLastData>("1.5", "tsdbIncident");
    session().send(*last);
    int32_t serial = -1;
    const auto* body = peer.sentBody<protocol::GetLastDataReq>(&serial);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->object, "1.5");
    EXPECT_EQ(body->property, "tsdbIncident");
    peer.answer(serial, errorAnswer(12));
    EXPECT_EQ(session().await(*last), 12);
    EXPECT_EQ(last->errorCode, 12);
    // An error answer leaves the type at -1 and the interval null, so callers must check the
    // status before using the interval.
    EXPECT_EQ(last->dataType(), -1);
    EXPECT_EQ(last->interval(), nullptr);
    last->release();

    auto* again = new dataquery::GetLastData("1.5", "tsdbIncident");
    session().send(*again);
    ASSERT_NE(peer.sentBody<protocol::GetLastDataReq>(&serial), nullptr);
    auto* answer = new protocol::GetLastDataResp;
    answer->dataType = 4;
    // The smallest 32-bit time is the extreme case of the widening; it must come out with the same
    // value in 64 bits.
    answer->data.reset(incident(INT32_MIN, 1, "oldest"));
    peer.answer(serial, answer);
    EXPECT_EQ(session().await(*again), 0);
    ASSERT_NE(again->interval(), nullptr);
    dataquery::Incident record;
    dataquery::decode_interval_incident(*again->interval(), record);
    EXPECT_EQ(record.time, int64_t{INT32_MIN});
    again->release();
}

TEST_F(Requests, PutDataSendsEveryIntervalInOrderAndTakesItsStatus) {
    dataquery::PutData::Intervals intervals;
    // The large count shows that a long list goes out whole. Alternating two kinds of record and
    // using the index as the start makes a lost or swapped interval show up in the check below.
    for (uint32_t i = 0; i < 100000; ++i) {
        auto* interval = new protocol::DataInterval;
        // The last setter replaces the record the interval held.
        dataquery::setIncident(*interval, 1, 2, "x");
        // The second argument is read back below as the start, and the last two as ngood 5 and
        // nbad 2; interval 4, for example, starts at 4.
        if (i % 2 == 0)
            dataquery::setEnum(*interval, static_cast<int32_t>(i), static_cast<int32_t>(i + 1), 3,
                               5, 2);
        else
            dataquery::setContinuous(*interval, static_cast<int32_t>(i),
                                     static_cast<int32_t>(i + 1), 3, 2, 1, 7, 0);
        intervals.emplace_back(interval);
    }
    // The list is moved into the request, so intervals must not be used after this line.
    auto* put = new Watched<dataquery::PutData>("1.5", "tsdbIndex", 5, std::move(intervals));
    EXPECT_TRUE(put->isWrite());
    session().send(*put);
    int32_t serial = -1;
    const auto* body = peer.sentBody<protocol::PutDataReq>(&serial);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->object, "1.5");
    EXPECT_EQ(body->property, "tsdbIndex");
    EXPECT_EQ(body->dataType, 5);
    ASSERT_EQ(body->intervals.size(), 100000u);
    uint32_t i = 0;
    for (const auto& interval : body->intervals) {
        if (i % 2 == 0) {
            // The cast succeeds only if the interval holds an enum record, so it also proves that
            // the setter replaced the incident set before.
            const auto* e = dynamic_cast<const protocol::DataIntervalEnum*>(interval->data.get());
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->start, static_cast<int32_t>(i));
            EXPECT_EQ(e->ngood, 5u);
            EXPECT_EQ(e->nbad, 2u);
        } else {
            ASSERT_NE(dynamic_cast<const protocol::DataIntervalContinuous*>(interval->data.get()),
                      nullptr);
        }
        ++i;
    }
    peer.answer(serial, new protocol::PutDataResp);
    EXPECT_EQ(session().await(*put), 0);
    EXPECT_EQ(put->successes, 1);
    put->release();

    // A refusal is only a status; an empty list goes out as an empty one.
    auto* refused = new Watched<dataquery::PutData>("1.5", "tsdbIndex", 5,
                                                    dataquery::PutData::Intervals{});
    session().send(*refused);
    // Fetches body and serial anew, as the earlier values belong to the first request.
    body = peer.sentBody<protocol::PutDataReq>(&serial);
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->intervals.empty());
    peer.answer(serial, errorAnswer(15));
    EXPECT_EQ(session().await(*refused), 15);
    EXPECT_EQ(refused->errorCode, 15);
    refused->release();

    auto* wrong = new dataquery::PutData("1.5", "tsdbIndex", 5, {});
    session().send(*wrong);
    ASSERT_NE(peer.sentBody<protocol::PutDataReq>(&serial), nullptr);
    peer.answer(serial, new protocol::ForgetResp);
    EXPECT_EQ(berFailure([&] { session().await(*wrong); }), "Wrong type in PutData::decode.");
    session().forget(*wrong);
    wrong->release();

    // Without the grant nothing is sent.
    comquery::grantWrites(false);
    auto* ungranted = new dataquery::PutData("1.5", "tsdbIndex", 5, {});
    EXPECT_THROW(session().send(*ungranted), error::EFatal);
    // The refused send left no reference with the session, so no forget() is needed.
    ungranted->release();
}

TEST(DecodeIntervalIncident, AnotherIntervalIsADataFormatError) {
    protocol::DataInterval interval;
    auto* value = new protocol::DataIntervalEnum;
    interval.data.reset(value);
    dataquery::Incident record;
    // A known text shows whether a failed decode touches the caller's record.
    record.message = "kept";
    EXPECT_EQ(berFailure([&] { dataquery::decode_interval_incident(interval, record); }),
              "Error in data format");
    EXPECT_EQ(record.message, "kept");
    // An interval without any record is refused with the same error as one holding the wrong kind.
    protocol::DataInterval empty;
    EXPECT_EQ(berFailure([&] { dataquery::decode_interval_incident(empty, record); }),
              "Error in data format");
}

}  // namespace
