/*
 * Runs the tqlutil calls against a database that the test answers itself, at two depths. Tests on
 * FakeDbms hand the helpers a dbms_link whose functions pass the request through the event
 * encoding, a handler and the encoding again, all in memory. The QueueLink tests put a childqueue
 * on two pipes, so the request leaves and the reply arrives as a byte stream. In both, the test
 * fixes status and content, then checks what the helper returns, throws or does to the caller's
 * vector.
 */
#include "queues/tqlutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/class_names.h"
#include "io/pipe_stream.h"
#include "payload_helpers.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/qdialog.h"

namespace {

using namespace payload_helpers;

// A fake object database behind the link: every request and every reply
// crosses the event stream as bytes, and the database's answer comes from
// the test's handler.
class FakeDbms {
  public:
    // The handlers are looked up at call time, since the link's lambdas hold this and not a copy,
    // so a test may set or replace one after link(). Asking for an operation whose handler was
    // left empty throws std::bad_function_call.
    std::function<void(const dbms::Tql_Select_Data&, dbms::Return_Tql_Select_Data&)> onSelect;
    std::function<void(const dbms::Tql_Create_Data&, dbms::Return_Tql_Create_Data&)> onCreate;
    std::function<void(const dbms::Tql_Update_Data&, dbms::Return_Tql_Update_Data&)> onUpdate;
    std::function<void(const dbms::Tql_Delete_Data&, dbms::Return_Tql_Delete_Data&)> onDelete;
    int requests = 0;

    // The returned link points back at this object, so the FakeDbms must stay where it is and
    // outlive the link.
    tqlutil::dbms_link link() {
        tqlutil::dbms_link l;
        l.select = [this](const dbms::Tql_Select_Data& r) {
            return serve<queues::TQL_SELECT, queues::RETURN_TQL_SELECT>(r, onSelect);
        };
        l.create = [this](const dbms::Tql_Create_Data& r) {
            return serve<queues::TQL_CREATE, queues::RETURN_TQL_CREATE>(r, onCreate);
        };
        l.update = [this](const dbms::Tql_Update_Data& r) {
            return serve<queues::TQL_UPDATE, queues::RETURN_TQL_UPDATE>(r, onUpdate);
        };
        l.deleteObject = [this](const dbms::Tql_Delete_Data& r) {
            return serve<queues::TQL_DELETE, queues::RETURN_TQL_DELETE>(r, onDelete);
        };
        return l;
    }

  private:
    template <queues::event_t Request, queues::event_t Reply, typename Handler>
    typename queues::message<Reply>::data serve(const typename queues::message<Request>::data& r,
                                                const Handler& handler) {
        ++requests;
        queues::event_of<Request> request(2, 2, r);
        auto received = decode(encode(request));
        auto& asked = static_cast<queues::event_of<Request>&>(*received).payload;
        // The reply takes its inresponse from the decoded request, as a peer that knows nothing
        // but the received bytes would have to.
        queues::event_of<Reply> reply(4, received->inresponse);
        handler(asked, reply.payload);
        auto answer = decode(encode(reply));
        return static_cast<queues::event_of<Reply>&>(*answer).payload;
    }
};

deep_ptr<tql::select_result_t> resultWith(tql::id_t id) {
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = classid::Node;
    r->id = id;
    return deep_ptr<tql::select_result_t>(std::move(r));
}

TEST(TqlUtil, SelectReturnsEveryResultAlsoWithStatus16) {
    FakeDbms db;
    // An ASSERT in a handler leaves just the handler: the reply then stays without results, and
    // the size check after the call fails as well.
    db.onSelect = [](const dbms::Tql_Select_Data& q, dbms::Return_Tql_Select_Data& a) {
        EXPECT_EQ(q.root_ids, (queues::id_list{tql::id_t{1, 2}}));
        ASSERT_NE(q.pattern, nullptr);
        EXPECT_EQ(q.pattern->class_, classid::Check);
        EXPECT_EQ(q.flags, 4);
        EXPECT_EQ(q.min_eval_interval, 15);
        a.status = 16;
        a.res.push_back(resultWith(tql::id_t{1, 3}));
        a.res.push_back(resultWith(tql::id_t{1, 4}));
    };
    auto link = db.link();
    auto results =
        tqlutil::select({tql::id_t{1, 2}}, tql::select_node_t::create(classid::Check, 0), 4, link);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->id, (tql::id_t{1, 3}));
    EXPECT_EQ(results[1]->id, (tql::id_t{1, 4}));
}

// A refusing status becomes errors::tql with the status as its code. The message is the texts of
// the details joined in their order by "; ", or, when there are none as with status 1 here, a text
// that belongs to the status.
TEST(TqlUtil, RefusalsRaiseTheCodeAndJoinedTexts) {
    FakeDbms db;
    db.onCreate = [](const dbms::Tql_Create_Data&, dbms::Return_Tql_Create_Data& a) {
        a.status = 4;
        // The numbers 3 and 1 beside the texts show up in neither code nor message: status 4 with
        // A and B gives code 4 and "A; B".
        a.details = {{3, "A"}, {1, "B"}};
    };
    db.onSelect = [](const dbms::Tql_Select_Data&, dbms::Return_Tql_Select_Data& a) {
        a.status = 1;
    };
    db.onDelete = [](const dbms::Tql_Delete_Data&, dbms::Return_Tql_Delete_Data& a) {
        a.status = 3;
        a.details = {{3, "late"}};
    };
    auto link = db.link();
    tql::property_vector values;
    tql::appendStringProperty(values, 51, "n");
    try {
        tqlutil::create(tql::id_t{1, 2}, classid::Node, values, 0, link);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(e.message(), "A; B");
    }
    // create() empties the caller's vector even when it throws, so another try needs the
    // properties built again.
    EXPECT_TRUE(values.empty());
    try {
        tqlutil::getObject(tql::id_t{9}, classid::Node, link);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.message(), "Specified ID not found in database");
    }
    try {
        tqlutil::deleteObject(tql::id_t{1, 2}, {1, 1}, link);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(e.message(), "late");
    }
}

TEST(TqlUtil, SelectOneAndGetObject) {
    FakeDbms db;
    int results = 0;
    db.onSelect = [&](const dbms::Tql_Select_Data& q, dbms::Return_Tql_Select_Data& a) {
        EXPECT_EQ(q.flags, 0);
        EXPECT_EQ(q.pattern->flags, 2);
        EXPECT_EQ(q.root_ids.size(), 1u);
        for (int i = 0; i < results; ++i) a.res.push_back(resultWith(q.root_ids[0]));
    };
    auto link = db.link();
    EXPECT_EQ(tqlutil::getObject(tql::id_t{1, 2}, classid::Node, link), nullptr);
    results = 1;
    auto one = tqlutil::getObject(tql::id_t{1, 2}, classid::Node, link);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->id, (tql::id_t{1, 2}));
    results = 2;
    // No match gives null and one match gives the object, but two break the rule that an id
    // selects at most one object, and the process ends. EXPECT_DEATH runs the call in a child
    // process and matches its error output against a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH(tqlutil::getObject(tql::id_t{1, 2}, classid::Node, link),
                 "Assertion failed: lst.size\\(\\) > 1");
}

TEST(TqlUtil, SubscriptionsAreRefused) {
    FakeDbms db;
    auto link = db.link();
    EXPECT_DEATH(tqlutil::select({}, tql::select_node_t::create(4, 0), 1, link),
                 "Assertion failed: Subscription does not make sense here");
    EXPECT_EQ(db.requests, 0);
}

TEST(TqlUtil, GetProperty) {
    FakeDbms db;
    bool found = false;
    db.onSelect = [&](const dbms::Tql_Select_Data& q, dbms::Return_Tql_Select_Data& a) {
        EXPECT_EQ(q.pattern->flags, 0);
        EXPECT_EQ(q.pattern->wanted_properties, std::set<uint32_t>{51});
        if (!found) return;
        auto r = resultWith(q.root_ids[0]);
        // Property 2 is in the result either way, so the helper has to look for 51 and cannot just
        // take the first property it finds.
        r->properties.emplace(2, tql::property_int_t::create(2, 1));
        // Id {1, 2} is found but lacks property 51 and ends in code 7; {1, 5} has it.
        if (q.pattern->wanted_properties.count(51) && q.root_ids[0] == tql::id_t{1, 5})
            r->properties.emplace(51, tql::property_string_t::create(51, "web"));
        a.res.push_back(std::move(r));
    };
    auto link = db.link();
    try {
        tqlutil::getProperty(tql::id_t{1, 2}, classid::Node, 51, link);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.message(), "Pattern matched nothing");
    }
    found = true;
    try {
        tqlutil::getProperty(tql::id_t{1, 2}, classid::Node, 51, link);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 7);
        EXPECT_EQ(e.message(), "Property not found name");
    }
    auto value = tqlutil::getProperty(tql::id_t{1, 5}, classid::Node, 51, link);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->toString(), "\"web\"");
}

// Follows one object through its life with the version handed on: create returns {3, 4}, update
// must send a version ending in 4 and returns {3, 5}, delete must send one ending in 5. A helper
// that dropped or reused a version would fail in the next handler.
TEST(TqlUtil, CreateUpdateDelete) {
    FakeDbms db;
    db.onCreate = [](const dbms::Tql_Create_Data& q, dbms::Return_Tql_Create_Data& a) {
        EXPECT_EQ(q.parent_id, (tql::id_t{1, 2}));
        EXPECT_TRUE(q.new_id.empty());
        EXPECT_TRUE(q.user_id.empty());
        EXPECT_EQ(q.class_, classid::Check);
        EXPECT_EQ(q.flags, 8);
        ASSERT_EQ(q.properties.size(), 2u);
        EXPECT_EQ(q.properties[1]->toString(), "7");
        a.new_id = tql::id_t{1, 9};
        a.new_version = {3, 4};
        a.status = 16;
    };
    db.onUpdate = [](const dbms::Tql_Update_Data& q, dbms::Return_Tql_Update_Data& a) {
        EXPECT_EQ(q.id, (tql::id_t{1, 9}));
        EXPECT_EQ(q.version.second, 4);
        EXPECT_EQ(q.properties.size(), 1u);
        EXPECT_TRUE(q.user_id.empty());
        a.new_version = {3, 5};
    };
    db.onDelete = [](const dbms::Tql_Delete_Data& q, dbms::Return_Tql_Delete_Data&) {
        EXPECT_EQ(q.id, (tql::id_t{1, 9}));
        EXPECT_EQ(q.version.second, 5);
        EXPECT_FALSE(q.clear_master_id);
        EXPECT_TRUE(q.user_id.empty());
    };
    auto link = db.link();
    tql::property_vector values;
    tql::appendStringProperty(values, 51, "c");
    tql::addIntProperty(values, 3001, 7);
    tqlutil::CreateResult c = tqlutil::create(tql::id_t{1, 2}, classid::Check, values, 8, link);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(c.new_id, (tql::id_t{1, 9}));
    EXPECT_EQ(c.new_version.first, 3);
    EXPECT_EQ(c.status, 16);
    tql::addBooleanProperty(values, 3002, true);
    tqlutil::UpdateResult u = tqlutil::update(c.new_id, c.new_version, values, 0, link);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(u.new_version.second, 5);
    EXPECT_EQ(u.status, 0);
    tqlutil::deleteObject(c.new_id, u.new_version, link);
    EXPECT_EQ(db.requests, 3);
}

TEST(TqlUtil, MetricGroup) {
    tqlutil::Counters& c = tqlutil::counters();
    // This array and the names below are read by the same index and must stay in step. The field
    // is delete_ because delete is a keyword; the metric's name has no underscore.
    const meter::IntegerCounter* all[] = {&c.replace,       &c.replace_iter, &c.relocate,
                                          &c.relocate_iter, &c.delete_,      &c.delete_iter};
    const char* names[] = {"replace",       "replace_iter", "relocate",
                           "relocate_iter", "delete",       "delete_iter"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(all[i]->name(), names[i]);
        EXPECT_EQ(all[i]->unit(), "");
        EXPECT_EQ(all[i]->description(), "");
        ASSERT_NE(all[i]->parent(), nullptr);
        EXPECT_EQ(all[i]->parent()->name(), "tqlutil");
    }
}

// Over a queue in pipe mode: the database's reply is in the pipe before
// the request goes out (the first request of a fresh queue has serial 2).
class QueueLink : public ::testing::Test {
  protected:
    // down carries bytes from the test to the queue, up from the queue to the test; index 0 of a
    // pipe is its read end and 1 its write end. The stream needs both pipe wrappers and the queue
    // needs the stream, which fixes the order.
    void SetUp() override {
        platform::initProcess();
        int down[2], up[2];
        ASSERT_EQ(::pipe(down), 0);
        ASSERT_EQ(::pipe(up), 0);
        toQueue_ = down[1];
        fromQueue_ = std::make_unique<io::PipeIStream>("from queue", up[0]);
        in_ = std::make_unique<io::PipeIStream>("to queue", down[0]);
        out_ = std::make_unique<io::PipeOStream>("from queue", up[1]);
        stream_ = std::make_unique<protocol::ioprim>(in_.get(), out_.get());
        queue_ = std::make_unique<queues::childqueue>(*stream_);
    }
    void TearDown() override {
        // The queue goes before the write end is closed, so it never meets the end of its input.
        queue_.reset();
        // Still -1 if SetUp() stopped before the pipes were made, as TearDown() runs even then.
        if (toQueue_ >= 0) ::close(toQueue_);
    }

    void answer(const queues::event& reply) {
        std::string bytes = encode(reply);
        // The whole reply goes into the pipe before anything reads it, so it has to fit the pipe's
        // buffer; a larger one would block here.
        ASSERT_EQ(::write(toQueue_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::unique_ptr<queues::event> request() {
        // Reads back what the queue sent, so the call under test must have run first: with an
        // empty pipe the read would wait. The output side is null because nothing is written.
        protocol::ioprim r(fromQueue_.get(), nullptr);
        std::unique_ptr<queues::event> e;
        r >> e;
        return e;
    }

    int toQueue_ = -1;
    // Members are destroyed from last to first: the queue before the stream it was built on, and
    // the stream before the pipe wrappers it was given.
    std::unique_ptr<io::PipeIStream> fromQueue_;
    std::unique_ptr<io::PipeIStream> in_;
    std::unique_ptr<io::PipeOStream> out_;
    std::unique_ptr<protocol::ioprim> stream_;
    std::unique_ptr<queues::childqueue> queue_;
};

TEST_F(QueueLink, GetPropertyAsksTheDatabase) {
    // The second 2 is the inresponse number and has to equal that of the request still to be sent;
    // the checks after the call confirm that the request carries 2.
    queues::event_of<queues::RETURN_TQL_SELECT> reply(2, 2);
    auto r = resultWith(tql::id_t{1, 5});
    r->properties.emplace(51, tql::property_string_t::create(51, "web"));
    reply.payload.res.push_back(std::move(r));
    answer(reply);
    auto value = tqlutil::getProperty(tql::id_t{1, 5}, classid::Node, 51, *queue_);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->toString(), "\"web\"");
    auto sent = request();
    ASSERT_EQ(sent->type, queues::TQL_SELECT);
    EXPECT_EQ(sent->dest, 2);
    EXPECT_EQ(sent->inresponse, 2);
    const auto& q = static_cast<queues::event_of<queues::TQL_SELECT>&>(*sent).payload;
    EXPECT_EQ(q.root_ids, (queues::id_list{tql::id_t{1, 5}}));
    EXPECT_EQ(q.pattern->wanted_properties, std::set<uint32_t>{51});
}

// An exception event in place of the expected reply surfaces as errors::remote_error with its own
// text, not as errors::tql. The caller's vector is emptied on this path too.
TEST_F(QueueLink, ExceptionRepliesPassThrough) {
    answer(queues::exevent(2, 2, "no database"));
    tql::property_vector values;
    tql::appendStringProperty(values, 51, "n");
    try {
        tqlutil::create(tql::id_t{1, 2}, classid::Node, values, 0, *queue_);
        FAIL();
    } catch (const errors::remote_error& e) {
        EXPECT_EQ(e.message(), "no database");
    }
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(request()->type, queues::TQL_CREATE);
}

}  // namespace
