// Notifications handed to their channels: the messages built for the
// mailer and the pager, and the jobs that deliver them through the real
// kelvun-alert-worker (to a real SMTP sink, through the scripted modem) or
// the shell.
#include "server/alert/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/logging.h"
#include "tests/server/alert/compose_fixture.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/fake_modem.h"
#include "tests/support/scratch.h"

namespace {

using namespace alerttest;
using alert::Dispatched;

const std::string kSource = KELVUN_SOURCE_DIR;
const tql::id_t kCustomConfig{1, 70};

struct Outcome : alert::JobOutcome, logging::ParentLog {
    void complete(alert::alertjob_t&, bool success) override { completions.push_back(success); }
    void report(const alert::alertjob_t& job, const std::string& text, int32_t level) override {
        EXPECT_EQ(job.path, kPath);
        reports.push_back(std::to_string(level) + " " + text);
    }
    void forward(const queues::event&) override {}
    void logToParent(const std::string& text, int32_t) override { logs.push_back(text); }
    std::vector<bool> completions;
    std::vector<std::string> reports, logs;
};

class AlertDispatch : public ::testing::Test {
  protected:
    AlertDispatch() {
        logging::setParentLog(&out);
        w.recipient = recipientTree({{kCustomers, "Customers"}});
        config.mail_from = "alert.example.org";
        config.reply_mail_to = "kelvun@example.org";
        config.modem_init = "ATZ";
        config.modem_sim_pin = "1234";
        config.modem_baud_rate = 9600;
        config.modem_pager_timeout = 5;
        d.selector = &selector;
        d.outcome = &out;
        d.link = &w.link;
        d.composer = &w.composer;
        d.config = &config;
        d.alertGen = [this](std::string& subject, std::string& text, std::string& html,
                            queues::string_map&, const alert::NotificationEntry&, uint32_t method,
                            bool) {
            ++generated;
            subject = "Subject";
            text = "Text";
            if (method == 0) html = "<p>Text</p>";
            return generate;
        };
        path = object(classid::AlertPath, kPath);
    }
    ~AlertDispatch() override { logging::setParentLog(nullptr); }

    // A generic message (kind 4): no target tree needed.
    alert::NotificationEntry entry(uint32_t method, const std::string& destination) {
        alert::NotificationEntry e;
        e.kind = 4;
        e.method = method;
        e.path = kPath;
        e.node = kNode;
        e.object = kNode;
        e.destination = destination;
        return e;
    }

    alert::DispatchResult dispatch(const alert::NotificationEntry& e) {
        return alert::dispatchNotification(d, e, *path, "Sending message to Anna");
    }

    void drive(std::unique_ptr<alert::AlertJobHandler> job) {
        ASSERT_NE(job, nullptr);
        for (;;) {
            auto [ready, handler] = selector.wait();
            handler->handle(ready);
            if (handler->update()) break;
        }
        job.reset();
    }

    ComposeWorld w;
    control::Server_Configuration_Fields config;
    alert::Selector selector;
    Outcome out;
    alert::Dispatcher d;
    Tree path;
    bool generate = true;
    int generated = 0;
};

TEST_F(AlertDispatch, PagesCountTheirSequenceAndJoinSubjectAndText) {
    config.modem_port = "/dev/ttyUSB0";
    config.modem_options = {"sms_ascii"};
    const alert::Pager_Page_Data first = alert::pageMessage(d, entry(2, "555"), "", "");
    const alert::Pager_Page_Data second = alert::pageMessage(d, entry(3, "+49171"), "S", "T");
    EXPECT_EQ(first.seq, 0);
    EXPECT_EQ(second.seq, 1);
    EXPECT_EQ(first.type, 2);
    EXPECT_EQ(first.body, ": ");
    EXPECT_EQ(second.body, "S: T");
    EXPECT_EQ(second.dest, "+49171");
    EXPECT_EQ(second.modem_port, "/dev/ttyUSB0");
    EXPECT_EQ(second.modem_init, "ATZ");
    EXPECT_EQ(second.modem_sim_pin, "1234");
    EXPECT_EQ(second.modem_options, (queues::string_set{"sms_ascii"}));
    EXPECT_EQ(second.modem_baud_rate, 9600);
    EXPECT_EQ(second.modem_pager_timeout, 5);
}

TEST_F(AlertDispatch, ANumericPageReachesTheModem) {
    testsupport::FakeModem modem(
        {{"ATZ\r", "\r\nOK\r\n"}, {"atd 555\r", "\r\nNO CARRIER\r\n"}, {"ath\r", "\r\nOK\r\n"}});
    config.modem_port = modem.path();
    alert::DispatchResult r = dispatch(entry(2, "555"));
    ASSERT_EQ(r.outcome, Dispatched::handedOver);
    drive(std::move(r.job));
    EXPECT_EQ(modem.received(), "ATZ\ratd 555\rath\r");
    EXPECT_EQ(generated, 0);  // a numeric pager gets no text
    EXPECT_EQ(out.reports, std::vector<std::string>{"1 Sending message to Anna"});
    EXPECT_EQ(out.completions, std::vector<bool>{true});
}

TEST_F(AlertDispatch, ADirectSmsSendsSubjectAndText) {
    testsupport::FakeModem modem({{"ATZ\r", "\r\nOK\r\n"},
                                  {"at+cpin?\r", "\r\n+CPIN: READY\r\n"},
                                  {"at+cmgf=1\r", "\r\nOK\r\n"},
                                  {"at+cmgs=\"555\"\r", "\r\n> "},
                                  {"\x1a", "\r\nOK\r\n"},
                                  {"at+cmgl=\"ALL\"\r", "\r\nOK\r\n"}});
    config.modem_port = modem.path();
    config.modem_options = {"sms_ascii"};
    alert::DispatchResult r = dispatch(entry(3, "555"));
    ASSERT_EQ(r.outcome, Dispatched::handedOver);
    drive(std::move(r.job));
    EXPECT_NE(modem.received().find("Subject: Text\x1a"), std::string::npos);
    EXPECT_EQ(out.completions, std::vector<bool>{true});
}

TEST_F(AlertDispatch, AMailCarriesTheScriptVariablesAsHeaders) {
    const std::string dir = testsupport::scratchDirectory("dispatch-sink");
    netchecktest::ServiceProcess sink(
        {"/usr/bin/python3", kSource + "/tests/render/email/mail_sink.py", dir});
    const uint16_t port = netchecktest::trailingPort(sink.waitForLine("listening on port"));
    ASSERT_NE(port, 0);
    config.mail_server = "127.0.0.1:" + std::to_string(port);
    alert::DispatchResult r = dispatch(entry(4, "anna@example.org"));
    ASSERT_EQ(r.outcome, Dispatched::handedOver);
    drive(std::move(r.job));
    EXPECT_EQ(out.completions, std::vector<bool>{true});
    std::ifstream in(dir + "/1.eml", std::ios::binary);
    std::stringstream eml;
    eml << in.rdbuf();
    EXPECT_NE(eml.str().find("\r\nSubject: Subject\r\n"), std::string::npos) << eml.str();
    EXPECT_NE(eml.str().find("\r\nX-Kv-User-Name: anna\r\n"), std::string::npos) << eml.str();
    EXPECT_NE(eml.str().find("\r\nX-Kv-Type: other\r\n"), std::string::npos) << eml.str();
    EXPECT_NE(eml.str().find("\r\nTo: anna@example.org\r\n"), std::string::npos);
}

TEST_F(AlertDispatch, DroppedAndNotStarted) {
    generate = false;
    EXPECT_EQ(dispatch(entry(0, "a@example.org")).outcome, Dispatched::dropped);
    EXPECT_EQ(dispatch(entry(3, "555")).outcome, Dispatched::dropped);
    EXPECT_EQ(dispatch(entry(9, "x")).outcome, Dispatched::notStarted);
    // A custom path without its configuration.
    EXPECT_EQ(dispatch(entry(5, "x")).outcome, Dispatched::notStarted);
    // Without a message generator the mail and SMS methods keep their jobs.
    d.alertGen = nullptr;
    EXPECT_EQ(dispatch(entry(4, "a@example.org")).outcome, Dispatched::notStarted);
    EXPECT_EQ(dispatch(entry(3, "555")).outcome, Dispatched::notStarted);
    EXPECT_EQ(out.logs, std::vector<std::string>{"Unknown alert method: 9"});
    // Neither is described in the incident log.
    EXPECT_TRUE(out.reports.empty());
    EXPECT_TRUE(out.completions.empty());
}

TEST_F(AlertDispatch, ACustomScriptRunsTheTemplateWithTheVariables) {
    tql::select_result_t& c = w.db.objects[kCustomConfig];
    c = *object(classid::CustomAlertPathConfig, kCustomConfig);
    text(c, cp::longLabel, "Ticket");
    text(c, 1250, "printf '%s for %s\\n' \"$KV_TYPE\" \"$KV_USER_NAME\"");
    tql::object_ref_t ref;
    ref.id = kCustomConfig;
    set(*path, tql::property_object_t::create(532, ref));
    alert::DispatchResult r = dispatch(entry(5, ""));
    ASSERT_EQ(r.outcome, Dispatched::handedOver);
    drive(std::move(r.job));
    EXPECT_EQ(out.completions, std::vector<bool>{true});
    EXPECT_EQ(out.logs,
              (std::vector<std::string>{"Sending message to Anna", "Ticket: other for anna"}));
}

}  // namespace
