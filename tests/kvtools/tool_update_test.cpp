// kelvun-tool's update against a scripted server in the process: a server
// that changes the object between every read and update makes the command
// give up after ten attempts; a refusal for another reason is reported on
// standard output and ends the run normally.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kvtools/tool/listings.h"
#include "kvtools/tool/tool_frame.h"
#include "tests/kvtools/scripted_server.h"
#include "tql/value_codec.h"

namespace {

// The values of the last update sent, as listproperties prints them.
std::string lastSent;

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
        protocol::Property sibling, comment, time, count, offset, slot, kind, alert;
        tql::encode(sibling, "siblingName", 6, std::string("n"));
        tql::encode(comment, "comment", 6, std::string("old"));
        tql::encode(time, "time", 5, int64_t{1700000000});
        tql::encode(count, "maxInstances", 2, uint32_t{5});
        tql::encode(offset, "offset", 3, int32_t{-5});
        tql::encode(slot, "slot", 10, uint32_t{1});
        tql::encode(kind, "kind", 0x10012, uint32_t{1});
        tql::encode(alert, "alert", 1, true);
        for (const protocol::Property* p :
             {&sibling, &comment, &time, &count, &offset, &slot, &kind, &alert})
            object->properties.emplace_back(new protocol::Property(*p));
        top->children.emplace_back(object);
        answer->objects.emplace_back(top);
        return answer;
    }
    ++updates;
    if (const auto* update = dynamic_cast<const protocol::UpdateReq*>(&request)) {
        lastSent.clear();
        for (const auto& p : update->properties)
            lastSent += (lastSent.empty() ? "" : " ") + kvtool::valueText(*p);
    }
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

    // A refusal is the server's answer on standard output, and a failed
    // run.
    updates = 0;
    r = runUpdate([] { return refusal(15, {}); }, updates);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error updating 1.7:\n" + std::string(tql::errorText(15)) + "\n");
    updates = 0;
    r = runUpdate([] { return refusal(12, {"first", "second"}); }, updates);
    EXPECT_EQ(r.status, 1);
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

// A number outside what the property's type holds is refused, naming the
// property and the value, before anything is sent, rather than cut to the
// end of the range or wrapped; the ends of each range are sent as given.
TEST(ToolUpdate, NumbersOutsideTheirTypeAreRefusedAndNothingSent) {
    struct Case {
        std::string assignment;
        std::string refusal;  // empty: sent
        std::string sent;     // the value's text as it went out
    };
    const auto outOfRange = [](const std::string& value, const std::string& name) {
        return "Caught error: Value \"" + value + "\" is out of range for property " + name + "\n";
    };
    for (const Case& c : std::vector<Case>{
             {"maxInstances=-1", outOfRange("-1", "maxInstances"), ""},
             {"maxInstances=4294967296", outOfRange("4294967296", "maxInstances"), ""},
             {"maxInstances=99999999999999999999",
              outOfRange("99999999999999999999", "maxInstances"), ""},
             {"maxInstances=4294967295", "", "4294967295"},
             {"maxInstances=0", "", "0"},
             {"offset=2147483648", outOfRange("2147483648", "offset"), ""},
             {"offset=-2147483649", outOfRange("-2147483649", "offset"), ""},
             {"offset=-2147483648", "", "-2147483648"},
             {"offset=2147483647", "", "2147483647"},
             {"slot=-2", outOfRange("-2", "slot"), ""},
             {"slot=4294967296", outOfRange("4294967296", "slot"), ""},
             {"slot=4294967295", "", "4294967295"},
             // An enumeration prints signed, so a printed value reads back.
             {"kind=4294967296", outOfRange("4294967296", "kind"), ""},
             {"kind=-2147483649", outOfRange("-2147483649", "kind"), ""},
             {"kind=-1", "", "-1"},
             {"kind=4294967295", "", "-1"},
             {"maxInstances=12x", "Caught error: Error parsing: \"12x\"\n", ""},
             // No value is no number, and blanks on either side are passed
             // over alike.
             {"maxInstances=", "Caught error: Error parsing: \"\"\n", ""},
             {"offset=", "Caught error: Error parsing: \"\"\n", ""},
             {"offset= ", "Caught error: Error parsing: \" \"\n", ""},
             {"offset=-", "Caught error: Error parsing: \"-\"\n", ""},
             {"maxInstances= 6", "", "6"},
             {"maxInstances=6 ", "", "6"},
             {"alert=", "Caught error: Error parsing: \"\"\n", ""},
             {"alert=0", "", "false"},
             {"alert=99999999999999999999", outOfRange("99999999999999999999", "alert"), ""},
             {"alert=-9223372036854775809", outOfRange("-9223372036854775809", "alert"), ""},
         }) {
        int updates = 0;
        lastSent.clear();
        const Result r = runUpdate(
            [&]() -> protocol::BerValue* {
                auto* done = new protocol::UpdateResp;
                done->newVersion = "v9";
                return done;
            },
            updates, c.assignment);
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.status, 1) << c.assignment;
            EXPECT_EQ(updates, 0) << c.assignment;
            EXPECT_EQ(r.out, "") << c.assignment;
            EXPECT_EQ(r.err, c.refusal) << c.assignment;
        } else {
            EXPECT_EQ(r.status, 0) << c.assignment << ": " << r.err;
            EXPECT_EQ(updates, 1) << c.assignment;
            EXPECT_EQ(r.out, "Succesfully updated object.\n") << c.assignment;
            EXPECT_EQ(lastSent, c.sent) << c.assignment;
        }
    }
}

}  // namespace
