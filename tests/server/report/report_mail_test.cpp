// The report e-mail of a stored instance, read from the real kelvun-dbms
// and kelvun-tsdb and delivered over SMTP to an aiosmtpd sink on loopback;
// Python's email package parses the stored message back: the MIME tree in
// its order, one part per picture however often the page shows it, a
// chart part per graph (a broken series drawn as an error image), the
// Content-IDs the HTML refers to, the decoded plain text. A refused
// recipient and a hostile address fail the mail with their incidents, and
// a send-to job whose destination is not a list is reported and deleted.
#include "server/report/report_mail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/class_names.h"
#include "common/text.h"
#include "common/units.h"
#include "server/report/report_process.h"
#include "server/report/result_writers.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/netcheck/services.h"
#include "tests/server/report/log_capture.h"
#include "tests/support/scratch.h"

namespace {

using dbmstest::FakeDaemon;
using dbmstest::kDbms;

const std::string kSource = KELVUN_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";
const tql::id_t kRoot{0, 1};
constexpr uint32_t kName = 51;
constexpr int64_t kDay = 1767225600;  // 2026-01-01 00:00 UTC

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A mail server script from the source tree, on a free loopback port, with
// the mail it keeps in its own scratch directory.
class Sink {
  public:
    explicit Sink(const std::string& script = "/tests/render/email/mail_sink.py",
                  const std::string& scratch = "report-mail-sink")
        : dir(testsupport::scratchDirectory(scratch)),
          process({kPython, kSource + script, dir}),
          port(netchecktest::trailingPort(process.waitForLine("listening on port"))) {}
    std::string dir;
    netchecktest::ServiceProcess process;
    uint16_t port;
};

class ReportMailDbms : public ::testing::Test {
  protected:
    void SetUp() override {
        dbmstest::createEmptyDatabase(d.dbPath());
        d.tsdbProgram = "kelvun-tsdb";
        tsdb::createEmptyStore(d.config.dbms_tsdb_file_path, {1024, 2, 16}, 0x5eed);
        d.config.tsdb_buffer_entries = 64;
        d.config.tsdb_buffer_write_min = 16;
        d.config.tsdb_buffer_age_max = 600;
        d.config.tsdb_buffer_flush_batch = 8;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            return d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, u);
        };
        link.deleteObject = [this](const dbms::Tql_Delete_Data& x) {
            return d.request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(++serial, x);
        };
        source.link = &link;
        source.getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial, r);
        };
        resources = testsupport::scratchDirectory("report-resources");
        const std::string png("\x89PNG\r\n\x1a\n-picture", 17);
        for (const char* f : {"ok_lamp_small.png", "warning_lamp_small.png", "error_lamp_small.png",
                              "report_logo.png"})
            std::ofstream(resources + "/" + f, std::ios::binary) << png;
        std::ofstream(resources + "/spacer.gif", std::ios::binary) << "GIF89a-spacer";
        std::ofstream(resources + "/kelvun.css") << ".report { color: black; }\n";
        config.resource_directory = resources;
        config.mail_from = "kelvun@example.org";
        config.reply_mail_to = "reports@example.org";
        // The settings' defaults.
        config.alert_attempts = 5;
        config.alert_retry_delay = 30;
        generation = std::make_unique<reporter::Generation>(link, config);
        generation->append = [this](const dbms::TSDB_Append_Data_Record_Data& r) {
            const auto& i = static_cast<const tsdb::data_interval_incident_t&>(*r.data);
            incidents.push_back(std::to_string(i.sev) + " " + i.msg);
        };
        try {
            buildInstance();
        } catch (const error::Exception& e) {
            FAIL() << e.text();
        }
    }
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        return tqlutil::create(parent, class_, v, 0, link).new_id;
    }
    void put(const tql::id_t& id, uint32_t index, int32_t type, tsdb::interval_vector data) {
        queues::event_of<queues::TSDB_PUT_DATA> p(kDbms, ++serial);
        p.payload.id = id;
        p.payload.index_property = index;
        p.payload.data_type = type;
        p.payload.data = std::move(data);
        d.send(p);
        const auto r = d.reply<queues::RETURN_TSDB_PUT_DATA>(serial);
        ASSERT_EQ(r.status, 0);
    }
    tsdb::interval_vector samples(int n, int64_t step = 60) {
        tsdb::interval_vector v;
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = kDay + step * i;
            c->end = c->start + 60;
            c->min = 1;
            c->avg = 2 + i % 3;
            c->max = 5;
            c->ngood = 1;
            v.emplace_back(std::move(c));
        }
        return v;
    }
    void buildInstance() {
        tql::property_vector dv;
        tql::appendStringProperty(dv, kName, "Reports");
        const tql::id_t domain = create(kRoot, classid::Domain, dv);
        tql::property_vector r;
        tql::appendStringProperty(r, kName, "weekly");
        tql::addEnumProperty(r, 500, 1, 0x1001E);
        tql::addEnumProperty(r, 320, 0, 0x10011);
        report = create(domain, classid::Report, r);
        tql::property_vector v;
        tql::appendStringProperty(v, kName, "Weekly servers");
        tql::addDateProperty(v, 320, kDay);
        tql::addObjectProperty(v, 304, tql::object_ref_t{report, {}});
        tql::addDateProperty(v, 305, kDay);
        tql::addDateProperty(v, 306, 86400);
        tql::addDateProperty(v, 328, kDay + 86400);
        v.emplace_back(tql::property_uint_t::create(2200, 7));
        instance = create(report, classid::ReportInstance, v);

        using namespace reporter;
        const tql::id_t node = createResultFolder(link, instance, NRT_Node, "web1", {});
        createResultRow(link, node, "Availability", "99.000 %", {});
        const tql::id_t log = createResultLog(link, node, "Incidents");
        tsdb::interval_vector incidentsData;
        for (int i = 0; i < 4; ++i) {
            auto x = std::make_unique<tsdb::data_interval_incident_t>();
            x->sev = i == 0 ? 1 : 2;
            x->msg = "slow " + std::to_string(i);
            x->itime = kDay + 600 * i;
            incidentsData.emplace_back(std::move(x));
        }
        put(log, 2601, 4, std::move(incidentsData));
        GraphSettings g;
        g.name = "Statistics";
        const std::string unit = units::Unit("ms").toBlob();
        g.unit = tql::blob_t(unit.begin(), unit.end());
        g.dataType = 5;
        g.alertIfAbove = 4;
        const tql::id_t first = createResultGraph(link, node, g, tql::select_result_t{});
        put(first, 2600, 5, samples(30));
        const tql::id_t second = createResultGraph(link, node, g, tql::select_result_t{});
        // An enum series where a measured one belongs: drawn as an error.
        tsdb::interval_vector wrong;
        auto e = std::make_unique<tsdb::data_interval_enum_t>();
        e->start = kDay;
        e->end = kDay + 60;
        e->mask = 1;
        wrong.emplace_back(std::move(e));
        put(second, 2600, 3, std::move(wrong));
    }
    // The send-to jobs as the subscription brings them.
    dbms::Return_Tql_Select_Data sendToJobs() {
        dbms::Tql_Select_Data select = reporter::sendToSubscriptionSelect();
        select.flags = 0;
        return link.select(select);
    }
    std::vector<std::string> destinationOf(const tql::id_t& job) {
        auto o = tqlutil::getObject(job, classid::ReportSendTo, link);
        if (!o) return {"(gone)"};
        const tql::property_t* d = o->findProperty(1201);
        if (d == nullptr || d->type() != tql::property_string_list_t::code_) return {"(none)"};
        return static_cast<const tql::property_string_list_t*>(d)->value;
    }
    std::unique_ptr<reporter::ReportMail> mailer(uint16_t port) {
        config.mail_server = "127.0.0.1:" + std::to_string(port);
        auto m = std::make_unique<reporter::ReportMail>(link, source, config, *generation);
        return m;
    }

    FakeDaemon d;
    int32_t serial = 100;
    tqlutil::dbms_link link;
    reporter::ResultSource source;
    control::Server_Configuration_Fields config;
    std::unique_ptr<reporter::Generation> generation;
    std::vector<std::string> incidents;
    reporttest::LogCapture log;
    std::string resources;
    tql::id_t report, instance;
};

TEST_F(ReportMailDbms, TheMessageParsesBackIntoItsParts) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    mailer(sink.port)->mail_report({"ops@example.org", "refused@example.org"}, instance, report);
    EXPECT_EQ(incidents, (std::vector<std::string>{
                             "1 Sending report number 7 to ops@example.org, refused@example.org...",
                             "4 Report number 7 not sent to refused@example.org, the mail "
                             "server said: 550 no such user",
                             "1 Report number 7 sent to ops@example.org"}));
    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"), "kelvun@example.org\nops@example.org\n");
    EXPECT_EQ(run(kPython + " " + kSource + "/tests/render/email/mail_standard.py " + sink.dir +
                  "/1.eml"),
              "standard\n");
    const std::vector<std::string> parsed =
        linesOf(run(kPython + " " + kSource + "/tests/server/report/report_mail_parts.py " +
                    sink.dir + "/1.eml"));
    const std::vector<std::string> head(parsed.begin(),
                                        std::find(parsed.begin(), parsed.end(), "text:"));
    EXPECT_EQ(head, (std::vector<std::string>{
                        "subject 'Kelvun report - Weekly servers'",
                        "from <reports@example.org>",
                        "multipart multipart/related multipart/alternative",
                        "multipart multipart/alternative None",
                        "part text/plain utf-8 quoted-printable None None ",
                        "part text/html utf-8 quoted-printable None None ",
                        "html-cid report_logo",
                        "html-cid ok_lamp",
                        "html-cid warn_lamp",
                        "html-cid warn_lamp",
                        "html-cid warn_lamp",
                        "html-cid chart0",
                        "html-cid chart1",
                        "part image/png utf-8 base64 <report_logo> report_logo.png  png",
                        "part image/png utf-8 base64 <ok_lamp> ok_lamp.png  png",
                        "part image/png utf-8 base64 <warn_lamp> warning_lamp.png  png",
                        "part image/png utf-8 base64 <chart0> None  png",
                        "part image/png utf-8 base64 <chart1> None  png one-line",
                    }))
        << ::testing::PrintToString(parsed);
    // The plain text shows incident times in the report's zone, here the
    // server's own (the schema gives reports no zone of their own).
    const std::string eml = readFile(sink.dir + "/1.eml");
    std::string text;
    for (auto at = std::find(parsed.begin(), parsed.end(), "text:"); at != parsed.end(); ++at)
        text += *at + "\n";
    auto local = [](int64_t t) {
        std::tm tm{};
        localtime_tz(TimeZone(TimeZone::OWN_ZONE), tm, t);
        char out[96];
        std::snprintf(out, sizeof out, "%02i/%02i/%04i %02i:%02i:%02i", tm.tm_mday, tm.tm_mon + 1,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::string(out);
    };
    EXPECT_NE(text.find("   OK: " + local(kDay) + ": slow 0"), std::string::npos) << text;
    EXPECT_NE(text.find(" Warn: " + local(kDay + 600) + ": slow 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Graph: Statistics"), std::string::npos) << text;
}

TEST_F(ReportMailDbms, FailedDeliveriesAreIncidentsAndHostileAddressesNeverReachTheWire) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    auto m = mailer(sink.port);
    m->mail_report({"refused@example.org"}, instance, report);
    m->mail_report({"a@b\r\nBcc: c@d"}, instance, report);
    EXPECT_EQ(incidents, (std::vector<std::string>{
                             "1 Sending report number 7 to refused@example.org...",
                             "4 Report number 7 not sent to refused@example.org, the mail "
                             "server said: 550 no such user",
                             "4 Report number 7 has not been send to refused@example.org!",
                             "1 Sending report number 7 to a@b\r\nBcc: c@d...",
                             "4 Report number 7 not sent to the unsafe address "
                             "\"a@b\\r\\nBcc: c@d\"",
                             "4 Report number 7 has not been send to a@b\r\nBcc: c@d!"}));
    EXPECT_FALSE(std::ifstream(sink.dir + "/1.eml").good());
    // The refused mail failed its dialogue; the unsafe one had none.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Added email for reporting: refused@example.org",
                             "Delivery not accepted for destination <refused@example.org>, \"" +
                                 config.mail_server + "\" said: 550 no such user",
                             "Mail server \"" + config.mail_server +
                                 "\" accepted none of the destinations, aborting",
                             "Unable to send report e-mail - please check mail server setup",
                             "Added email for reporting: a@b\r\nBcc: c@d",
                             "Leaving out unsafe address \"a@b\\r\\nBcc: c@d\"",
                             "No safe address is left to send to, aborting"}));
}

// A report to sixty addresses of 28 characters, as a send-to job carries
// them, made one To: line of 1,802 bytes that a real server refused ("500
// Line too long"), and the job was gone. Now one mail reaches every
// address with every header line within what servers accept; with one
// address refused by the server and one unsafe among them, it still
// reaches all the others, the unsafe address named in the log and an
// incident of its own, the refused one in the log and an incident with
// the server's reply; "sent to" names only the addresses the server took.
TEST_F(ReportMailDbms, AReportToALongListReachesEveryAddress) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    const std::string unsafe = "Bob <bob@example.org>";
    struct Case {
        const char* label;
        int refused;  // the index of the address the server refuses, or -1
        int unsafe;   // the index of the unsafe address, or -1
    };
    int mail = 0;
    for (const Case& c :
         std::vector<Case>{{"sixty", -1, -1}, {"one refused and one unsafe among them", 7, 30}}) {
        incidents.clear();
        log.lines.clear();
        std::vector<std::string> to;
        std::string accepted = "kelvun@example.org\n", header, all, sent;
        for (int i = 0; i < 60; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            to.push_back(i == c.unsafe ? unsafe
                                       : (i == c.refused ? "refused-reader-" : "report-reader-") +
                                             n + "@example.org");
            all += (all.empty() ? "" : ", ") + to.back();
            if (i == c.unsafe) continue;
            header += "to " + to.back() + "\n";
            if (i == c.refused) continue;
            sent += (sent.empty() ? "" : ", ") + to.back();
            accepted += to.back() + "\n";
        }
        ASSERT_EQ(to[0].size(), 28u);
        mailer(sink.port)->mail_report(to, instance, report);

        std::vector<std::string> expected{"1 Sending report number 7 to " + all + "..."};
        if (c.unsafe >= 0)
            expected.push_back("4 Report number 7 not sent to the unsafe address \"" + unsafe +
                               "\"");
        if (c.refused >= 0)
            expected.push_back(
                "4 Report number 7 not sent to refused-reader-07@example.org, the mail server "
                "said: 550 no such user");
        expected.push_back("1 Report number 7 sent to " + sent);
        EXPECT_EQ(incidents, expected) << c.label;
        EXPECT_EQ(log.has("Leaving out unsafe address \"" + unsafe + "\""), c.unsafe >= 0)
            << c.label;
        EXPECT_EQ(
            log.has("Delivery not accepted for destination <refused-reader-07@example.org>, \"" +
                    config.mail_server + "\" said: 550 no such user"),
            c.refused >= 0)
            << c.label;
        EXPECT_FALSE(log.has("Unable to send report e-mail - please check mail server setup"))
            << c.label;
        const std::string base = sink.dir + "/" + std::to_string(++mail);
        EXPECT_EQ(readFile(base + ".rcpt"), accepted) << c.label;
        const std::string parsed = run(kPython + " " + kSource +
                                       "/tests/render/email/mail_recipients.py " + base + ".eml");
        EXPECT_EQ(parsed.substr(0, parsed.find("longest ")), header) << c.label << parsed;
        const auto longest = parsed.find("longest ");
        ASSERT_NE(longest, std::string::npos) << c.label << parsed;
        EXPECT_LE(std::stoi(parsed.substr(longest + 8)), 998) << c.label << parsed;
        EXPECT_EQ(parsed.find("defect"), std::string::npos) << c.label << parsed;
        // The report itself came whole.
        EXPECT_NE(readFile(base + ".eml").find("Content-ID: <chart1>"), std::string::npos)
            << c.label;
    }
    // One mail for each job, nothing more.
    EXPECT_FALSE(std::ifstream(sink.dir + "/3.eml").good());
}

// An address of 1,000 characters fits a protocol text but no mail line,
// and one with 8-bit bytes went out raw after a plain HELO, to be read as
// another: both are left out and named as unsafe ones, and the mail
// reaches the third recipient with every line within what servers accept.
// A sender without a domain ("root", the default) goes out qualified with
// the host's name, and the mail has its Date: and Message-ID:.
TEST_F(ReportMailDbms, OverlongAndEightBitAddressesAreLeftOutAndTheRestSent) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    config.reply_mail_to = "root";
    const std::string overlong = std::string(988, 'l') + "@example.org";
    const std::string eightBit = "j\xc3\xb6rg@example.org";
    ASSERT_EQ(overlong.size(), 1000u);
    mailer(sink.port)->mail_report({overlong, eightBit, "ops@example.org"}, instance, report);
    EXPECT_EQ(
        incidents,
        (std::vector<std::string>{
            "1 Sending report number 7 to " + overlong + ", " + eightBit + ", ops@example.org...",
            "4 Report number 7 not sent to the unsafe address " + quoteEscaped(overlong),
            "4 Report number 7 not sent to the unsafe address " + quoteEscaped(eightBit),
            "1 Report number 7 sent to ops@example.org"}));
    EXPECT_TRUE(log.has("Leaving out unsafe address \"j\\303\\266rg@example.org\""));
    EXPECT_EQ(readFile(sink.dir + "/1.rcpt"), "kelvun@example.org\nops@example.org\n");
    const std::string parsed = run(kPython + " " + kSource +
                                   "/tests/render/email/mail_recipients.py " + sink.dir + "/1.eml");
    EXPECT_EQ(parsed.substr(0, parsed.find("longest ")), "to ops@example.org\n") << parsed;
    const auto longest = parsed.find("longest ");
    ASSERT_NE(longest, std::string::npos) << parsed;
    EXPECT_LE(std::stoi(parsed.substr(longest + 8)), 998) << parsed;
    EXPECT_EQ(run(kPython + " " + kSource + "/tests/render/email/mail_standard.py " + sink.dir +
                  "/1.eml"),
              "standard\n");
    EXPECT_NE(readFile(sink.dir + "/1.eml").find("From: <root@" + email::hostFullName() + ">"),
              std::string::npos);
}

TEST_F(ReportMailDbms, SendToJobsAreServedOnceWhateverTheirDestination) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process.output();
    auto m = mailer(sink.port);
    tql::property_vector good;
    good.emplace_back(tql::property_string_list_t::create(1201, {"ops@example.org"}));
    const tql::id_t job = create(instance, classid::ReportSendTo, good);
    // A plain string where the list belongs, as older data may hold.
    tql::select_result_t tree;
    tree.class_ = classid::Domain;
    tree.id = kRoot;
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = classid::Report;
    r->id = report;
    auto i = std::make_unique<tql::select_result_t>();
    i->class_ = classid::ReportInstance;
    i->id = instance;
    i->properties[2200] = tql::property_uint_t::create(2200, 7);
    auto s = std::make_unique<tql::select_result_t>();
    s->class_ = classid::ReportSendTo;
    s->id = {1, 999999};
    s->properties[1201] = tql::property_string_t::create(1201, "ops@example.org");
    i->children.emplace_back(std::move(s));
    auto served = tqlutil::getObject(job, classid::ReportSendTo, link);
    ASSERT_TRUE(served);
    i->children.emplace_back(std::make_unique<tql::select_result_t>(*served));
    r->children.emplace_back(std::move(i));
    tree.children.emplace_back(std::move(r));
    dbms::Return_Tql_Select_Data reply;
    reply.res.emplace_back(std::make_unique<tql::select_result_t>(tree));
    m->report_mail_dispatch(reply);

    EXPECT_EQ(incidents.front(), "4 Could not get email addresses while sending report number 7.");
    EXPECT_EQ(incidents.back(), "1 Report number 7 sent to ops@example.org");
    EXPECT_TRUE(std::ifstream(sink.dir + "/1.eml").good());
    EXPECT_FALSE(tqlutil::getObject(job, classid::ReportSendTo, link));
}

// A report mail refused for now was lost: the job was deleted after its
// one try. Now the job keeps the recipients not yet reached, the one
// refused for good left out, and is tried again on the alert mail's
// schedule: each recipient gets the mail exactly once, the job gone after.
TEST_F(ReportMailDbms, AJobRefusedForNowReachesEachRecipientOnce) {
    Sink taking;
    ASSERT_NE(taking.port, 0) << taking.process.output();
    const Sink scripted("/tests/server/report/later_sink.py", "report-mail-later");
    ASSERT_NE(scripted.port, 0) << scripted.process.output();
    int64_t clock = kDay + 7200;
    auto m = mailer(scripted.port);
    m->clock = [&] { return clock; };
    tql::property_vector v;
    v.emplace_back(tql::property_string_list_t::create(
        1201, {"ops@example.org", "later@example.org", "refused@example.org"}));
    const tql::id_t job = create(instance, classid::ReportSendTo, v);

    m->report_mail_dispatch(sendToJobs());
    EXPECT_EQ(readFile(scripted.dir + "/1.rcpt"), "kelvun@example.org\nops@example.org\n");
    EXPECT_EQ(destinationOf(job), (std::vector<std::string>{"later@example.org"}));
    EXPECT_EQ(m->retryDue(), clock + 30);
    // The update that cut the destination comes back before the job's time.
    m->report_mail_dispatch(sendToJobs());
    EXPECT_FALSE(std::ifstream(scripted.dir + "/2.rcpt").good());
    EXPECT_FALSE(std::ifstream(taking.dir + "/1.rcpt").good());

    config.mail_server = "127.0.0.1:" + std::to_string(taking.port);
    clock += 30;
    m->retry();
    EXPECT_EQ(readFile(taking.dir + "/1.rcpt"), "kelvun@example.org\nlater@example.org\n");
    EXPECT_FALSE(std::ifstream(taking.dir + "/2.rcpt").good());
    EXPECT_FALSE(std::ifstream(scripted.dir + "/2.rcpt").good());
    EXPECT_FALSE(tqlutil::getObject(job, classid::ReportSendTo, link));
    EXPECT_EQ(m->retryDue(), 0);
    EXPECT_EQ(incidents.back(), "1 Report number 7 sent to later@example.org");
}

// A mail server that is down keeps the job for the alert mail's tries, the
// delay doubled each time, and after the last the job ends with an
// incident, so that nothing is tried for ever.
TEST_F(ReportMailDbms, AJobForADownServerEndsAfterTheLastTry) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
    // Bound, never listening: every connection is refused.
    config.alert_attempts = 2;
    config.alert_retry_delay = 10;
    int64_t clock = kDay + 7200;
    auto m = mailer(ntohs(a.sin_port));
    m->clock = [&] { return clock; };
    tql::property_vector v;
    v.emplace_back(tql::property_string_list_t::create(1201, {"ops@example.org"}));
    const tql::id_t job = create(instance, classid::ReportSendTo, v);

    m->report_mail_dispatch(sendToJobs());
    EXPECT_EQ(m->retryDue(), clock + 10);
    clock += 10;
    m->retry();
    EXPECT_EQ(m->retryDue(), clock + 20);
    EXPECT_EQ(destinationOf(job), (std::vector<std::string>{"ops@example.org"}));
    clock += 20;
    m->retry();
    ::close(s);
    EXPECT_FALSE(tqlutil::getObject(job, classid::ReportSendTo, link));
    EXPECT_EQ(m->retryDue(), 0);
    EXPECT_EQ(incidents.back(), "4 Giving up after 2 retries to send report to ops@example.org");
    EXPECT_EQ(std::count(incidents.begin(), incidents.end(),
                         "1 Sending report number 7 to ops@example.org..."),
              3);
}

// A mail refused for good after its data (554) ends the job; one whose
// connection was lost before the reply to its data, or to a recipient, is
// kept for another try.
TEST_F(ReportMailDbms, AMailRefusedForGoodEndsItsJobAndALostConnectionKeepsIt) {
    const Sink scripted("/tests/server/report/later_sink.py", "report-mail-data");
    ASSERT_NE(scripted.port, 0) << scripted.process.output();
    int64_t clock = kDay + 7200;
    auto m = mailer(scripted.port);
    m->clock = [&] { return clock; };
    const auto job = [&](const std::string& to) {
        tql::property_vector v;
        v.emplace_back(tql::property_string_list_t::create(1201, {to}));
        return create(instance, classid::ReportSendTo, v);
    };

    const tql::id_t spam = job("spam@example.org");
    m->report_mail_dispatch(sendToJobs());
    EXPECT_FALSE(tqlutil::getObject(spam, classid::ReportSendTo, link));
    EXPECT_EQ(m->retryDue(), 0);

    const tql::id_t drop = job("drop@example.org");
    m->report_mail_dispatch(sendToJobs());
    EXPECT_EQ(destinationOf(drop), (std::vector<std::string>{"drop@example.org"}));
    EXPECT_EQ(m->retryDue(), clock + 30);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "SMTP server didn't accept data, \"" + config.mail_server +
                            "\" said: connection closed"),
              log.lines.end());
    EXPECT_FALSE(std::ifstream(scripted.dir + "/1.rcpt").good());

    const tql::id_t cut = job("cut@example.org");
    m->report_mail_dispatch(sendToJobs());
    EXPECT_EQ(destinationOf(cut), (std::vector<std::string>{"cut@example.org"}));
    EXPECT_FALSE(std::ifstream(scripted.dir + "/1.rcpt").good());
}

// A mail server that answers the end of the data after the dialogue's
// bound has passed (it checks the mail first) gets the report once: the
// job counts it sent and tries nothing again.
TEST_F(ReportMailDbms, AMailAnsweredAfterTheDialoguesBoundIsSentOnce) {
    const Sink slow("/tests/render/email/slow_data_smtp.py", "report-mail-slow");
    ASSERT_NE(slow.port, 0) << slow.process.output();
    int64_t clock = kDay + 7200;
    auto m = mailer(slow.port);
    m->clock = [&] { return clock; };
    m->smtpTimeout = utime(1, 0);
    m->smtpDialogueTimeout = utime(2, 0);
    m->smtpDataReplyTimeout = utime(60, 0);
    tql::property_vector v;
    v.emplace_back(
        tql::property_string_list_t::create(1201, {"ops@example.org", "boss@example.org"}));
    const tql::id_t job = create(instance, classid::ReportSendTo, v);

    m->report_mail_dispatch(sendToJobs());
    EXPECT_EQ(readFile(slow.dir + "/1.rcpt"),
              "kelvun@example.org\nops@example.org\nboss@example.org\n");
    EXPECT_FALSE(tqlutil::getObject(job, classid::ReportSendTo, link));
    EXPECT_EQ(m->retryDue(), 0);
    EXPECT_EQ(incidents.back(), "1 Report number 7 sent to ops@example.org, boss@example.org");
    EXPECT_FALSE(std::ifstream(slow.dir + "/2.rcpt").good());
}

}  // namespace
