// Applying a description: the writes and the service dialogue around them,
// over a fake service control.
#include <gtest/gtest.h>

#include "tests/win32config/scripted_ui.h"
#include "win32config/config_description.h"

namespace kvconfig {
namespace {

using testing::Hive;
using testing::ScriptedUi;

// Drives ConfigDescription::apply() over a scratch registry, a scripted user and a service control
// that keeps its state in plain flags. A test loads a description with one entry, changes that
// entry on its panel, sets flags and answers, and then calls apply(), which runs the whole
// dialogue in one call, so both must be set beforehand. Afterwards it checks the registry text,
// the recorded questions and boxes, and the calls the service received. The fake records a call
// before it answers, so refused and failed calls are seen as well.
struct FakeService : ServiceControl {
    bool manager = true;
    bool known = true;
    bool running = true;
    bool statusFails = false;
    bool stopAccepted = true;
    // Status queries after the stop before the service reads as stopped;
    // -1: never.
    int stopAfter = 1;
    bool startWorks = true;
    std::vector<std::string> calls;

    bool openManager() override {
        calls.push_back("manager");
        return manager;
    }
    bool openService(const std::string& name) override {
        calls.push_back("open " + name);
        return known;
    }
    // Plays the wait for a stop: after an accepted stop() a query takes one off countdown, and the
    // query that brings it to 0 marks the service as stopped. With stopAfter = 3 the count goes 2,
    // 1, 0 and the third query answers true. nullopt stands for a status that could not be had,
    // which is neither running nor stopped.
    std::optional<bool> queryStopped() override {
        calls.push_back("status");
        if (statusFails) return std::nullopt;
        // The order of the conditions matters: countdown is not touched before a stop was
        // accepted, nor when stopAfter is -1, where the service goes on reading as running.
        if (stopping && stopAfter >= 0 && --countdown <= 0) running = false;
        return !running;
    }
    bool stop() override {
        calls.push_back("stop");
        // A refused stop leaves stopping false, so later queries still report a running service.
        stopping = stopAccepted;
        countdown = stopAfter;
        return stopAccepted;
    }
    bool start() override {
        calls.push_back("start");
        if (startWorks) running = true;
        return startWorks;
    }
    bool stopping = false;
    int countdown = 0;
};

constexpr const char* kKey = "SOFTWARE\\Kelvun\\KVAgent";

class Apply : public ::testing::Test {
  protected:
    // Writes the registry back to port 4000 and parses a fresh description over it, so a test may
    // call this again to start over. An empty service name leaves an empty line in its place,
    // which means that there is no service to handle.
    void load(const std::string& service = "kvagent") {
        hive.write("KVAgent", std::string("[") + kKey + "]\nPort = sz:4000\n");
        desc = std::make_unique<ConfigDescription>(
            ui, "R",
            hive.description("d.cfg", std::string(kKey) + "\nKelvun Agent\n" + service +
                                          "\n!G\n$Port\nPort\nh\nInteger\n"));
        desc->fillTree(tree);
    }
    void edit() {
        // The tree has the title as item 0, the group G as item 1 and the Port entry as item 2. A
        // failed assertion here leaves only edit(), not the test that called it.
        ASSERT_TRUE(desc->selectItem(ui, 2));
        // Only the control's text changes here; apply() has to fetch it from the panel that is
        // still shown.
        desc->shownEntry()->panel()->controls[0].text = "4100";
    }
    bool written() { return hive.read("KVAgent").find("Port = sz:4100") != std::string::npos; }
    // Lists the questions first and the boxes after them, whatever order they came in between the
    // two kinds. The "? " prefix keeps a question from passing for a box of the same title.
    std::vector<std::string> titles() const {
        std::vector<std::string> t;
        for (const auto& q : ui.questions) t.push_back("? " + q.title);
        for (const auto& b : ui.boxes) t.push_back(b.title);
        return t;
    }

    Hive hive;
    ScriptedUi ui;
    Tree tree;
    FakeService service;
    // Declared last, so it is destroyed before the hive and the user interface it was built with.
    std::unique_ptr<ConfigDescription> desc;
};

const std::string kManual =
    "You have changed the configuration of the Kelvun Agent. In order for these changes to be "
    "effectuated, you will have to restart the Kelvun Agent service manually.";

TEST_F(Apply, RunningAndYesStopsWritesAndStartsWithoutASecondQuestion) {
    load();
    edit();
    ui.answers = {true};
    service.stopAfter = 3;
    desc->apply(ui, service);
    EXPECT_TRUE(written());
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0].title, "Restart Kelvun Agent Service?");
    EXPECT_EQ(ui.questions[0].text,
              "The Kelvun Agent Service is currently started. In order for the changes to be "
              "effectuated, the service will have to be restarted. Do you wish to do this now?");
    EXPECT_TRUE(ui.boxes.empty());
    // The stop is announced through the same list as errors, so this line is expected in a run
    // where nothing fails.
    EXPECT_EQ(ui.errors, (std::vector<std::string>{"Stopping service"}));
    EXPECT_EQ(ui.waits, (std::vector<std::string>{"Please wait while stopping service....",
                                                  "Please wait while starting service...."}));
    EXPECT_EQ(ui.openWaits, 0);
    // The status is asked every 100th pass: three queries, 201 passes.
    EXPECT_EQ(ui.pumps, 201);
    EXPECT_EQ(service.calls.back(), "start");
}

// Declining the restart does not hold back the write: the new port is saved, and the user is told
// to see to the service.
TEST_F(Apply, RunningAndNoWritesAndCannotRestart) {
    load();
    edit();
    ui.answers = {false};
    desc->apply(ui, service);
    EXPECT_TRUE(written());
    EXPECT_EQ(titles(), (std::vector<std::string>{"? Restart Kelvun Agent Service?",
                                                  "Error restarting service"}));
    EXPECT_EQ(ui.boxes[0].text,
              "The service could not be automatically restarted. Please start the Kelvun Agent "
              "service manually.");
}

TEST_F(Apply, StoppedServiceIsStartedOnlyWhenTheUserAgrees) {
    for (bool yes : {true, false}) {
        ScriptedUi fresh;
        // Assigned in place rather than replaced, since desc is handed this very object. load()
        // then puts port 4000 back, so written() proves the write of this round and not of the one
        // before.
        ui = fresh;
        tree = Tree{};
        load();
        edit();
        service = FakeService{};
        service.running = false;
        ui.answers = {yes};
        desc->apply(ui, service);
        EXPECT_TRUE(written());
        ASSERT_EQ(ui.questions.size(), 1u);
        EXPECT_EQ(ui.questions[0].title, "Start Kelvun Agent service?");
        EXPECT_EQ(ui.questions[0].text,
                  "The Kelvun Agent service is stopped. Do you want to start it?");
        // One check for both answers: the last call is "start" after a yes, and something else
        // after a no.
        EXPECT_EQ(service.calls.back() == "start", yes);
    }
}

TEST_F(Apply, UnknownServiceWritesAndAsksForAManualRestart) {
    load();
    edit();
    service.known = false;
    desc->apply(ui, service);
    EXPECT_TRUE(written());
    EXPECT_EQ(ui.errors, (std::vector<std::string>{"Unable to find agent service"}));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, kManual);
    EXPECT_EQ(ui.boxes[0].title, "Service must be restarted manually");
}

TEST_F(Apply, NoManagerWritesAndAsksForAManualRestart) {
    load();
    edit();
    service.manager = false;
    desc->apply(ui, service);
    EXPECT_TRUE(written());
    EXPECT_TRUE(ui.errors.empty());
    // The list holds a single box and no question: without a manager there is no state to ask the
    // user about.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Service must be restarted manually"}));
}

TEST_F(Apply, StopThatTimesOutIsReportedAndNotRestarted) {
    load();
    edit();
    ui.answers = {true};
    service.stopAfter = -1;
    desc->apply(ui, service);
    EXPECT_TRUE(written());
    // The wait is bounded: with a query at every 100th pass, 6000 passes make 60 queries before it
    // gives up.
    EXPECT_EQ(ui.pumps, 6000);
    EXPECT_EQ(titles(), (std::vector<std::string>{"? Restart Kelvun Agent Service?",
                                                  "Stopping service failed",
                                                  "Error restarting service"}));
    EXPECT_EQ(ui.boxes[0].text,
              "Failed to stop service. You will have to restart the service manually, in order to "
              "effectuate the changes");
}

TEST_F(Apply, RefusedStopIsReported) {
    load();
    edit();
    ui.answers = {true};
    service.stopAccepted = false;
    desc->apply(ui, service);
    // A refused stop is reported at once, without a single pass of the wait loop.
    EXPECT_EQ(ui.pumps, 0);
    EXPECT_EQ(titles(), (std::vector<std::string>{"? Restart Kelvun Agent Service?",
                                                  "Stopping service failed",
                                                  "Error restarting service"}));
}

TEST_F(Apply, NothingChangedTouchesNeitherServiceNorRegistry) {
    load();
    const std::string before = hive.read("KVAgent");
    desc->apply(ui, service);
    // Not even the manager is opened when there is nothing to write.
    EXPECT_TRUE(service.calls.empty());
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(hive.read("KVAgent"), before);
}

TEST_F(Apply, WithoutServiceNameOnlyWrites) {
    load("");
    edit();
    desc->apply(ui, service);
    EXPECT_TRUE(written());
    EXPECT_TRUE(service.calls.empty());
    EXPECT_TRUE(ui.boxes.empty());
    // Once written, the new value counts as the current one, so a second apply() would find no
    // change.
    EXPECT_FALSE(desc->isChanged());
}

TEST_F(Apply, FailedStartIsReported) {
    load();
    edit();
    service.running = false;
    // start() then returns false and leaves running false, after the user has agreed to the start.
    service.startWorks = false;
    ui.answers = {true};
    desc->apply(ui, service);
    EXPECT_EQ(titles(), (std::vector<std::string>{"? Start Kelvun Agent service?",
                                                  "Error starting service"}));
    EXPECT_EQ(ui.boxes[0].text,
              "The service could not be started. Please start the Kelvun Agent service manually.");
}

}  // namespace
}  // namespace kvconfig
