// The front end's synchronous requests between real processes: a stand-in
// supervisor (this test, queue 0) with its messenger, and front ends in
// miniature (kelvun-sibling-request-child) that make the requests when told
// to, one of which stands in for the database server (queue 2). The peers'
// answers, refusals, wrong replies and their going away.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "queues/messages.h"
#include "queues/queue_names.h"
#include "tests/param_names.h"
#include "tests/queues/mini_server.h"

namespace {

const std::string kChild = std::string(KELVUN_BIN_DIR) + "/kelvun-sibling-request-child";

// Has to give the same lower-case digits as the child's own function, since expected lines are
// built with it. Hex also keeps NULs and newlines from breaking up a log line.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // With a signed char, 0xff would be negative and index outside the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The supervisor's side: the pool's parent, its messenger and queue, the
// children and what they logged. `answer` sees every event from a child
// other than a log line first and returns true when it has dealt with it.
class Supervisor : public skeleton::ParentLoop {
  public:
    Supervisor() : ParentLoop("sibreq") {}

    // Starts child id and waits for its first line.
    void start(int id) {
        // The child reports "running" only after it has registered its queue to the parent, so a
        // command sent after this wait finds a child able to log its results. A failed ASSERT
        // leaves start alone, not the calling test.
        spawn(id, kChild, {std::to_string(id)}, true);
        ASSERT_TRUE(waitForLine(id, "running")) << "child " << id << " did not start";
    }

    // Log lines are filed first and are not offered to answer. What answer declines, or what
    // arrives while none is set, is kept in received. For an event that has come in, dest holds
    // the sender's id, which is why it serves as the key of lines.
    void handle(std::unique_ptr<queues::event> e) override {
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            auto& log = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
            lines[e->dest].push_back(log.payload.msg);
            return;
        }
        if (answer && answer(*e)) return;
        received.push_back(std::move(e));
    }

    // The first logged line of id that starts with prefix, or null.
    const std::string* lineFrom(int id, const std::string& prefix) const {
        // The pointer refers into the stored vector, so another line from the same child or a
        // clear of lines can invalidate it. Copy the text before running the loop again.
        auto it = lines.find(id);
        if (it == lines.end()) return nullptr;
        // The search starts at the oldest line, so a repeated command would find its earlier
        // result. Tests that ask the same thing twice clear lines in between.
        for (const std::string& l : it->second)
            if (l.rfind(prefix, 0) == 0) return &l;
        return nullptr;
    }
    bool waitForLine(int id, const std::string& prefix) {
        // Events are handled while runUntil waits, so lines fills up between checks. A line that
        // is already there satisfies the condition too.
        return runUntil([&] { return lineFrom(id, prefix) != nullptr; });
    }
    // Sends a command and gives the first line of its result.
    std::string ask(int id, const std::string& text, const std::string& prefix) {
        command(id, text);
        // A missing line comes back as text instead of failing here, so the caller's comparison
        // fails and its output names the prefix that was awaited.
        if (!waitForLine(id, prefix)) return "(no line " + prefix + ")";
        return *lineFrom(id, prefix);
    }

    // The child writes each report to standard error as well, so this still shows results once its
    // queue to the parent is gone.
    std::string stderrText(int id) { return skeleton::readFile(children[id].stderrPath); }

    // Ends child id's standard input.
    void endInput(int id) {
        // End of input is the signal that an orphan command waits for. The -1 marks the descriptor
        // as closed, since its number can be given out again by a later open.
        platform::closeDescriptor(children[id].stdinFd);
        children[id].stdinFd = -1;
    }

    std::function<bool(const queues::event&)> answer;
    std::map<int, std::vector<std::string>> lines;
    std::vector<std::unique_ptr<queues::event>> received;
};

using PseudoRandomEvent = queues::event_of<queues::GET_PSEUDO_RANDOM>;

// Answers every GET_PSEUDO_RANDOM with `text` and keeps the requests.
void answerRandom(Supervisor& s, const std::string& text,
                  std::vector<std::unique_ptr<queues::event>>& requests) {
    // The text is copied into the function, but s and requests are held by reference, so both must
    // stay alive while events can still reach this answer.
    s.answer = [&s, text, &requests](const queues::event& e) {
        if (e.type != queues::GET_PSEUDO_RANDOM) return false;
        // The event belongs to handle and is gone when that returns, so the test keeps a copy for
        // its later checks.
        requests.push_back(
            std::make_unique<PseudoRandomEvent>(static_cast<const PseudoRandomEvent&>(e)));
        // The reply goes back to the sender and carries the request's own serial in inresponse,
        // which is how the waiting child recognises its answer among other events.
        s.q->send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(e.dest, e.inresponse, text));
        return true;
    };
}

struct RandomCase {
    std::string command;
    int32_t bytes;
    bool pure;
    std::string answer;
};

class PseudoRandomRequest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(PseudoRandomRequest, ReturnsTheSupervisorsTextAsSent) {
    const RandomCase& c = GetParam();
    Supervisor s;
    s.start(1);
    std::vector<std::unique_ptr<queues::event>> requests;
    answerRandom(s, c.answer, requests);
    // The answer function must be in place before the command goes out; otherwise the request
    // would end up in received and the child would wait without a reply.
    EXPECT_EQ(s.ask(1, c.command, "random"), "random " + hex(c.answer));
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = static_cast<const PseudoRandomEvent&>(*requests[0]);
    EXPECT_EQ(r.dest, 1);  // the sender, as the messenger names it
    EXPECT_FALSE(r.exception);
    EXPECT_NE(r.inresponse, 0);
    EXPECT_EQ(r.payload.bytes, c.bytes);
    EXPECT_EQ(r.payload.prefer_pure_entropy, c.pure);
}

// The first answer holds a NUL, bytes above 0x7f, line ends and a quote, to show that the text
// passes unaltered. Its length, 16, is given because a string built from the literal alone would
// stop at the leading NUL.
INSTANTIATE_TEST_SUITE_P(
    Answers, PseudoRandomRequest,
    ::testing::Values(RandomCase{"random 16", 16, false,
                                 std::string("\x00\x01\xff\x7f\x80\n\r\"abcdefgh", 16)},
                      RandomCase{"random 3 pure", 3, true, "xyz"},
                      RandomCase{"random 0", 0, false, ""}),
    [](const ::testing::TestParamInfo<RandomCase>& info) {
        // Test names may hold only letters, digits and underscores and must be unique within the
        // suite, so the command with its spaces is converted first.
        return testnames::fromLabel(info.param.command);
    });

struct SerialCase {
    int32_t counter;
    int32_t next;
};

class RequestSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(RequestSerial, AdvancesAndNeverUsesZero) {
    Supervisor s;
    s.start(1);
    std::vector<std::unique_ptr<queues::event>> requests;
    answerRandom(s, "r", requests);
    // Set and used at once: each log line draws a serial too.
    ASSERT_EQ(s.ask(1, "serial " + std::to_string(GetParam().counter) + " random 1", "random"),
              "random 72");
    ASSERT_EQ(requests.size(), 1u);
    // The serial travels in inresponse, so the supervisor's copy of the request shows which number
    // the counter gave after it was set.
    EXPECT_EQ(requests[0]->inresponse, GetParam().next);
}

// From -1 the next value would be 0, which is skipped, giving 1. The largest int32_t wraps round
// to the smallest, written as -2147483647 - 1 because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(Counters, RequestSerial,
                         ::testing::Values(SerialCase{-1, 1}, SerialCase{5, 6},
                                           SerialCase{2147483647, -2147483647 - 1},
                                           SerialCase{-2, -1}),
                         [](const ::testing::TestParamInfo<SerialCase>& info) {
                             int32_t c = info.param.counter;
                             // A minus sign is not allowed in a test name, so -1 becomes
                             // "afterMinus1". Negating in 64 bits also works for the smallest
                             // int32_t.
                             return c < 0 ? "afterMinus" + std::to_string(-int64_t{c})
                                          : "after" + std::to_string(c);
                         });

TEST(ServerVariablesRequest, ReturnsEveryVariable) {
    Supervisor s;
    s.start(1);
    control::Server_Variable_Fields vars;
    // The names are deliberately out of order, one value starts with a NUL and one is empty. The
    // child prints them sorted by name, e, entropy, keypool_p1, and shows the empty value as "65="
    // with nothing after it.
    vars.vars = {{"keypool_p1", "12345"}, {"entropy", std::string("\x00\xfe", 2)}, {"e", ""}};
    std::unique_ptr<queues::event> request;
    s.answer = [&](const queues::event& e) {
        if (e.type != queues::REQUEST_SERVER_VARIABLE_FIELDS) return false;
        request = std::make_unique<queues::event_of<queues::REQUEST_SERVER_VARIABLE_FIELDS>>(
            static_cast<const queues::event_of<queues::REQUEST_SERVER_VARIABLE_FIELDS>&>(e));
        s.q->send(
            queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(e.dest, e.inresponse, vars));
        return true;
    };
    EXPECT_EQ(s.ask(1, "variables", "variables"),
              "variables {65=,656e74726f7079=00fe,6b6579706f6f6c5f7031=3132333435}");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->dest, 1);
    EXPECT_EQ(
        static_cast<queues::event_of<queues::REQUEST_SERVER_VARIABLE_FIELDS>&>(*request).payload,
        0);
}

TEST(SiblingRequests, EventsArrivingMeanwhileAreKeptForLater) {
    Supervisor s;
    s.start(1);
    s.answer = [&](const queues::event& e) {
        if (e.type != queues::GET_PSEUDO_RANDOM) return false;
        // An unrelated event before the answer: it is put aside and handed
        // out after the request has returned.
        s.q->send(queues::event_of<queues::RETURN_METRIC_UINT64>(e.dest, e.inresponse + 100, 7));
        s.q->send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(e.dest, e.inresponse, "ok"));
        return true;
    };
    EXPECT_EQ(s.ask(1, "random 2", "random"), "random 6f6b");
    // The answer's line can arrive before the child has returned to its loop and picked up the
    // kept event, so its "got" line needs a wait of its own.
    ASSERT_TRUE(s.waitForLine(1, "got "));
    const std::vector<std::string>& l = s.lines[1];
    auto random = std::find(l.begin(), l.end(), "random 6f6b");
    // The 17 is the type number of the metric event and 0 the supervisor's queue. The match stops
    // before the serial, which the test does not know in advance.
    auto got = std::find_if(l.begin(), l.end(), [](const std::string& t) {
        return t.rfind("got 17 from 0 re ", 0) == 0;
    });
    EXPECT_LT(random - l.begin(), got - l.begin());
}

struct RefusalCase {
    std::string command;
    queues::event_t request;
    std::string prefix;
    std::string text;
};

class SupervisorRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SupervisorRefusal, IsARemoteErrorWithTheSupervisorsText) {
    const RefusalCase& c = GetParam();
    Supervisor s;
    s.start(1);
    s.answer = [&](const queues::event& e) {
        if (e.type != c.request) return false;
        // An exception reply carries the request's serial like a normal answer, so it ends the
        // wait, but the child sees it as a remote_error holding this text.
        s.q->send(queues::exevent(e.dest, e.inresponse, c.text));
        return true;
    };
    EXPECT_EQ(s.ask(1, c.command, "remote error: "), "remote error: [" + c.text + "]");
    // The queue goes on serving.
    s.answer = nullptr;
    std::vector<std::unique_ptr<queues::event>> requests;
    answerRandom(s, "a", requests);
    // Without this the next ask could be met by a line left from before the refusal and would
    // prove nothing about the queue.
    s.lines.clear();
    EXPECT_EQ(s.ask(1, "random 1", "random"), "random 61");
}

// The empty text checks that a refusal without words is still a refusal, reported as "[]". The
// last text has quotes, a newline and a control byte, which must come through unescaped; its 25
// bytes are counted out to the final \x01.
INSTANTIATE_TEST_SUITE_P(
    Texts, SupervisorRefusal,
    ::testing::Values(RefusalCase{"random 4", queues::GET_PSEUDO_RANDOM, "random", "no entropy"},
                      RefusalCase{"random 4", queues::GET_PSEUDO_RANDOM, "random", ""},
                      RefusalCase{"variables", queues::REQUEST_SERVER_VARIABLE_FIELDS, "variables",
                                  std::string("store \"vars\" unreadable\n\x01", 25)}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
        // Two cases share the command "random 4", so the refusal text is needed to keep their
        // names apart, with words standing in for the empty one.
        return testnames::fromLabel(info.param.command + " " +
                                    (info.param.text.empty() ? "empty text" : info.param.text));
    });

struct MismatchCase {
    std::string command;
    queues::event_t request;
    std::string expected;
};

class WrongReply : public ::testing::TestWithParam<MismatchCase> {};

// A reply of another type is the peer's fault: the requester logs it and
// fails the request with the same text, and goes on.
TEST_P(WrongReply, FailsTheRequestWithTheDialogText) {
    const MismatchCase& c = GetParam();
    Supervisor s;
    s.start(1);
    int32_t serial = 0;
    s.answer = [&](const queues::event& e) {
        if (e.type != c.request) return false;
        // The error text ends with the request's serial, known only once the request has come in,
        // so it is noted here for building the expected line.
        serial = e.inresponse;
        // The serial is right and only the type is wrong, so the child accepts this as the reply
        // to its request and then fails on the type check.
        s.q->send(queues::event_of<queues::RETURN_METRIC_UINT64>(e.dest, e.inresponse, 1));
        return true;
    };
    const std::string line = s.ask(1, c.command, "remote error: ");
    const std::string text = "Dialog to main, sent " + queues::eventTypeName(c.request) +
                             " expected " + c.expected +
                             " got RETURN_METRIC_UINT64 uid=" + std::to_string(serial);
    EXPECT_EQ(line, "remote error: [" + text + "]");
    // This looks for a second, separate line: the prefix must start the line, so the "remote
    // error: [" line with the same text inside does not count.
    EXPECT_NE(s.lineFrom(1, text), nullptr);
    EXPECT_FALSE(s.children[1].ended);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WrongReply,
    ::testing::Values(MismatchCase{"random 4", queues::GET_PSEUDO_RANDOM, "RETURN_PSEUDO_RANDOM"},
                      MismatchCase{"variables", queues::REQUEST_SERVER_VARIABLE_FIELDS,
                                   "RETURN_SERVER_VARIABLE_FIELDS"}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) {
        return testnames::fromLabel(info.param.command);
    });

TEST(SiblingRequests, WithoutAProcessQueueTheProcessEnds) {
    Supervisor s;
    s.start(1);
    // Sent with command instead of ask, because the child drops its queue to the parent first and
    // no result line can come back.
    s.command(1, "unregister random 4");
    ASSERT_TRUE(s.ended(1));
    // A child ended by a signal is reported as 128 plus the signal number, so this tells an abort
    // from an ordinary exit with an error.
    EXPECT_EQ(s.children[1].exit_code, 128 + SIGABRT);
    EXPECT_NE(s.stderrText(1).find("Assertion failed: No cqueue for qdialog\n"), std::string::npos)
        << s.stderrText(1);
}

struct ClosedCase {
    std::string command;
    std::string text;
};

class SupervisorGone : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(SupervisorGone, TheRequestRaisesTheEndOfStreamText) {
    Supervisor s;
    s.start(1);
    // The command arrives while the supervisor is there; the request is made
    // once it has gone.
    s.command(1, "orphan " + GetParam().command);
    // The order of the next steps matters. Once this line is in, the child is blocked on its
    // input; the supervisor closes first and only then ends that input. The other way round, the
    // request could still reach a live supervisor.
    ASSERT_TRUE(s.waitForLine(1, "waiting for the end of input"));
    s.close();
    s.endInput(1);
    ASSERT_TRUE(s.ended(1)) << s.stderrText(1);
    // The lost peer is raised as an ordinary error that the child catches and reports, so it
    // leaves its loop and ends with 0 instead of crashing.
    EXPECT_EQ(s.children[1].exit_code, 0) << s.stderrText(1);
    EXPECT_NE(s.stderrText(1).find("system error: [" + GetParam().text + "]\n"), std::string::npos)
        << s.stderrText(1);
}

// "fill 8" expects the same text as "random 16" because the fill gets its bytes through the same
// request and so waits for the same reply type.
INSTANTIATE_TEST_SUITE_P(
    Requests, SupervisorGone,
    ::testing::Values(
        ClosedCase{"random 16",
                   "Peer MAIN returned EOS when waiting for control::Return_Pseudo_Random"},
        ClosedCase{
            "variables",
            "Peer MAIN returned EOS when waiting for control::Return_Server_Variable_Fields"},
        ClosedCase{"fill 8",
                   "Peer MAIN returned EOS when waiting for control::Return_Pseudo_Random"}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) {
        return testnames::fromLabel(info.param.command);
    });

struct DatabaseCase {
    std::string command;
    std::string answer;
    std::string prefix;
    std::string expected;
};

class DatabaseRequest : public ::testing::TestWithParam<DatabaseCase> {};

TEST_P(DatabaseRequest, AnsweredByTheDatabaseServer) {
    const DatabaseCase& c = GetParam();
    Supervisor s;
    s.start(1);
    s.start(2);
    // The child confirms with the mode alone, such as "answer names". If no line comes, ask
    // returns text starting with "(no line", which fails this check. Waiting here makes sure the
    // mode is set before child 1 asks.
    ASSERT_TRUE(s.ask(2, "answer " + c.answer, "answer ").rfind("answer ", 0) == 0);
    // No answer function is installed in the supervisor, so the reply can only come from child 2.
    EXPECT_EQ(s.ask(1, c.command, c.prefix), c.expected);
}

// Property ids are numbered from 1 in the order of the names, so "id parentId name" comes back as
// 1, 2 and 3. "names" without any gives an empty list, and "refuse" without a text gives an empty
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Answers, DatabaseRequest,
    ::testing::Values(DatabaseCase{"classes", "names host service router", "classes",
                                   "classes [host,service,router]"},
                      DatabaseCase{"classes", "names", "classes", "classes []"},
                      DatabaseCase{"properties", "names id parentId name", "properties",
                                   "properties [1=id,2=parentId,3=name]"},
                      DatabaseCase{"classes", "refuse no \"layout\" loaded",
                                   "remote error: ", "remote error: [no \"layout\" loaded]"},
                      DatabaseCase{"properties", "refuse", "remote error: ", "remote error: []"}),
    [](const ::testing::TestParamInfo<DatabaseCase>& info) {
        return testnames::fromLabel(info.param.command + " " + info.param.answer);
    });

struct DatabaseGoneCase {
    std::string command;
    bool started;
    std::string text;
};

class DatabaseGone : public ::testing::TestWithParam<DatabaseGoneCase> {};

TEST_P(DatabaseGone, TheRequestRaisesTheEndOfStreamText) {
    const DatabaseGoneCase& c = GetParam();
    Supervisor s;
    s.start(1);
    if (c.started) {
        // The database server takes the request and dies over it.
        s.start(2);
        ASSERT_TRUE(s.waitForLine(2, "running"));
        s.command(1, c.command);
        // The child starts in the "hold" mode and leaves the request unanswered. Its "serving"
        // line proves that the request has arrived, so the kill hits a server that still owes a
        // reply.
        ASSERT_TRUE(s.waitForLine(2, "serving "));
        s.children[2].proc.kill();
        ASSERT_TRUE(s.ended(2));
    } else {
        // Queue 2 has had no process at all here. The request must still fail instead of waiting
        // for one to appear.
        s.command(1, c.command);
    }
    ASSERT_TRUE(s.waitForLine(1, "system error: "));
    EXPECT_EQ(*s.lineFrom(1, "system error: "), "system error: [" + c.text + "]");
    // The queue goes on serving the others.
    std::vector<std::unique_ptr<queues::event>> requests;
    // Losing the database peer must not harm the link to the supervisor, so a plain request to
    // queue 0 has to succeed afterwards: "b" is 62 in hex.
    answerRandom(s, "b", requests);
    EXPECT_EQ(s.ask(1, "random 1", "random"), "random 62");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DatabaseGone,
    ::testing::Values(
        DatabaseGoneCase{"classes", true,
                         "Peer DBMS returned EOS when waiting for dbms::Return_Tql_Class_Names"},
        DatabaseGoneCase{"properties", true,
                         "Peer DBMS returned EOS when waiting for dbms::Return_Tql_Property_Names"},
        DatabaseGoneCase{"classes", false,
                         "Peer DBMS returned EOS when waiting for dbms::Return_Tql_Class_Names"}),
    [](const ::testing::TestParamInfo<DatabaseGoneCase>& info) {
        return testnames::fromLabel(info.param.command +
                                    (info.param.started ? " started" : " not started"));
    });

TEST(DatabaseRequest, AReplyOfAnotherTypeFailsTheRequest) {
    Supervisor s;
    s.start(1);
    s.start(2);
    // In this mode child 2 answers with a RETURN_PSEUDO_RANDOM event under the right serial.
    ASSERT_EQ(s.ask(2, "answer wrong", "answer "), "answer wrong");
    const std::string line = s.ask(1, "properties", "remote error: ");
    // The request goes to child 2, so the test does not see its serial and compares the text only
    // up to "uid=".
    EXPECT_EQ(line.rfind("remote error: [Dialog to dbms, sent GET_TQL_PROPERTY_NAMES expected "
                         "RETURN_TQL_PROPERTY_NAMES got RETURN_PSEUDO_RANDOM uid=",
                         0),
              0u)
        << line;
    EXPECT_FALSE(s.children[1].ended);
}

TEST(SupervisorFill, MixesTheSupervisorsBytesWithTheKernels) {
    Supervisor s;
    s.start(1);
    std::vector<std::unique_ptr<queues::event>> requests;
    const std::string zeros(32, '\0');
    // A constant answer leaves the child's own bytes as the only source of difference between the
    // two fills.
    answerRandom(s, zeros, requests);
    const std::string first = s.ask(1, "fill 32", "fill");
    // Both results start with "fill", so the first must be cleared away or ask would return it
    // again.
    s.lines.clear();
    const std::string second = s.ask(1, "fill 32", "fill");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(static_cast<const PseudoRandomEvent&>(*r).payload.bytes, 32);
        EXPECT_FALSE(static_cast<const PseudoRandomEvent&>(*r).payload.prefer_pure_entropy);
    }
    // The same answer twice gives two different fills, neither the answer.
    ASSERT_EQ(first.size(), 5u + 64u);
    EXPECT_NE(first, "fill " + hex(zeros));
    EXPECT_NE(first, second);
}

// The random bytes of key material go the same way over the messenger,
// asking the supervisor to prefer its stored entropy.
TEST(SupervisorFill, KeyMaterialPrefersStoredEntropy) {
    Supervisor s;
    s.start(1);
    std::vector<std::unique_ptr<queues::event>> requests;
    const std::string zeros(16, '\0');
    answerRandom(s, zeros, requests);
    const std::string first = s.ask(1, "keybytes 16", "keybytes");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = static_cast<const PseudoRandomEvent&>(*requests[0]);
    EXPECT_EQ(r.payload.bytes, 16);
    // This flag is what sets keybytes apart from fill, whose requests leave it false.
    EXPECT_TRUE(r.payload.prefer_pure_entropy);
    ASSERT_EQ(first.size(), 9u + 32u);
    EXPECT_NE(first, "keybytes " + hex(zeros));
}

// The front end's random bytes ask the supervisor (no test hook is set in
// the child), and a short answer, as the supervisor's empty answer to a
// request above what it serves, fails both callers alike.
struct ShortAnswerCase {
    std::string command;
    std::string answer;
    std::string expected;
};

class ShortRandomAnswer : public ::testing::TestWithParam<ShortAnswerCase> {};

TEST_P(ShortRandomAnswer, FailsTheRequestAndTheQueueGoesOn) {
    const ShortAnswerCase& c = GetParam();
    Supervisor s;
    s.start(1);
    std::vector<std::unique_ptr<queues::event>> requests;
    answerRandom(s, c.answer, requests);
    // The reply has the right type and serial, so the dialog itself succeeds; the length check
    // afterwards raises a system error, not a remote one. A short answer is refused whole, not
    // padded.
    EXPECT_EQ(s.ask(1, c.command, "system error: "), "system error: [" + c.expected + "]");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(static_cast<const PseudoRandomEvent&>(*requests[0]).payload.prefer_pure_entropy);
    s.lines.clear();
    answerRandom(s, "abcd", requests);
    // The caller's verb is cut from the command, so "bytes 8" becomes "bytes 4", which the four
    // bytes of "abcd" satisfy exactly.
    const std::string answered = s.ask(1, c.command.substr(0, c.command.find(' ')) + " 4",
                                       c.command.substr(0, c.command.find(' ')) + " ");
    // Only the length is compared, since fill mixes in other bytes and its value cannot be
    // foretold. For "fill" that is 4 + 1 + 8 = 13 characters, for "bytes" 14.
    EXPECT_EQ(answered.size(), c.command.find(' ') + 1 + 8) << answered;
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ShortRandomAnswer,
    ::testing::Values(ShortAnswerCase{"fill 8", "", "Supervisor answered 0 random bytes for 8"},
                      ShortAnswerCase{"bytes 8", "", "Supervisor answered 0 random bytes for 8"},
                      ShortAnswerCase{"fill 8", "abc", "Supervisor answered 3 random bytes for 8"},
                      ShortAnswerCase{"bytes 8", "abc",
                                      "Supervisor answered 3 random bytes for 8"}),
    [](const ::testing::TestParamInfo<ShortAnswerCase>& info) {
        // Each command occurs with both an empty and a three-byte answer, so the answer's size is
        // part of the name to keep the names unique.
        return testnames::fromLabel(info.param.command + " answered " +
                                    std::to_string(info.param.answer.size()));
    });

TEST(SupervisorFill, NoBytesAsksForNone) {
    Supervisor s;
    s.start(1);
    std::vector<std::unique_ptr<queues::event>> requests;
    answerRandom(s, "", requests);
    // An empty answer is not short when nothing was asked for, so this succeeds with no hex digits
    // after the space. The request is still sent, with a count of 0, instead of being skipped.
    EXPECT_EQ(s.ask(1, "fill 0", "fill"), "fill ");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(static_cast<const PseudoRandomEvent&>(*requests[0]).payload.bytes, 0);
}

}  // namespace
