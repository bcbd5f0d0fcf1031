// The agent's version record in its configuration: what the reported
// version and a pending upgrade make of the agent status, the incident and
// the notice of the outcome, and the update's reply.
#include "server/socketio/agent_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/class_names.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

using sockettest::FakeParent;

// prepare() gives this id to the status object. An update has to name it, and the refused update's
// log line prints it as 60.5.
const tql::id_t kStatus{60, 5};

// An empty incident, notice or changes means that nothing of that kind may be sent, not that it
// goes unchecked.
struct VersionCase {
    // Becomes the last part of the gtest name, so it has to be unique in the table and hold no
    // blanks or punctuation.
    const char* label;
    // The stored values (absent: null) and the reported build of 3.8.
    std::map<uint32_t, uint32_t> stored;
    uint32_t build;
    std::string incident;
    // The end of the notice's long text; empty when none is sent.
    std::string notice;
    // The properties the update writes: a value, or null.
    std::map<uint32_t, std::optional<uint32_t>> changes;
};

class VersionState : public ::testing::Test {
  protected:
    // Has to run before run(): it makes the state and the stored status record the step compares
    // with. The record starts at version {1, 1}, so a version taken over from a reply can be told
    // from it.
    void prepare(const std::map<uint32_t, uint32_t>& stored) {
        state = sockettest::memoryState();
        state->nodeId = {7, 42};
        state->agentStatus = std::make_unique<tql::select_result_t>();
        state->agentStatus->class_ = classid::NodeAgentStatus;
        state->agentStatus->id = kStatus;
        state->agentStatus->version = {1, 1};
        for (const auto& [id, value] : stored) {
            // Property 257 is stored as a date, the rest as unsigned numbers. An id left out of
            // the map gets no property at all, which is how a case says "null".
            if (id == 257)
                state->agentStatus->properties[id] = tql::property_date_t::create(id, value);
            else
                state->agentStatus->properties[id] = tql::property_uint_t::create(id, value);
        }
    }
    void TearDown() override { sockettest::endAllStates(); }

    // Runs the single step agentConfigure5 with a report of 3.8 and the given build, and returns
    // what runStep() returned. The values 1, 3, 8, build and 4 are the ones kNewVersion expects to
    // be written for build 5200.
    int run(uint32_t build) {
        auto helper = std::make_unique<agent_configure_helper_t>();
        helper->packageId = 1;
        helper->majorVersion = 3;
        helper->minorVersion = 8;
        helper->buildNumber = build;
        helper->agentCaps = 4;
        state->setStepWith(&agentConfigure5, std::move(helper));
        return state->runStep();
    }
    // Collects what has arrived at the parent, then copies out the payloads of one type in order
    // of arrival. It takes nothing out of parent.events itself, so a test can ask for several
    // types in turn.
    template <queues::event_t Type>
    std::vector<typename queues::message<Type>::data> sent() {
        parent.collect();
        std::vector<typename queues::message<Type>::data> out;
        // The cast relies on the type comparison just before it; an event of another type has
        // another payload.
        for (const auto& e : parent.events)
            if (e->type == Type) out.push_back(static_cast<queues::event_of<Type>&>(*e).payload);
        return out;
    }

    FakeParent parent;
    BerProtocolState* state = nullptr;
};

// Uses WithParamInterface because VersionState already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class VersionRecord : public VersionState, public ::testing::WithParamInterface<VersionCase> {
    void SetUp() override { prepare(GetParam().stored); }
};

TEST_P(VersionRecord, KeepsTheVersionAndSettlesTheUpgrade) {
    const VersionCase& c = GetParam();
    // The step's result is not looked at here; the events sent and the handler set afterwards tell
    // the outcome.
    run(c.build);
    const auto incidents = sent<queues::PUT_INCIDENTLOG>();
    if (c.incident.empty()) {
        EXPECT_TRUE(incidents.empty());
    } else {
        ASSERT_EQ(incidents.size(), 1u);
        EXPECT_EQ(incidents[0].text, c.incident);
        EXPECT_EQ(incidents[0].level, 1);
        EXPECT_EQ(incidents[0].host_id, state->nodeId);
    }
    const auto notices = sent<queues::GENERIC_NOTIFY>();
    if (c.notice.empty()) {
        EXPECT_TRUE(notices.empty());
    } else {
        ASSERT_EQ(notices.size(), 1u);
        // prepare() sets a node id but no name for the agent, hence the <Unknown> in both texts.
        EXPECT_EQ(notices[0].subject, "Agent <Unknown> failed auto upgrade.");
        EXPECT_EQ(notices[0].sms_body, "Agent <Unknown> failed upgrading.");
        EXPECT_TRUE(notices[0].ignore_delay);
        const std::string& body = notices[0].body;
        // Without this check a body shorter than the expected ending would make the unsigned
        // subtraction below wrap round, and substr() would throw instead of the test failing with
        // a message.
        ASSERT_GE(body.size(), c.notice.size());
        EXPECT_EQ(body.substr(body.size() - c.notice.size()), c.notice);
        EXPECT_NE(body.find("\n\nYou can use the webinterface"), std::string::npos);
    }
    const auto updates = sent<queues::TQL_UPDATE>();
    // With nothing to write there is no reply to wait for, so the state has to stand at the next
    // step already. Otherwise it waits in agentConfigure5post for the update's reply.
    if (c.changes.empty()) {
        EXPECT_TRUE(updates.empty());
        EXPECT_EQ(state->stepHandler(), &agentConfigure6prepre);
        return;
    }
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].id, kStatus);
    std::map<uint32_t, std::optional<uint32_t>> written;
    for (const auto& p : updates[0].properties) {
        // Stays empty for a property written as null, which keeps "set to null" apart from "not
        // written".
        std::optional<uint32_t> value;
        if (!p->is_null) {
            uint32_t v = 0;
            p->getUint(v);
            value = v;
        }
        written[p->name] = value;
    }
    // Compares the whole map, so a property written beyond the expected ones fails the case too.
    EXPECT_EQ(written, c.changes);
    EXPECT_EQ(state->parentHandler(), &agentConfigure5post);
}

const std::map<uint32_t, std::optional<uint32_t>> kNewVersion = {
    {250, 1}, {251, 3}, {252, 8}, {254, 5200}, {255, 4}};

// Takes the map by value, so kNewVersion itself stays unchanged. cleared() gives three nulls;
// cleared(kNewVersion) gives those and the five new values.
std::map<uint32_t, std::optional<uint32_t>> cleared(
    std::map<uint32_t, std::optional<uint32_t>> also = {}) {
    also[256] = std::nullopt;
    also[257] = std::nullopt;
    also[258] = std::nullopt;
    return also;
}

// The last three cases differ in 257 and 258 while 256 holds 5200 and build 5153 still runs.
// Without 258, or with 258 at 5100, the failure is reported and 258 becomes 5200. With 258 at 5200
// already, nothing is reported and 256 to 258 are cleared.
INSTANTIATE_TEST_SUITE_P(
    Configurations, VersionRecord,
    ::testing::Values(
        VersionCase{
            "NothingPendingAndTheSameBuild", {{251, 3}, {252, 8}, {254, 5153}}, 5153, "", "", {}},
        VersionCase{"ANewBuildInstalledByHand",
                    {{251, 3}, {252, 8}, {254, 5153}},
                    5200,
                    "",
                    "",
                    kNewVersion},
        VersionCase{"TheSentBuildRunsNow",
                    {{251, 3}, {252, 8}, {254, 5153}, {256, 5200}, {257, 1000}},
                    5200,
                    "Autoupgrade from 3.8 build 5153 to 3.8 build 5200 succeeded",
                    "",
                    cleared(kNewVersion)},
        VersionCase{"AnotherBuildRunsAfterTheUpgrade",
                    {{251, 3}, {252, 8}, {254, 5153}, {256, 5200}, {257, 1000}},
                    5153,
                    "Error autoupgrading from 3.8 build 5153 to 3.8 build 5153",
                    "greater than 5200.",
                    {{258, 5200}}},
        VersionCase{"AnOlderReportedFailureIsReportedForTheNewBuild",
                    {{251, 3}, {252, 8}, {254, 5153}, {256, 5200}, {258, 5100}},
                    5153,
                    "Error autoupgrading from 3.8 build 5153 to 3.8 build 5153",
                    "greater than 5200.",
                    {{258, 5200}}},
        VersionCase{"AReportedFailureIsForgottenWithNothingNewer",
                    {{251, 3}, {252, 8}, {254, 5153}, {256, 5200}, {258, 5200}},
                    5153,
                    "",
                    "",
                    cleared()}),
    [](const auto& info) { return std::string(info.param.label); });

// Stored build 5153 against a reported 5200 makes the step write an update, and the parameter is
// the status its reply carries.
class VersionUpdate : public VersionState, public ::testing::WithParamInterface<int32_t> {
    void SetUp() override { prepare({{251, 3}, {252, 8}, {254, 5153}}); }
};

TEST_P(VersionUpdate, GoesOnOnceStoredAndEndsTheDialogueWhenRefused) {
    const int32_t status = GetParam();
    ASSERT_EQ(run(5200), 0);
    parent.collect();
    // Zero means that no update was found. The reply has to carry the update's own serial, since
    // that is what ties it to the waiting state.
    int32_t serial = 0;
    for (const auto& e : parent.events)
        if (e->type == queues::TQL_UPDATE) serial = e->inresponse;
    ASSERT_NE(serial, 0);
    queues::event_of<queues::RETURN_TQL_UPDATE> reply(4, serial);
    reply.payload.status = status;
    // The 9 differs from the 1 set by prepare(), so the check below shows that the reply's version
    // was taken over.
    reply.payload.new_version = {1, 9};
    state->onParentEvent(reply);
    if (status == 0) {
        EXPECT_STREQ(state->stateName(), "agentConfigure6prepre");
        EXPECT_EQ(state->agentStatus->version.second, 9);
    } else {
        // The text ends with the status of the reply, 3 in the refused case.
        EXPECT_EQ(parent.count("Error updating AgentStatus 60.5 in database: 3"), 1);
        EXPECT_TRUE(state->isDone());
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, VersionUpdate, ::testing::Values(0, 3), [](const auto& info) {
    return std::string(info.param == 0 ? "Stored" : "Refused");
});

}  // namespace
}  // namespace socketio
