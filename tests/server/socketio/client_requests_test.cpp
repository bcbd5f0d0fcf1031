// A logged-in client's requests against the real front end: queries and
// changes with their audit events, subscriptions and forgets, stored
// procedures, time-series reads and merges, metrics and acknowledgements,
// with the test's database and daemon answering.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "tests/server/socketio/client_harness.h"
#include "tql/value_codec.h"

namespace sockettest {
namespace {

using queues::event_of;

// SetUp() builds the tree from these: kTop and kOther lie side by side below kRoot, and kSub lies
// below kTop. The users belong to kTop, so they see objects of kTop and kSub, while those of
// kOther are hidden from them.
const tql::id_t kRoot{0, 1}, kTop{3, 10}, kSub{3, 11}, kOther{3, 12};
// One object for each position: kCheck in kTop, kHiddenCheck in kOther, kNode in kSub. As texts
// they read 1.5, 1.6 and 4.5 in the requests.
const tql::id_t kCheck{1, 5}, kHiddenCheck{1, 6}, kNode{4, 5};
// Property ids that the user database returns as true on a user who has the right. A user without
// one gets no such property rather than a false one.
constexpr uint32_t kRead = 908, kNodes = 905, kChecks = 906, kAction = 911, kAck = 912;

// Makes an object as the database would return it. The origin's domain decides who may see it.
// Version {1, 7} is what a client writes as "1.1.7", so a request with "1.1.6" or "1.1.1" is
// stale.
std::unique_ptr<tql::select_result_t> stored(uint32_t class_, const tql::id_t& id,
                                             const tql::id_t& domain, int32_t kind) {
    auto o = resultNode(class_, id, "obj" + tql::id_t::toString(id));
    o->origin = tql::origin_t{domain, {}, kind};
    o->version = tql::version_t{1, 7};
    return o;
}

// A string property, encoded with type 6.
std::unique_ptr<protocol::Property> text(const char* name, const std::string& value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, 6, value);
    return p;
}

// A property of type 9, which carries a name and no value; executing an action is asked for by
// updating such a property.
std::unique_ptr<protocol::Property> action(const char* name) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, 9);
    return p;
}

// Takes ownership of the body, so each call needs a freshly allocated message and the caller must
// not use the pointer afterwards. The number comes back in the answer's reqId.
protocol::Request request(int32_t number, protocol::BerValue* body) {
    protocol::Request r;
    r.reqId = number;
    r.req.reset(body);
    return r;
}

// Selects below 3.10, which is kTop. The pointer is owned by nobody until request() takes it, so a
// caller can still add where clauses. Flags of 1 make the select a subscription.
protocol::SelectReq* selectOf(const char* className, uint32_t flags = 0) {
    auto* s = new protocol::SelectReq;
    s->rootIds.push_back("3.10");
    s->pattern.reset(new protocol::PathPattern);
    s->pattern->className = className;
    s->flags = flags;
    return s;
}

// The numbers used in these tests: 1 to 3 ask for metrics, 5 to 7 make, fill and read a variable
// store, 8 acknowledges and 9 resets. The tests expect 0, 4 and 10 to be refused.
protocol::CallReq* callOf(int32_t procedure) {
    auto* c = new protocol::CallReq;
    c->procedure = procedure;
    return c;
}

// The class name stays "Check" even when the id is that of kNode, as in the reset test. The
// default version is the current one of the objects made by stored().
protocol::Object* objectRef(const tql::id_t& id, const std::string& version = "1.1.7") {
    auto* o = new protocol::Object;
    o->className = "Check";
    o->id = tql::id_t::toString(id);
    o->version = version;
    return o;
}

// The front end is real; its database and daemon are the handlers set in SetUp(). The client is
// declared after the daemon and so destroyed before it, which it needs because ClientConnection
// keeps a reference to the daemon.
struct Requests : ::testing::Test {
    FrontEndDaemon d;
    UserDatabase db;
    // What the front end finds when it fetches an object by id. A test may add entries after
    // SetUp(); an id without an entry counts as not in the database.
    std::map<tql::id_t, std::unique_ptr<tql::select_result_t>> objects;
    // What the client's selects are answered with.
    tql::select_result_list results;
    // One connection at a time: a second login() replaces it, which closes the earlier one.
    std::unique_ptr<ClientConnection> client;

    // The hierarchy, the users and the database's handlers are put in place before startUp(), so
    // that whatever the front end asks for while starting already gets this test's answers.
    void SetUp() override {
        auto root = domainNode(kRoot, "");
        auto top = domainNode(kTop, "Top");
        top->children.emplace_back(domainNode(kSub, "Sub"));
        root->children.emplace_back(std::move(top));
        root->children.emplace_back(domainNode(kOther, "Other"));
        // Drops the tree the harness came with, so that the ids above are the whole hierarchy.
        d.hierarchy.clear();
        d.hierarchy.emplace_back(std::move(root));
        // The order matters: the Errors test picks the expected user by index, 0 for Admin, 1 for
        // Viewer and 2 for Operator. Admin lacks the action right and Operator lacks the right to
        // change checks, so each can be refused what the other may do.
        db.users = {{{8, 20}, kTop, "Admin", "pw", {kRead, kNodes, kChecks, kAck}},
                    {{8, 21}, kTop, "Viewer", "pw", {kRead}},
                    {{8, 22}, kTop, "Operator", "pw", {kRead, kAction}}};
        objects[kCheck] = stored(classid::Check, kCheck, kTop, 3);
        // The database holds series handles as index values.
        objects[kCheck]->properties[2600] = tql::property_index_t::create(2600, 77u);
        // Of the same kind as kCheck but in kOther, so the domain alone makes the difference
        // between the two.
        objects[kHiddenCheck] = stored(classid::Check, kHiddenCheck, kOther, 3);
        objects[kNode] = stored(classid::Node, kNode, kSub, 1);
        // Tells three sorts of select apart, in this order: the login's, which the user database
        // recognises by its pattern; a fetch by id, which has class 13; and any other, taken to be
        // the client's own and answered with results.
        d.select = [this](const queues::event& e, event_of<queues::RETURN_TQL_SELECT>& out) {
            if (db.answer(e, out)) return true;
            const auto& s = FrontEndDaemon::payload<queues::TQL_SELECT>(e);
            if (s.pattern->class_ == 13) {
                // An id without an entry adds nothing, so the front end sees an empty result for
                // it. The entry is copied because the reply owns its nodes and a later fetch has
                // to find the object again.
                for (const tql::id_t& id : s.root_ids)
                    if (auto it = objects.find(id); it != objects.end())
                        out.payload.res.emplace_back(
                            std::make_unique<tql::select_result_t>(*it->second));
                return true;
            }
            // The list is left in place, so each further select gets the same objects until the
            // test clears it.
            out.payload.res = results;
            return true;
        };
        // Answers an update with version {1, 8} and any other change as a create of 4.77. Both
        // replies carry the request's serial, by which the front end finds the client's request.
        d.change = [](const queues::event& e) -> std::unique_ptr<queues::event> {
            if (e.type == queues::TQL_UPDATE) {
                auto r = std::make_unique<event_of<queues::RETURN_TQL_UPDATE>>(0, e.inresponse);
                r->payload.new_version = {1, 8};
                return r;
            }
            auto r = std::make_unique<event_of<queues::RETURN_TQL_CREATE>>(0, e.inresponse);
            r->payload.new_id = {4, 77};
            r->payload.new_version = {1, 1};
            return r;
        };
        d.other = [](const queues::event& e) -> std::unique_ptr<queues::event> {
            switch (e.type) {
                case queues::TQL_DELETE:
                case queues::USER_ACKNOWLEDGE_ALERT:
                case queues::USER_RESET_SCORE: {
                    auto r = std::make_unique<event_of<queues::RETURN_TQL_DELETE>>(0, e.inresponse);
                    // A reset is answered with a status other than 0 on purpose: the
                    // acknowledgement test shows that the client gets its answer all the same.
                    r->payload.status = e.type == queues::USER_RESET_SCORE ? 4 : 0;
                    return r;
                }
                case queues::TSDB_GET_DATA: {
                    auto r =
                        std::make_unique<event_of<queues::RETURN_TSDB_GET_DATA>>(0, e.inresponse);
                    // The client's answer has to show this same 2 as its data type.
                    r->payload.data_type = 2;
                    return r;
                }
                case queues::TSDB_MERGE_DATA:
                    return std::make_unique<event_of<queues::RETURN_TSDB_MERGE_DATA>>(0,
                                                                                      e.inresponse);
                default:
                    return nullptr;
            }
        };
        // A fatal failure in SetUp() keeps the test's body from running, so no test goes on with a
        // front end that did not start.
        ASSERT_TRUE(d.startUp()) << d.errors();
    }

    // The new connection is made before the assignment closes the old one. All users share one
    // password and the domain Top. A failed check ends this method, not the test that called it.
    void login(const char* user) {
        client = std::make_unique<ClientConnection>(d);
        ASSERT_NE(client->login("Top", user, "pw"), nullptr);
    }
    // The answer, kept until the test ends.
    protocol::Response* ask(protocol::BerValue* body, int32_t number = 7) {
        // Sends and then takes the next message, so no other answer may be outstanding; with two
        // on the way use send() and expect(), as the back-to-back test does. The result is null if
        // the connection closed or another message came.
        client->send(request(number, body));
        answers.push_back(client->expect<protocol::Response>());
        protocol::Response* r = answers.back().get();
        if (r != nullptr) {
            EXPECT_EQ(r->reqId, number);
        }
        return r;
    }
    // Gives null both for no response and for a body of another type, so a caller needs a single
    // null check before it reads the body.
    template <typename T>
    static T* bodyOf(const protocol::Response* r) {
        return r != nullptr ? dynamic_cast<T*>(r->resp.get()) : nullptr;
    }
    // Owns the responses, so bodies from earlier requests stay valid while a test sends further
    // ones.
    std::vector<std::unique_ptr<protocol::Response>> answers;
    // Lists the audit events since the start of the front end, in order of sending. Indexes
    // therefore run on across a second login in the same test. The pointers lead into events kept
    // by the daemon harness.
    std::vector<const dbms::Audit_Event_Data*> audits() const {
        std::vector<const dbms::Audit_Event_Data*> out;
        for (const queues::event* e : d.sentTo(kDbms, queues::AUDIT_EVENT))
            out.push_back(&FrontEndDaemon::payload<queues::AUDIT_EVENT>(*e));
        return out;
    }
    // The selects of the client, not the front end's own fetches.
    std::vector<const queues::event*> clientSelects() const {
        std::vector<const queues::event*> out;
        for (const queues::event* e : d.sentTo(kDbms, queues::TQL_SELECT)) {
            const auto& s = FrontEndDaemon::payload<queues::TQL_SELECT>(*e);
            // Class 13 is the front end's fetch by id, and Domain is the class the login's select
            // starts from.
            if (s.pattern->class_ != 13 && s.pattern->class_ != classid::Domain) out.push_back(e);
        }
        return out;
    }
};

// One request of a logged-in user and the error it is answered with.
struct ErrorCase {
    // Used as the test's name, so it has to be unique and consist of letters and digits.
    const char* label;
    // One of the names in db.users; its first letter also selects the expected user of the audit
    // event.
    const char* user;
    // A function rather than a message, because the request takes ownership of the body and each
    // run of a case needs a new one.
    std::function<protocol::BerValue*()> body;
    // In the cases, 1 goes with something not found, 3 with a stale version, 14 with a request
    // that cannot be understood or served, and 15 with a right the user lacks.
    int32_t code;
    // The one text of the error; null: no text at all.
    const char* text;
    // What reaches the database: the audit events' operation and result
    // (-1: none), and whether the change itself is forwarded.
    int32_t operation;
    // The result in the audit event: 1 when the user was refused, 0 when the right was there and
    // the request failed later. It is -1 when no event is expected.
    int32_t denied;
};

std::vector<ErrorCase> errorCases() {
    std::vector<ErrorCase> cases{
        {"SelectWithUnknownProperty", "Admin",
         [] {
             // The name is resolved before anything is forwarded, so the test also expects no
             // select of the client at the database.
             auto* s = selectOf("Check");
             auto where = std::make_unique<protocol::RelativeExpr>();
             where->prop.reset(text("noSuchProperty", "x").release());
             s->pattern->where.emplace_back(std::move(where));
             return s;
         },
         14, "Unknown property in where clause: noSuchProperty", -1, -1},
        {"SelectComparingPasswords", "Admin",
         [] {
             // This property exists, unlike the one above, yet it may not be compared: whether an
             // object came back would tell the client if its guess was right.
             auto* s = selectOf("User");
             auto where = std::make_unique<protocol::RelativeExpr>();
             where->prop.reset(text("password", "5f933566e6a228758725650790720349").release());
             where->relOp = 0;
             s->pattern->where.emplace_back(std::move(where));
             return s;
         },
         14, "Inaccessible property in where clause: password", -1, -1},
        {"UpdateOfHiddenObject", "Admin",
         [] {
             // Object 1.6 exists but lies in kOther. The answer is the one for an id that does not
             // exist, and there is no audit event, so the client cannot tell the two apart.
             auto* u = new protocol::UpdateReq;
             u->id = "1.6";
             u->version = "1.1.7";
             u->properties.emplace_back(text("name", "x"));
             return u;
         },
         1, "Specified ID not found in database", -1, -1},
        {"UpdateWithoutTheRight", "Viewer",
         [] {
             // Viewer can see check 1.5 but may not change it, so this is an audited refusal and
             // not "not found".
             auto* u = new protocol::UpdateReq;
             u->id = "1.5";
             u->version = "1.1.7";
             u->properties.emplace_back(text("name", "x"));
             return u;
         },
         15, "Access denied", 1, 1},
        {"ActionWithoutTheActionRight", "Admin",
         [] {
             // Admin may change checks but has no action right. The property itself is refused,
             // before the stage that writes an audit event.
             auto* u = new protocol::UpdateReq;
             u->id = "1.5";
             u->version = "1.1.7";
             u->properties.emplace_back(action("executeAction"));
             return u;
         },
         15, "Tried to update property executeAction when not authorized", -1, -1},
        {"ActionAndNameByTheActionRight", "Operator",
         [] {
             // The action right covers an update that holds nothing but actions. The added name
             // makes it an ordinary update, audited as operation 1 and refused, where the action
             // alone would be operation 5.
             auto* u = new protocol::UpdateReq;
             u->id = "1.5";
             u->version = "1.1.7";
             u->properties.emplace_back(action("executeAction"));
             u->properties.emplace_back(text("name", "x"));
             return u;
         },
         15, "Access denied", 1, 1},
        {"StaleUpdateAfterTheAudit", "Admin",
         [] {
             // The right is judged and audited first, as allowed, and the version compared
             // afterwards: 1.1.6 against the stored 1.1.7. So the audit shows an allowed change
             // that was not carried out.
             auto* u = new protocol::UpdateReq;
             u->id = "1.5";
             u->version = "1.1.6";
             u->properties.emplace_back(text("name", "x"));
             return u;
         },
         3, "Someone else has updated the object", 1, 0},
        {"StaleActionAfterTheAudit", "Operator",
         [] {
             // The same order for an action: operation 5 is audited as allowed, then the stale
             // version ends the request.
             auto* u = new protocol::UpdateReq;
             u->id = "1.5";
             u->version = "1.1.6";
             u->properties.emplace_back(action("executeAction"));
             return u;
         },
         3, "Someone else has updated the object", 5, 0},
        {"DeleteOfHiddenObjectWithoutText", "Admin",
         [] {
             // A delete is refused with the same codes as an update, but its error carries no
             // text.
             auto* e = new protocol::EraseReq;
             e->id = "1.6";
             e->version = "1.1.7";
             return e;
         },
         1, nullptr, -1, -1},
        {"DeleteWithoutTheRightWithoutText", "Viewer",
         [] {
             // Operation 2 is the delete; Viewer sees the check, so the refusal is audited.
             auto* e = new protocol::EraseReq;
             e->id = "1.5";
             e->version = "1.1.7";
             return e;
         },
         15, nullptr, 2, 1},
        {"CreateUnderHiddenParent", "Admin",
         [] {
             // For a create it is the parent that has to be visible. Check 1.6 is hidden, so
             // nothing is audited.
             auto* c = new protocol::CreateReq;
             c->parentId = "1.6";
             c->className = "Check";
             return c;
         },
         1, "Specified ID not found in database", -1, -1},
        {"CreateWithoutTheRight", "Viewer",
         [] {
             // Node 4.5 lies in kSub, below the user's own domain, and is therefore visible; what
             // Viewer lacks is the right to create a check there.
             auto* c = new protocol::CreateReq;
             c->parentId = "4.5";
             c->className = "Check";
             return c;
         },
         15, "Access denied", 0, 1},
        {"ForgetOfUnknownNumber", "Admin",
         [] {
             // No subscription was made under 99 in this session. The code and text are those of
             // an object that is not found.
             auto* f = new protocol::ForgetReq;
             f->reqIdToForget = 99;
             return f;
         },
         1, "Specified ID not found in database", -1, -1},
        // Texts that name no class or object: answered, never the end of
        // the connection.
        {"CreateOfUnknownClass", "Admin",
         [] {
             // The parent is a good one, so the class name alone is at fault; the answer quotes it
             // exactly as sent.
             auto* c = new protocol::CreateReq;
             c->parentId = "4.5";
             c->className = "No Such!Class";
             return c;
         },
         14, "Unknown class name \"No Such!Class\"", -1, -1},
        {"UpdateOfMalformedId", "Admin",
         [] {
             auto* u = new protocol::UpdateReq;
             u->id = "not-an-id";
             u->version = "1.1.7";
             u->properties.emplace_back(text("name", "x"));
             return u;
         },
         14, "Bad object id \"not-an-id\"", -1, -1},
        {"UpdateOfEmptyId", "Admin",
         [] {
             // The id is left unset and so reaches the front end as an empty text, which is
             // refused like any other malformed id.
             auto* u = new protocol::UpdateReq;
             u->version = "1.1.7";
             u->properties.emplace_back(text("name", "x"));
             return u;
         },
         14, "Bad object id \"\"", -1, -1},
        {"DeleteOfMalformedId", "Admin",
         [] {
             auto* e = new protocol::EraseReq;
             e->id = "not-an-id";
             e->version = "1.1.7";
             return e;
         },
         14, "Bad object id \"not-an-id\"", -1, -1},
        {"DeleteOfEmptyId", "Admin",
         [] {
             auto* e = new protocol::EraseReq;
             e->version = "1.1.7";
             return e;
         },
         14, "Bad object id \"\"", -1, -1},
        // One id that is no id refuses the whole acknowledgement, before
        // any of its objects is acknowledged.
        {"AcknowledgeOfMalformedId", "Admin",
         [] {
             protocol::CallReq* c = callOf(8);
             c->objects.emplace_back(objectRef(kCheck));
             c->objects.emplace_back(new protocol::Object);
             c->objects.back()->id = "not-an-id";
             return c;
         },
         14, "Bad object id \"not-an-id\"", -1, -1},
        {"ResetOfEmptyId", "Admin",
         [] {
             protocol::CallReq* c = callOf(9);
             c->objects.emplace_back(new protocol::Object);
             return c;
         },
         14, "Bad object id \"\"", -1, -1},
        {"CallOfType0", "Admin", [] { return callOf(0); }, 14, "Unsupported stored procedure", -1,
         -1},
        {"CallOfType4", "Admin", [] { return callOf(4); }, 14, "Unsupported stored procedure", -1,
         -1},
        {"CallOfType10", "Admin", [] { return callOf(10); }, 14, "Unsupported stored procedure", -1,
         -1},
        {"StoreOfAnotherSessionsNumber", "Admin",
         [] {
             // Asks for store 1 before this session has made any. Stores belong to their session,
             // so a number from another one is of no use here.
             auto* c = callOf(7);
             auto p = std::make_unique<protocol::Property>();
             tql::encode(*p, "variableStoreNumber", 2, 1u);
             c->arguments.emplace_back(std::move(p));
             return c;
         },
         1, "No session stores found for this session", -1, -1},
    };
    // Other spellings of check 1.5's id, each of which a lenient reading
    // takes for it: refused as no id, named as sent, nothing done to the
    // check.
    static std::deque<std::string> refusals;  // the answers' texts, as long as the cases
    // Keeps each text alive for the plain pointer in ErrorCase. The deque is static so that it
    // outlives this function, and it is a deque because adding at its end leaves the earlier
    // strings where they are; a growing vector would move them and could leave the stored pointers
    // dangling.
    const auto refusalOf = [](const char* spelling) {
        return refusals.emplace_back("Bad object id \"" + std::string(spelling) + "\"").c_str();
    };
    // Read modulo 2 to the 32nd, which is 4294967296, both -4294967295 and 4294967297 become 1, so
    // these two would name check 1.5 if the field were cut to 32 bits. The field with twenty nines
    // does not fit into 64 bits either.
    for (const auto& [label, spelling] : std::vector<std::pair<const char*, const char*>>{
             {"UpdateOfSignedId", "-4294967295.5"},
             {"UpdateOfPlusSignedId", "+1.5"},
             {"UpdateOfIdWithEmptyField", "1..5"},
             {"UpdateOfIdWithLeadingDot", ".1.5"},
             {"UpdateOfIdWithTrailingDot", "1.5."},
             {"UpdateOfIdWithBlank", " 1.5"},
             {"UpdateOfIdPastThirtyTwoBits", "4294967297.5"},
             {"UpdateOfIdWithLongField", "99999999999999999999.5"},
         })
        cases.push_back({label, "Admin",
                         [spelling] {
                             // The spelling is captured as a pointer to a string literal, which
                             // lasts as long as the program, so the function may run long after
                             // the loop has ended.
                             auto* u = new protocol::UpdateReq;
                             u->id = spelling;
                             u->version = "1.1.7";
                             u->properties.emplace_back(text("name", "x"));
                             return u;
                         },
                         14, refusalOf(spelling), -1, -1});
    // A delete reads its id by the same rule; one spelling is enough to show it.
    cases.push_back({"DeleteOfIdWithEmptyField", "Admin",
                     [] {
                         auto* e = new protocol::EraseReq;
                         e->id = "1..5";
                         e->version = "1.1.7";
                         return e;
                     },
                     14, refusalOf("1..5"), -1, -1});
    // Other spellings of node 4.5's id as a create's parent: nothing is
    // created below the node, or below any other object.
    for (const auto& [label, spelling] : std::vector<std::pair<const char*, const char*>>{
             {"CreateBelowPlusSignedParent", "+4.5"},
             {"CreateBelowParentWithBlank", " 4.5"},
             {"CreateBelowSignedParent", "-4294967292.5"},
             {"CreateBelowParentWithSignedField", "4.-4294967291"},
             {"CreateBelowParentWithEmptyField", "4..5"},
             {"CreateBelowParentWithTrailingDot", "4.5."},
             {"CreateBelowNegativeZeroParent", "-0.1"},
             {"CreateBelowEmptyParent", ""},
         })
        cases.push_back({label, "Admin",
                         [spelling] {
                             // Cut to 32 bits, -4294967292 would be 4 and -4294967291 would be 5,
                             // both leading to node 4.5. "-0.1" would lead to 0.1, the root of the
                             // tree. The class and the name are good, so the parent's spelling
                             // alone causes the refusal.
                             auto* c = new protocol::CreateReq;
                             c->parentId = spelling;
                             c->className = "Check";
                             c->properties.emplace_back(text("name", "disk"));
                             return c;
                         },
                         14, refusalOf(spelling), -1, -1});
    // An object reference of a where clause is read as any other id a
    // client sends: another spelling of check 1.5 selects nothing.
    for (const auto& [label, spelling] : std::vector<std::pair<const char*, const char*>>{
             {"SelectByPlusSignedReference", "+1.5"},
             {"SelectByReferenceWithEmptyField", "1..5"},
             {"SelectBySignedReference", "1.-4294967291"},
         })
        cases.push_back({label, "Admin",
                         [spelling] {
                             // The reference travels as a property of type 7 inside the where
                             // clause. Taken modulo 2 to the 32nd, "1.-4294967291" would be 1.5.
                             // The refusal has to come before the select is forwarded.
                             auto* s = selectOf("Check");
                             auto expr = std::make_unique<protocol::RelativeExpr>();
                             expr->prop = std::make_unique<protocol::Property>();
                             tql::encode(*expr->prop, "id", 7, std::string(spelling));
                             expr->relOp = 0;
                             s->pattern->where.emplace_back(std::move(expr));
                             return s;
                         },
                         14, refusalOf(spelling), -1, -1});
    cases.push_back({"AcknowledgeOfPlusSignedId", "Admin",
                     [] {
                         // objectRef() writes the proper text 1.5, which is then replaced, so the
                         // rest of the reference stays as a good acknowledgement has it.
                         protocol::CallReq* c = callOf(8);
                         c->objects.emplace_back(objectRef(kCheck));
                         c->objects.back()->id = "+1.5";
                         return c;
                     },
                     14, refusalOf("+1.5"), -1, -1});
    return cases;
}

// Takes the daemon, users and objects from Requests; each case gets a front end of its own, so the
// audit events and changes counted below come from that one case.
class Errors : public Requests, public ::testing::WithParamInterface<ErrorCase> {};

// Sends the case's request, then two more on the same connection, and only then looks at what
// reached the database. What must not be sent has thus had two more exchanges in which to show up.
TEST_P(Errors, AreAnsweredWithTheirCodeAndTheConnectionServesOn) {
    const ErrorCase& c = GetParam();
    login(c.user);
    auto r = ask(c.body());
    auto* e = bodyOf<protocol::ErrorResp>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    // A null text asks for an error without any message, which differs from one with an empty
    // message.
    if (c.text == nullptr) {
        EXPECT_TRUE(e->messages.empty());
    } else {
        ASSERT_EQ(e->messages.size(), 1u);
        EXPECT_EQ(e->messages.front(), c.text);
    }
    // Still served: the next request is answered, and in the same session,
    // which alone may make a variable store.
    EXPECT_NE(bodyOf<protocol::ErrorResp>(ask(callOf(0), 8)), nullptr);
    // A store is made rather than read, because that succeeds for each of the three users and
    // needs nothing but a session.
    auto* store = callOf(5);
    auto expires = std::make_unique<protocol::Property>();
    tql::encode(*expires, "expires", 5, int64_t{60});
    store->arguments.emplace_back(std::move(expires));
    EXPECT_NE(bodyOf<protocol::CallResp>(ask(store, 9)), nullptr);
    if (c.operation < 0) {
        EXPECT_TRUE(audits().empty());
    } else {
        // The audit event is not tied to the answer's arrival, so the daemon is run until it has
        // come. The indexing below relies on there being one.
        ASSERT_TRUE(d.runUntil([&] { return audits().size() == 1; }));
        EXPECT_EQ(audits()[0]->operation, c.operation);
        EXPECT_EQ(audits()[0]->result, c.denied);
        // Turns the first letter of the name into the index in db.users: A gives 0, V gives 1, and
        // anything else gives 2, the Operator.
        EXPECT_EQ(audits()[0]->user, db.users[c.user[0] == 'A' ? 0 : c.user[0] == 'V' ? 1 : 2].id);
    }
    // From here on nothing may have been forwarded, whatever the case. That includes the stale
    // ones, whose audit event says the change was allowed.
    EXPECT_TRUE(clientSelects().empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::TQL_UPDATE).empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::TQL_CREATE).empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::TQL_DELETE).empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::TQL_FORGET).empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::USER_ACKNOWLEDGE_ALERT).empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::USER_RESET_SCORE).empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, Errors, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// Shows that the second request does not wait for the first and that the answers may come in the
// other order, told apart by their numbers.
TEST_F(Requests, BackToBackAreAnsweredAsTheirRepliesComeWithTheirNumbers) {
    login("Admin");
    // Selects of class Check are kept in d.held instead of being answered. The login's select has
    // another class and goes through, so the hold may be set while the session lives.
    d.holdSelect = [](const queues::event& e) {
        return FrontEndDaemon::payload<queues::TQL_SELECT>(e).pattern->class_ == classid::Check;
    };
    results.emplace_back(stored(classid::Check, kCheck, kTop, 3));
    client->send(request(1, selectOf("Check")));
    client->send(request(2, selectOf("Check")));
    // Both selects reach the database before either is answered; if requests were served one after
    // the other, this would not come true.
    ASSERT_TRUE(d.runUntil([&] { return d.held.size() == 2; }));
    // The later one is released first. Its removal leaves the first request's select at index 0,
    // where the next release finds it.
    d.releaseHeld(1);
    auto second = client->expect<protocol::Response>();
    d.releaseHeld(0);
    auto first = client->expect<protocol::Response>();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second->reqId, 2);
    EXPECT_EQ(first->reqId, 1);
    for (auto* r : {first.get(), second.get()}) {
        auto* s = dynamic_cast<protocol::SelectResp*>(r->resp.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->objects.size(), 1u);
    }
    const auto& sent = FrontEndDaemon::payload<queues::TQL_SELECT>(*clientSelects()[0]);
    EXPECT_EQ(sent.root_ids, (queues::id_list{kTop}));
    // The client's request sets no interval, so the 15 is put in by the front end.
    EXPECT_EQ(sent.min_eval_interval, 15);
    EXPECT_EQ(sent.flags, 0);
}

// The parent's fetch both finds the object the text names and tells
// whether the user may see it; nothing else asks the database about it.
TEST_F(Requests, ACreateAsksForItsParentOnce) {
    login("Admin");
    auto* c = new protocol::CreateReq;
    c->parentId = "4.5";
    c->className = "Check";
    c->properties.emplace_back(text("name", "disk"));
    ASSERT_NE(bodyOf<protocol::CreateResp>(ask(c)), nullptr);
    // Counted after the create was answered, so its fetches are over. The comparison of the roots
    // leaves out the login's select and any other.
    std::size_t fetches = 0;
    for (const queues::event* e : d.sentTo(kDbms, queues::TQL_SELECT))
        if (FrontEndDaemon::payload<queues::TQL_SELECT>(*e).root_ids == queues::id_list{kNode})
            ++fetches;
    EXPECT_EQ(fetches, 1u);
}

// The database fails a change (its disk is full): the request is answered
// with the reason, and the connection serves the next one. A reason past
// the protocol's bound is cut to it.
TEST_F(Requests, AChangeTheDatabaseFailsIsAnsweredWithTheReasonAndTheConnectionServesOn) {
    login("Admin");
    const std::string full =
        "Exception during TQL_CREATE : Unable to allocate 30 blocks in db file";
    // The first reason is short and comes back whole; the second, of 1500 characters, comes back
    // as its first 1024. The same substr(0, 1024) gives the expected text for both.
    for (const std::string& reason : {full, std::string(1500, 'x')}) {
        SCOPED_TRACE(reason.size());
        // Keeps the handler from SetUp() so that it can be put back within the same round. The
        // replacement refers to the loop's reason and must not outlive it.
        const auto change = d.change;
        d.change = [&](const queues::event& e) -> std::unique_ptr<queues::event> {
            // The failure arrives as an exception event under the create's serial, in place of the
            // usual reply.
            return std::make_unique<queues::exevent>(0, e.inresponse, reason);
        };
        auto* c = new protocol::CreateReq;
        c->parentId = "4.5";
        c->className = "Check";
        c->properties.emplace_back(text("name", "disk"));
        auto* e = bodyOf<protocol::ErrorResp>(ask(c, 3));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 14);
        ASSERT_EQ(e->messages.size(), 1u);
        EXPECT_EQ(e->messages.front(), reason.substr(0, 1024));
        // From here creates succeed again, so the next request shows that neither the connection
        // nor the session was harmed by the failure.
        d.change = change;
        c = new protocol::CreateReq;
        c->parentId = "4.5";
        c->className = "Check";
        c->properties.emplace_back(text("name", "disk"));
        auto* made = bodyOf<protocol::CreateResp>(ask(c, 4));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->newId, "4.77");
    }
}

// The database returns both checks here, so it is the front end that leaves out the hidden one.
TEST_F(Requests, SelectsLeaveOutHiddenObjectsAndMarkWhatMayNotChange) {
    login("Viewer");
    results.emplace_back(stored(classid::Check, kCheck, kTop, 3));
    results.emplace_back(stored(classid::Check, kHiddenCheck, kOther, 3));
    auto* s = bodyOf<protocol::SelectResp>(ask(selectOf("Check")));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->objects.size(), 1u);
    EXPECT_EQ(s->objects.front()->id, "1.5");
    // Viewer sees the check but may not change it, and the flag with value 4 tells the client so.
    EXPECT_EQ(s->objects.front()->flags & 4, 4u);
    results.clear();
    // With no object to return, the client still gets a SelectResp with an empty list, not an
    // error.
    s = bodyOf<protocol::SelectResp>(ask(selectOf("Check"), 8));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->objects.empty());
}

// The database's link carries texts of any length, the client protocol at
// most 1024 bytes: a result holding a longer one fails that answer alone,
// and the connection answers the next request. At the bound it is sent.
TEST_F(Requests, ASelectAnswerWithATextPastTheProtocolsBoundFailsAloneAndTheConnectionServesOn) {
    login("Admin");
    // The two sides of the bound: 1024 still passes and 1025 is the first length that fails.
    for (std::size_t length : {std::size_t(1024), std::size_t(1025)}) {
        SCOPED_TRACE(length);
        results.clear();
        auto o = stored(classid::Check, kCheck, kTop, 3);
        o->properties[52] = tql::property_string_t::create(52, std::string(length, 'x'), 0);
        results.emplace_back(std::move(o));
        // Uses the length as the request number, so the two rounds have different ones.
        auto* r = ask(selectOf("Check"), int32_t(length));
        if (length <= 1024) {
            auto* s = bodyOf<protocol::SelectResp>(r);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->objects.size(), 1u);
        } else {
            auto* e = bodyOf<protocol::ErrorResp>(r);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, 14);
            ASSERT_EQ(e->messages.size(), 1u);
            // Searches within the message, since the front end may put words of its own round the
            // reason.
            EXPECT_NE(e->messages.front().find("String exceeds allowed length 1025 > 1024"),
                      std::string::npos)
                << e->messages.front();
        }
    }
    results.clear();
    // An object without the long text, which shows that the failed answer left nothing behind on
    // the connection.
    results.emplace_back(stored(classid::Check, kCheck, kTop, 3));
    auto* s = bodyOf<protocol::SelectResp>(ask(selectOf("Check"), 9));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->objects.size(), 1u);
}

// A page's where clause names objects by id; the text is looked up at the
// database, and one the user may not see matches nothing.
TEST_F(Requests, SelectsByObjectReferenceLookTheIdUpAndHideWhatMayNotBeSeen) {
    login("Admin");
    // 1.6 is hidden and 9.9 does not exist. Both are replaced by the null id, so the client gets
    // the same empty match for either. Inside this loop text is the spelling and hides the helper
    // function of that name.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, tql::id_t>>{
             {"1.5", kCheck}, {"1.6", tql::id_t()}, {"9.9", tql::id_t()}}) {
        SCOPED_TRACE(text);
        // The client's selects pile up over the loop, so each round looks at the increase. The
        // fetch of the referenced id has class 13 and is not among them.
        const std::size_t before = clientSelects().size();
        auto* s = selectOf("Check");
        auto expr = std::make_unique<protocol::RelativeExpr>();
        expr->prop = std::make_unique<protocol::Property>();
        tql::encode(*expr->prop, "id", 7, text);
        expr->relOp = 0;
        s->pattern->where.emplace_back(std::move(expr));
        ASSERT_NE(bodyOf<protocol::SelectResp>(ask(s)), nullptr);
        ASSERT_EQ(clientSelects().size(), before + 1);
        const auto& sent = FrontEndDaemon::payload<queues::TQL_SELECT>(*clientSelects().back());
        ASSERT_EQ(sent.pattern->where.size(), 1u);
        tql::object_ref_t ref;
        // Reads the reference out of the forwarded where clause: the text has become an object id
        // by the time the database gets it.
        sent.pattern->where[0].prop->getObject(ref);
        EXPECT_EQ(ref.id, expected);
    }
}

// Follows one change of each sort from the request to the database, the audit and the answer. The
// user changes on the way, because the action needs Operator and the create and delete need Admin.
TEST_F(Requests, ChangesAreAuditedForwardedWithTheFetchedVersionAndAnswered) {
    login("Operator");
    auto* u = new protocol::UpdateReq;
    u->id = "1.5";
    u->version = "1.1.7";
    u->properties.emplace_back(action("executeAction"));
    auto* updated = bodyOf<protocol::UpdateResp>(ask(u));
    ASSERT_NE(updated, nullptr);
    // The handler's {1, 8} as a client sees it.
    EXPECT_EQ(updated->newVersion, "1.1.8");
    ASSERT_EQ(d.sentTo(kDbms, queues::TQL_UPDATE).size(), 1u);
    const auto& update =
        FrontEndDaemon::payload<queues::TQL_UPDATE>(*d.sentTo(kDbms, queues::TQL_UPDATE)[0]);
    EXPECT_EQ(update.id, kCheck);
    // The update goes out with the fetched object's version {1, 7}, which lets the database notice
    // a change made in between.
    EXPECT_TRUE(tql::versionEqual(update.version, {1, 7}));
    EXPECT_EQ(update.user_id, (tql::id_t{8, 22}));
    ASSERT_TRUE(d.runUntil([&] { return audits().size() == 1; }));
    // An update that holds only an action is audited as operation 5, not as 1.
    EXPECT_EQ(audits()[0]->operation, 5);
    EXPECT_EQ(audits()[0]->result, 0);
    EXPECT_EQ(audits()[0]->objects, (queues::id_list{kCheck}));

    // Opens a new connection in another session. The front end's records run on, so the next audit
    // events are found at 1 and 2.
    login("Admin");
    auto* c = new protocol::CreateReq;
    c->parentId = "4.5";
    c->className = "Check";
    c->properties.emplace_back(text("name", "disk"));
    auto* created = bodyOf<protocol::CreateResp>(ask(c));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->newId, "4.77");
    const auto& create =
        FrontEndDaemon::payload<queues::TQL_CREATE>(*d.sentTo(kDbms, queues::TQL_CREATE)[0]);
    EXPECT_EQ(create.parent_id, kNode);
    EXPECT_EQ(create.class_, classid::Check);
    EXPECT_EQ(create.user_id, (tql::id_t{8, 20}));
    ASSERT_EQ(create.properties.size(), 1u);
    auto* e = new protocol::EraseReq;
    e->id = "1.5";
    e->version = "1.1.7";
    EXPECT_NE(bodyOf<protocol::EraseResp>(ask(e)), nullptr);
    const auto& erase =
        FrontEndDaemon::payload<queues::TQL_DELETE>(*d.sentTo(kDbms, queues::TQL_DELETE)[0]);
    EXPECT_EQ(erase.id, kCheck);
    EXPECT_FALSE(erase.clear_master_id);
    ASSERT_TRUE(d.runUntil([&] { return audits().size() == 3; }));
    EXPECT_EQ(audits()[1]->operation, 0);
    // The audit of a create names the parent, 4.5, and not the new object 4.77.
    EXPECT_EQ(audits()[1]->objects, (queues::id_list{kNode}));
    EXPECT_EQ(audits()[2]->operation, 2);
    EXPECT_EQ(audits()[2]->result, 0);
}

// The client knows a subscription by its request number, the database by the serial of the select.
// The test checks that the front end translates one into the other and cleans up what is left at
// the end.
TEST_F(Requests, SubscriptionsAreForgottenByTheirSelectsSerial) {
    login("Admin");
    client->send(request(5, selectOf("Check", 1)));
    ASSERT_NE(client->expect<protocol::Response>(), nullptr);
    client->send(request(6, selectOf("Check", 1)));
    ASSERT_NE(client->expect<protocol::Response>(), nullptr);
    ASSERT_EQ(clientSelects().size(), 2u);
    // The serial the front end gave to request 5's select; the database's forget has to carry this
    // and not the 5.
    const int32_t serial5 = clientSelects()[0]->inresponse;
    const int32_t serial6 = clientSelects()[1]->inresponse;

    auto* f = new protocol::ForgetReq;
    f->reqIdToForget = 5;
    EXPECT_NE(bodyOf<protocol::ForgetResp>(ask(f, 9)), nullptr);
    ASSERT_EQ(d.sentTo(kDbms, queues::TQL_FORGET).size(), 1u);
    EXPECT_EQ(FrontEndDaemon::payload<queues::TQL_FORGET>(*d.sentTo(kDbms, queues::TQL_FORGET)[0])
                  .req_id_to_forget,
              serial5);
    // Forgotten once: the number has no subscription left.
    f = new protocol::ForgetReq;
    f->reqIdToForget = 5;
    // The first forget removed the number, so the second is answered like one that was never used
    // and sends nothing to the database.
    auto* again = bodyOf<protocol::ErrorResp>(ask(f, 10));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code, 1);

    // The connection goes: its other subscription is forgotten.
    client.reset();
    // Two in all: the one asked for and the one for request 6. Subscription 5 is not forgotten a
    // second time when the connection goes.
    ASSERT_TRUE(d.runUntil([&] { return d.sentTo(kDbms, queues::TQL_FORGET).size() == 2; }));
    EXPECT_EQ(FrontEndDaemon::payload<queues::TQL_FORGET>(*d.sentTo(kDbms, queues::TQL_FORGET)[1])
                  .req_id_to_forget,
              serial6);
}

// Makes, fills and reads a store in one session. Viewer suffices, since no object in the database
// is changed.
TEST_F(Requests, VariableStoresServeALoggedInSession) {
    login("Viewer");
    auto* c = callOf(5);
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, "expires", 5, int64_t{60});
    c->arguments.emplace_back(std::move(p));
    auto* made = bodyOf<protocol::CallResp>(ask(c));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->results.size(), 1u);
    EXPECT_EQ(made->results.front()->name, "variableStoreNumber");
    auto* set = callOf(6);
    p = std::make_unique<protocol::Property>();
    // The first store of the session has number 1; the test relies on this instead of reading the
    // number from the result.
    tql::encode(*p, "variableStoreNumber", 2, 1u);
    set->arguments.emplace_back(std::move(p));
    set->objects.emplace_back(objectRef(kCheck));
    EXPECT_NE(bodyOf<protocol::CallResp>(ask(set, 8)), nullptr);
    auto* get = callOf(7);
    p = std::make_unique<protocol::Property>();
    tql::encode(*p, "variableStoreNumber", 2, 1u);
    get->arguments.emplace_back(std::move(p));
    auto* got = bodyOf<protocol::CallResp>(ask(get, 9));
    ASSERT_NE(got, nullptr);
    // What comes back is the object reference put in by procedure 6, found by its id.
    ASSERT_EQ(got->objects.size(), 1u);
    EXPECT_EQ(got->objects.front()->id, "1.5");
}

TEST_F(Requests, AcknowledgementsSkipHiddenAuditForbiddenAndAnswerAfterTheReplies) {
    login("Viewer");
    // None: answered at once, nothing audited.
    EXPECT_NE(bodyOf<protocol::CallResp>(ask(callOf(8))), nullptr);
    EXPECT_TRUE(audits().empty());

    login("Admin");
    // Of kind 4 where kCheck has 3. It lies in kTop, so it is visible and its refusal is audited
    // instead of being passed over like a hidden one.
    objects[{1, 9}] = stored(classid::Check, {1, 9}, kTop, 4);  // not acknowledgeable
    auto* ack = callOf(8);
    ack->arguments.emplace_back(text("comment", "seen"));
    auto r = std::make_unique<protocol::Property>();
    tql::encode(*r, "recursive", 1, true);
    ack->arguments.emplace_back(std::move(r));
    // Four objects with four outcomes: the hidden one and the unknown 1.44 are skipped silently,
    // 1.9 is refused with an audit event, and kCheck is acknowledged. That makes one alert for the
    // database and two audit events.
    ack->objects.emplace_back(objectRef(kHiddenCheck));
    ack->objects.emplace_back(objectRef({1, 9}));
    ack->objects.emplace_back(objectRef(kCheck));
    ack->objects.emplace_back(objectRef({1, 44}));
    EXPECT_NE(bodyOf<protocol::CallResp>(ask(ack, 12)), nullptr);
    const auto sent = d.sentTo(kDbms, queues::USER_ACKNOWLEDGE_ALERT);
    ASSERT_EQ(sent.size(), 1u);
    const auto& alert = FrontEndDaemon::payload<queues::USER_ACKNOWLEDGE_ALERT>(*sent[0]);
    EXPECT_EQ(alert.object, kCheck);
    EXPECT_EQ(alert.comment, "seen");
    EXPECT_EQ(alert.user, (tql::id_t{8, 20}));
    // The audit events travel beside the answer.
    ASSERT_TRUE(d.runUntil([&] { return audits().size() == 2; }));
    EXPECT_EQ(audits()[0]->operation, 3);
    // The refused object comes first, in an event of its own with result 1; the allowed one
    // follows with result 0. Both carry the client's comment.
    EXPECT_EQ(audits()[0]->result, 1);
    EXPECT_EQ(audits()[0]->objects, (queues::id_list{{1, 9}}));
    EXPECT_EQ(audits()[0]->comment, "seen");
    EXPECT_EQ(audits()[1]->result, 0);
    EXPECT_EQ(audits()[1]->objects, (queues::id_list{kCheck}));

    // A reset carries "recursive"; a stale one is allowed but not sent; the
    // answer comes whatever the database's status.
    auto* reset = callOf(9);
    r = std::make_unique<protocol::Property>();
    tql::encode(*r, "recursive", 1, true);
    reset->arguments.emplace_back(std::move(r));
    reset->objects.emplace_back(objectRef(kCheck));
    // Version 1.1.1 against the stored {1, 7}: the reset of the node is stale, so one reset is
    // sent instead of two.
    reset->objects.emplace_back(objectRef(kNode, "1.1.1"));
    EXPECT_NE(bodyOf<protocol::CallResp>(ask(reset, 13)), nullptr);
    const auto resets = d.sentTo(kDbms, queues::USER_RESET_SCORE);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_TRUE(FrontEndDaemon::payload<queues::USER_RESET_SCORE>(*resets[0]).recursive);
    ASSERT_TRUE(d.runUntil([&] { return audits().size() == 3; }));
    EXPECT_EQ(audits()[2]->operation, 4);
    // Both objects are in the one audit event, because the right is judged before the version is
    // compared.
    EXPECT_EQ(audits()[2]->objects, (queues::id_list{kCheck, kNode}));
}

TEST_F(Requests, MetricsComeFromTheDaemon) {
    // Plays the daemon that holds the metrics. The list has one group with a subgroup, a table of
    // one metric and two rows, and a metric of its own, so that each sort of child shows up in the
    // answer.
    d.daemonRequest = [](const queues::event& e) -> std::unique_ptr<queues::event> {
        if (e.type == queues::LIST_METRICS) {
            control::Metric_Group g;
            g.name = "socketio";
            control::Metric_Group sub;
            sub.name = "conn";
            g.groups.push_back(sub);
            control::Metric_Table t;
            t.group.name = "queue";
            t.group.metrics.push_back(control::Metric{"depth", "n", "how deep", 0});
            t.rows = {"a", "b"};
            g.tables.push_back(t);
            g.metrics.push_back(control::Metric{"wait", "ms", "time waited", 3});
            return std::make_unique<event_of<queues::RETURN_LIST_METRICS>>(0, e.inresponse, g);
        }
        if (e.type == queues::GET_METRIC_TYPE)
            return std::make_unique<event_of<queues::RETURN_GET_METRIC_TYPE>>(
                0, e.inresponse, control::Metric{"x", "u", "d", 7});
        if (e.type != queues::GET_METRIC) return nullptr;
        // The last part of the path picks the sort of reply, so a test chooses the outcome by the
        // name it asks for.
        const auto& path = FrontEndDaemon::payload<queues::GET_METRIC>(e).id;
        const std::string last = path.empty() ? "" : path.back();
        if (last == "timing")
            return std::make_unique<event_of<queues::RETURN_METRIC_TIMING>>(
                0, e.inresponse, control::Return_Metric_Timing_Data{1, 2, 3, 4, 5});
        if (last == "double")
            return std::make_unique<event_of<queues::RETURN_METRIC_DOUBLE>>(0, e.inresponse, 2.5);
        // Answers a request for a value with a list, a reply that does not belong to it.
        if (last == "odd")
            return std::make_unique<event_of<queues::RETURN_LIST_METRICS>>(0, e.inresponse);
        return std::make_unique<event_of<queues::RETURN_METRIC_ERROR>>(0, e.inresponse,
                                                                       "No such metric");
    };
    login("Viewer");
    // Builds a call whose argument is the path as a list of names; the front of it is the group
    // listed above.
    auto named = [](int32_t procedure, const std::string& last) {
        auto* c = callOf(procedure);
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "name", 11, std::list<std::string>{"socketio", last});
        c->arguments.emplace_back(std::move(p));
        return c;
    };
    auto names = [](const protocol::Object& o) {
        std::vector<std::string> out;
        for (const auto& c : o.children) out.push_back(c->className);
        return out;
    };

    auto* list = bodyOf<protocol::CallResp>(ask(callOf(1)));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->objects.size(), 1u);
    const protocol::Object& group = *list->objects.front();
    EXPECT_EQ(group.className, "Group");
    // Groups come first, then tables, then single metrics. The metric of kind 3 appears as
    // "Timing".
    EXPECT_EQ(names(group), (std::vector<std::string>{"Group", "Table", "Timing"}));
    const protocol::Object& table = **std::next(group.children.begin());
    // The table's own metric, kind 0, appears as "GaugeInt64", followed by one "Instance" for each
    // of the rows a and b.
    EXPECT_EQ(names(table), (std::vector<std::string>{"GaugeInt64", "Instance", "Instance"}));

    auto* timing = bodyOf<protocol::CallResp>(ask(named(2, "timing"), 8));
    ASSERT_NE(timing, nullptr);
    std::vector<std::string> order;
    for (const auto& p : timing->results) {
        order.push_back(p->name);
        // All five parts of a timing have type 16, while the double below has type 4.
        EXPECT_EQ(p->type, 16u);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"n", "min", "max", "sum", "sumSquares"}));
    auto* real = bodyOf<protocol::CallResp>(ask(named(2, "double"), 9));
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->results.front()->type, 4u);
    auto* unknown = bodyOf<protocol::ErrorResp>(ask(named(2, "nothing"), 10));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->code, 14);
    EXPECT_EQ(unknown->messages, (std::list<std::string>{"No such metric"}));
    auto* type = bodyOf<protocol::CallResp>(ask(named(3, "x"), 11));
    ASSERT_NE(type, nullptr);
    // Kind 7 has no class name, and the answer leaves the name empty instead of failing.
    EXPECT_EQ(type->objects.front()->className, "");
    EXPECT_EQ(type->objects.front()->properties.size(), 3u);

    // Sent without ask(), because no response is due: the unfitting reply ends the connection.
    client->send(request(12, named(2, "odd")));
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(d.runUntil([&] {
        return d.hasLogStartingWith(
            "PS Callback got unexpected error: \"Unexpected metric type RETURN_LIST_METRICS");
    }));
}

// Start and end are negative, and the last test expects them at the database unchanged.
protocol::GetDataReq* getData(const char* object, const char* property) {
    auto* g = new protocol::GetDataReq;
    g->object = object;
    g->property = property;
    g->start = -5;
    g->end = -1;
    g->count = 10;
    return g;
}

// One time-series request that ends the connection, and its line.
struct SeriesCase {
    const char* label;
    const char* user;
    std::function<protocol::BerValue*()> body;
    // The end of the expected log line; whatever stands before it is not compared.
    const char* line;
    // Whether the check was fetched from the database before the request failed. It is false where
    // the property's name alone decides.
    bool lookedUp;
};

std::vector<SeriesCase> seriesCases() {
    // The property's name is judged before the object, so a bad name costs no fetch. With a good
    // name the check is fetched, and the hidden 1.6 and the unknown 1.44 end with different lines
    // in the log. The client sees no difference, as both connections just close.
    return {
        {"HiddenCheck", "Admin", [] { return getData("1.6", "tsdbIndex"); },
         " PB Callback got TQL error: (1) \"Specified ID not found in database\"", true},
        {"UnknownId", "Admin", [] { return getData("1.44", "tsdbIndex"); },
         "Did not find any check with requested id (1.44)", true},
        {"NonIndexProperty", "Admin", [] { return getData("1.5", "name"); },
         "Request for non-index TSDB property: name", false},
        {"UnknownProperty", "Admin",
         [] {
             auto* g = new protocol::GetLastDataReq;
             g->object = "1.5";
             g->property = "nothing";
             return g;
         },
         "Request for unknown TSDB index property: nothing", false},
        {"PutWithoutTheRight", "Viewer",
         [] {
             // Viewer may read the check but not write to its series, which shows only after the
             // check was fetched.
             auto* p = new protocol::PutDataReq;
             p->object = "1.5";
             p->property = "tsdbIndex";
             p->dataType = 2;
             return p;
         },
         " PB Callback got TQL error: (15) \"Access denied\"", true},
        {"PutOfNonIndexProperty", "Admin",
         [] {
             auto* p = new protocol::PutDataReq;
             p->object = "1.5";
             p->property = "name";
             return p;
         },
         "PUT Request for non-index TSDB property: name", false},
    };
}

class Series : public Requests, public ::testing::WithParamInterface<SeriesCase> {};

// Unlike the requests in Errors, a time-series request that fails gets no ErrorResp; the closed
// connection is all the client learns, and the reason is in the log.
TEST_P(Series, FailuresEndTheConnectionWithoutAnswer) {
    const SeriesCase& c = GetParam();
    login(c.user);
    // Taken after the login, whose own select is thereby part of the base and not of the
    // difference.
    const std::size_t before = d.sentTo(kDbms, queues::TQL_SELECT).size();
    client->send(request(3, c.body()));
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(d.runUntil([&] {
        // The length is compared first: with a line shorter than the expected ending, the unsigned
        // subtraction would wrap round and compare() would throw.
        for (const LogLine& l : d.logs)
            if (l.text.size() >= std::strlen(c.line) &&
                l.text.compare(l.text.size() - std::strlen(c.line), std::string::npos, c.line) == 0)
                return true;
        return false;
    })) << c.line;
    // One fetch at most, and no read or merge may follow a failed request.
    EXPECT_EQ(d.sentTo(kDbms, queues::TQL_SELECT).size(), before + (c.lookedUp ? 1 : 0));
    EXPECT_TRUE(d.sentTo(kDbms, queues::TSDB_GET_DATA).empty());
    EXPECT_TRUE(d.sentTo(kDbms, queues::TSDB_MERGE_DATA).empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, Series, ::testing::ValuesIn(seriesCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Requests, SeriesAreReadAndMergedAfterTheirCheckWasJudged) {
    login("Admin");
    auto* got = bodyOf<protocol::GetDataResp>(ask(getData("1.5", "tsdbIndex")));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->dataType, 2);
    // The newest select is the front end's fetch of the check, made before the series is read.
    const auto lookups = d.sentTo(kDbms, queues::TQL_SELECT);
    const auto& lookup = FrontEndDaemon::payload<queues::TQL_SELECT>(*lookups.back());
    EXPECT_EQ(lookup.root_ids, (queues::id_list{kCheck}));
    EXPECT_EQ(lookup.pattern->class_, 13u);
    // The fetch asks for property 2600 alone, the one that the name "tsdbIndex" stands for.
    EXPECT_EQ(lookup.pattern->wanted_properties, (std::set<uint32_t>{2600}));
    const auto& read =
        FrontEndDaemon::payload<queues::TSDB_GET_DATA>(*d.sentTo(kDbms, queues::TSDB_GET_DATA)[0]);
    // A read names the series by its check and property, not by the handle 77.
    EXPECT_EQ(read.id, kCheck);
    EXPECT_EQ(read.index_property, 2600u);
    EXPECT_EQ(read.start, -5);
    EXPECT_EQ(read.end, -1);
    EXPECT_EQ(read.count, 10u);

    auto* put = new protocol::PutDataReq;
    put->object = "1.5";
    put->property = "tsdbIndex";
    put->dataType = 2;
    EXPECT_NE(bodyOf<protocol::PutDataResp>(ask(put, 8)), nullptr);
    const auto& merge = FrontEndDaemon::payload<queues::TSDB_MERGE_DATA>(
        *d.sentTo(kDbms, queues::TSDB_MERGE_DATA)[0]);
    // The handle stored on kCheck in SetUp(). The merge takes it from the fetched object, so the
    // check has to be fetched before the merge can be sent.
    EXPECT_EQ(merge.tsdb_index, 77u);
    // The object that keeps the series goes with it, for its subscribers.
    EXPECT_EQ(merge.id, kCheck);
    EXPECT_EQ(merge.data_type, 2);
}

}  // namespace
}  // namespace sockettest
