// kelvun-tool's update against a scripted server in the process: a server
// that changes the object between every read and update makes the command
// give up after ten attempts; a refusal for another reason is reported on
// standard output and ends the run normally.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kvtools/tool/tool_frame.h"
#include "tests/kvtools/scripted_server.h"
#include "tql/value_codec.h"

namespace {

// The login domain 1.2 holding the object 1.7, and the answer to updates.
protocol::BerValue* answerFor(const protocol::BerValue& request, int& updates,
                              const std::function<protocol::BerValue*()>& onUpdate) {
    if (dynamic_cast<const protocol::SelectReq*>(&request) != nullptr) {
        auto* answer = new protocol::SelectResp;
        auto* top = new protocol::Object;
        top->className = "Domain";
        top->id = "1.2";
        auto* object = new protocol::Object;
        object->className = "Node";
        object->id = "1.7";
        object->version = "v" + std::to_string(updates);
        protocol::Property sibling, comment, time;
        tql::encode(sibling, "siblingName", 6, std::string("n"));
        tql::encode(comment, "comment", 6, std::string("old"));
        tql::encode(time, "time", 5, int64_t{1700000000});
        object->properties.emplace_back(new protocol::Property(sibling));
        object->properties.emplace_back(new protocol::Property(comment));
        object->properties.emplace_back(new protocol::Property(time));
        top->children.emplace_back(object);
        answer->objects.emplace_back(top);
        return answer;
    }
    ++updates;
    return onUpdate();
}

struct Result {
    int status;
    std::string out, err;
};

Result runUpdate(const std::function<protocol::BerValue*()>& onUpdate, int& updates,
                 const std::string& assignment = "comment=new") {
    const kvtool::Connector connector = scriptedtool::connector(
        [&](const protocol::BerValue& request) { return answerFor(request, updates, onUpdate); });
    std::vector<std::string> words{"kelvun-tool", "-l", "admin", "-P",      "pw",
                                   "update",      "-i", "1.7",   assignment};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::ostringstream out, err;
    const int status =
        kvtool::runTool(static_cast<int>(argv.size()), argv.data(), out, err, connector);
    return {status, out.str(), err.str()};
}

protocol::ErrorResp* refusal(int32_t code, std::vector<std::string> texts) {
    auto* error = new protocol::ErrorResp;
    error->code = code;
    for (std::string& t : texts) error->messages.push_back(std::move(t));
    return error;
}

TEST(ToolUpdate, ConcurrentChangesTenTimesGiveUp) {
    int updates = 0;
    const Result r =
        runUpdate([] { return refusal(3, {"Someone else has updated the object"}); }, updates);
    EXPECT_EQ(updates, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Couldn't update object because of concurrent updates. Tried 10 times, giving up.\n");
}

TEST(ToolUpdate, ASecondAttemptSucceedsAndRefusalsAreReported) {
    int updates = 0;
    Result r = runUpdate(
        [&]() -> protocol::BerValue* {
            if (updates == 1) return refusal(3, {});
            auto* done = new protocol::UpdateResp;
            done->newVersion = "v9";
            return done;
        },
        updates);
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Succesfully updated object.\n");

    updates = 0;
    r = runUpdate([] { return refusal(15, {}); }, updates);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Error updating 1.7:\n" + std::string(tql::errorText(15)) + "\n");
    updates = 0;
    r = runUpdate([] { return refusal(12, {"first", "second"}); }, updates);
    EXPECT_EQ(r.out, "Error updating 1.7:\nfirst\nsecond\n");
    EXPECT_EQ(updates, 1);
}

// A date is sent in 32 bits: one beyond them is refused before anything is
// sent, rather than stored as the end of the range or as its low bits.
TEST(ToolUpdate, ADateBeyondThirtyTwoBitsIsRefusedAndNothingSent) {
    const auto updated = [] {
        auto* done = new protocol::UpdateResp;
        done->newVersion = "v9";
        return done;
    };
    for (const char* value : {"99999999999", "2147483648", "-2147483649", "4294967297",
                              "99999999999999999999", "12x", "+-5"}) {
        int updates = 0;
        const Result r = runUpdate(updated, updates, std::string("time=") + value);
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_EQ(updates, 0) << value;
        EXPECT_EQ(r.out, "") << value;
        EXPECT_NE(r.err.find("Caught error: "), std::string::npos) << value << ": " << r.err;
    }
    for (const char* value : {"2147483647", "-2147483648", "0", " +86400"}) {
        int updates = 0;
        const Result r = runUpdate(updated, updates, std::string("time=") + value);
        EXPECT_EQ(r.status, 0) << value << ": " << r.err;
        EXPECT_EQ(updates, 1) << value;
        EXPECT_EQ(r.out, "Succesfully updated object.\n") << value;
    }
}

}  // namespace
