// kelvun-tool's insert against a scripted server in the process: a large
// file goes in requests under the bound, in order; a request refused, or a
// connection lost, after others were stored names the last line stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "cgi/data_queries.h"
#include "common/errors.h"
#include "common/time_zone.h"
#include "kvtools/tool/data_commands.h"
#include "kvtools/tool/tool_frame.h"
#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "tests/kvtools/scripted_server.h"
#include "tests/support/scratch.h"
#include "tql/value_codec.h"

namespace {

constexpr int32_t kStart = 1048551903;

// The login domain 1.2 holding the continuous check 1.7 with one interval;
// every put is handed to onPut with its intervals.
struct Server {
    std::function<protocol::BerValue*(const protocol::PutDataReq&)> onPut;
    std::vector<std::size_t> putSizes;
    std::vector<std::size_t> encodedSizes;
    int32_t firstBegin = 0, lastBegin = 0;
    bool ordered = true;
    bool refuseReads = false;  // every GetData answered with "Access denied"

    protocol::BerValue* answer(const protocol::BerValue& request) {
        if (dynamic_cast<const protocol::SelectReq*>(&request) != nullptr) {
            auto* answer = new protocol::SelectResp;
            auto* top = new protocol::Object;
            top->className = "Domain";
            top->id = "1.2";
            auto* check = new protocol::Object;
            check->className = "Check";
            check->id = "1.7";
            protocol::Property sibling;
            tql::encode(sibling, "siblingName", 6, std::string("c"));
            check->properties.emplace_back(new protocol::Property(sibling));
            top->children.emplace_back(check);
            answer->objects.emplace_back(top);
            return answer;
        }
        if (dynamic_cast<const protocol::GetDataReq*>(&request) != nullptr) {
            if (refuseReads) {
                auto* error = new protocol::ErrorResp;
                error->code = 15;
                return error;
            }
            auto* answer = new protocol::GetDataResp;
            answer->dataType = 5;
            auto* interval = new protocol::DataInterval;
            dataquery::setContinuous(*interval, kStart - 60, kStart, 1, 1, 1, 1, 0);
            answer->intervals.emplace_back(interval);
            return answer;
        }
        const auto& put = dynamic_cast<const protocol::PutDataReq&>(request);
        putSizes.push_back(put.intervals.size());
        encodedSizes.push_back(protocol::encode(put, false).size());
        for (const auto& i : put.intervals) {
            const auto& c = dynamic_cast<const protocol::DataIntervalContinuous&>(*i->data);
            if (firstBegin == 0) firstBegin = c.start;
            if (lastBegin != 0 && c.start != lastBegin + 60) ordered = false;
            lastBegin = c.start;
        }
        return onPut(put);
    }
};

struct Result {
    int status;
    std::string out, err;
};

Result runWords(Server& server, std::vector<std::string> words) {
    const kvtool::Connector connector = scriptedtool::connector(
        [&](const protocol::BerValue& request) { return server.answer(request); });
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::ostringstream out, err;
    const int status =
        kvtool::runTool(static_cast<int>(argv.size()), argv.data(), out, err, connector);
    return {status, out.str(), err.str()};
}

Result runInsert(Server& server, const std::string& file) {
    return runWords(server,
                    {"kelvun-tool", "-l", "admin", "-P", "pw", "-f", file, "insert", "-i", "1.7"});
}

protocol::ErrorResp* refusal(int32_t code) {
    auto* error = new protocol::ErrorResp;
    error->code = code;
    return error;
}

class ToolInsert : public testing::Test {
  protected:
    void SetUp() override {
        std::string name = testsupport::temporaryDirectory() + "/kvtool-insert-XXXXXX";
        const int fd = ::mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ::close(fd);
        file = name;
        std::ofstream csv(file, std::ios::binary);
        csv << "Begin,End,Min,Avg,Max,ngood,nbad\n";
        for (int i = 0; i < kRows; ++i)
            csv << kStart + 60 * i << ',' << kStart + 60 * i + 60 << ",1.5,2.25,3.125,7,1\n";
    }
    void TearDown() override { std::remove(file.c_str()); }

    static constexpr int kRows = 100000;
    std::string file;
};

TEST_F(ToolInsert, RowsGoInOrderInRequestsUnderTheBound) {
    Server server;
    server.onPut = [](const protocol::PutDataReq&) { return new protocol::PutDataResp; };
    const Result r = runInsert(server, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_GT(server.putSizes.size(), 1u);
    std::size_t total = 0;
    for (std::size_t n : server.putSizes) total += n;
    EXPECT_EQ(total, std::size_t{kRows});
    for (std::size_t bytes : server.encodedSizes) EXPECT_LE(bytes, std::size_t{2} << 20);
    EXPECT_EQ(server.firstBegin, kStart);
    EXPECT_EQ(server.lastBegin, kStart + 60 * (kRows - 1));
    EXPECT_TRUE(server.ordered);
}

// The first request refused: the server's text, as for one request; a
// later one: the text and the last line of the requests stored.
TEST_F(ToolInsert, ARefusalPartWayNamesTheLastLineStored) {
    struct Case {
        std::size_t refusedPut;
        bool lost;  // the connection ends instead of an answer
    };
    for (const Case& c : {Case{0, false}, Case{2, false}, Case{1, true}}) {
        Server server;
        server.onPut = [&](const protocol::PutDataReq&) -> protocol::BerValue* {
            if (server.putSizes.size() - 1 < c.refusedPut) return new protocol::PutDataResp;
            if (c.lost) throw error::ESystemError("Error writing: Broken pipe");
            return refusal(15);
        };
        const Result r = runInsert(server, file);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(server.putSizes.size(), c.refusedPut + 1) << r.err;
        std::size_t stored = 0;
        for (std::size_t i = 0; i < c.refusedPut; ++i) stored += server.putSizes[i];
        const std::string text =
            c.lost ? "Error writing: Broken pipe" : std::string(tql::errorText(15));
        // The header is line 1.
        EXPECT_EQ(r.err, "Caught error: " + text +
                             (stored == 0 ? std::string()
                                          : "; the last line stored is line " +
                                                std::to_string(stored + 1)) +
                             "\n");
    }
}

// A file that cannot be read (a directory given for it) is a failure with
// the system's reason, not an empty input stored as nothing.
TEST(ToolInsertInput, AReadErrorIsReportedAndNothingSent) {
    std::string name = testsupport::temporaryDirectory() + "/kvtool-insert-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    Server server;
    bool put = false;
    server.onPut = [&](const protocol::PutDataReq&) {
        put = true;
        return new protocol::PutDataResp;
    };
    const Result r = runInsert(server, name);
    ::rmdir(name.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(put);
    EXPECT_EQ(r.err, "Caught error: Cannot read the input: Is a directory\n");
}

// A failure that is no error of the tool's own (memory run out past the
// reading of the lines, a library's refusal) was "Caught unknown
// exception.": now it is named.
TEST(ToolInsertInput, AFailureOfMemoryOrTheLibraryIsNamed) {
    std::string name = testsupport::temporaryDirectory() + "/kvtool-insert-fail-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(name) << "Begin,End,Min,Avg,Max,ngood,nbad\n1048551903,1048551963,1,2,3,1,0\n";
    for (const auto& [thrown, expected] :
         std::vector<std::pair<std::function<void()>, std::string>>{
             {[] { throw std::bad_alloc(); }, "Caught error: Not enough memory\n"},
             {[] { throw std::length_error("basic_string::_M_create"); },
              "Caught error: basic_string::_M_create\n"}}) {
        Server server;
        server.onPut = [&](const protocol::PutDataReq&) -> protocol::BerValue* {
            thrown();
            return nullptr;
        };
        const Result r = runInsert(server, name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected);
    }
    std::remove(name.c_str());
}

// A read of the series the server refuses is no empty series: select
// printed nothing and succeeded, and insert named the check as having no
// data.
TEST(ToolDataReads, ARefusedReadIsAnError) {
    Server server;
    server.refuseReads = true;
    server.onPut = [](const protocol::PutDataReq&) { return new protocol::PutDataResp; };
    const std::string denied = "Caught error: " + std::string(tql::errorText(15)) + "\n";
    Result r = runWords(server, {"kelvun-tool", "-l", "admin", "-P", "pw", "select", "-b",
                                 "1048551903", "-i", "1.7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, denied);
    std::string name = testsupport::temporaryDirectory() + "/kvtool-refused-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(name) << "Begin,End,Min,Avg,Max,ngood,nbad\n1,2,3,4,5,6,7\n";
    r = runInsert(server, name);
    std::remove(name.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, denied);
    EXPECT_TRUE(server.putSizes.empty());
}

// The process's own zone is Europe/Berlin for every test of this program,
// set before the first time zone is made (the first one saves the zone for
// good), so that the tables below meet both changes of its clock. No other
// test here reads or writes a local time.
const TimeZone kBerlin = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    return TimeZone(TimeZone::OWN_ZONE);
}();

// 2026-10-25 00:00 UTC, 02:00 CEST: the first pass of the hour shown
// twice; at 01:00 UTC the clock shows 02:00 CET again. 2026-03-29 00:00
// UTC, 01:00 CET: at 01:00 UTC the clock skips to 03:00. 2026-07-01 10:00
// UTC, 12:00 CEST.
constexpr int64_t kAutumn = 1792886400, kSecondPass = kAutumn + 3600;
constexpr int64_t kSpring = 1774742400, kJuly = 1782900000;

// Only a time of the repeated hour carries its offset, and only in the
// default form; every other time reads as it always did.
TEST(CsvTimes, TheRepeatedHourIsWrittenWithItsOffset) {
    ASSERT_EQ(kvtool::formatTime(kJuly, "%H:%M %Z", kBerlin), "12:00 CEST");
    const kvtool::TimeForm standard;
    const kvtool::TimeForm own{"%Y-%m-%d %H:%M:%S", false};
    const kvtool::TimeForm seconds{"%s", false};
    struct Case {
        int64_t time;
        const kvtool::TimeForm& form;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {kAutumn - 1, standard, "2026-10-25 01:59:59"},
             {kAutumn, standard, "2026-10-25 02:00:00+02:00"},
             {kSecondPass - 1, standard, "2026-10-25 02:59:59+02:00"},
             {kSecondPass, standard, "2026-10-25 02:00:00+01:00"},
             {kSecondPass + 3599, standard, "2026-10-25 02:59:59+01:00"},
             {kSecondPass + 3600, standard, "2026-10-25 03:00:00"},
             {kSpring + 3599, standard, "2026-03-29 01:59:59"},
             {kSpring + 3600, standard, "2026-03-29 03:00:00"},
             {kJuly, standard, "2026-07-01 12:00:00"},
             {kAutumn, own, "2026-10-25 02:00:00"},
             {kSecondPass, own, "2026-10-25 02:00:00"},
             {kSecondPass, seconds, "1792890000"},
         })
        EXPECT_EQ(kvtool::formatCsvTime(c.time, c.form, kBerlin), c.text) << c.time;
}

// A time with an offset is that instant when the zone has the offset
// there; one of the repeated hour without it is read only where exactly
// one of its readings lies at notBefore (the row above) or later.
TEST(CsvTimes, TheRepeatedHourReadsByItsOffsetOrTheRowAbove) {
    constexpr int64_t kNone = INT64_MIN;
    const std::string ambiguous = "; give its offset or use -u";
    struct Case {
        std::string text;
        int64_t notBefore;
        std::variant<int64_t, std::string> read;  // the instant or the refusal
    };
    for (const Case& c : std::vector<Case>{
             {"2026-10-25 02:30:00+02:00", kNone, kAutumn + 1800},
             {"2026-10-25 02:30:00+01:00", kNone, kSecondPass + 1800},
             {"2026-10-25 02:30:59+01:00", kNone, kSecondPass + 1859},
             // The offset decides even where the row above would not.
             {"2026-10-25 02:30:00+02:00", kSecondPass, kAutumn + 1800},
             {"2026-10-25 02:30:00", kNone,
              "ambiguous local time \"2026-10-25 02:30:00\"" + ambiguous},
             // The earlier reading at notBefore keeps the order as well.
             {"2026-10-25 02:30:00", kAutumn + 1800,
              "ambiguous local time \"2026-10-25 02:30:00\"" + ambiguous},
             {"2026-10-25 02:30:00", kAutumn + 1801, kSecondPass + 1800},
             // Both before the row above: the later, which its order refuses.
             {"2026-10-25 02:30:00", kSecondPass + 1801, kSecondPass + 1800},
             {"2026-10-25 01:59:59", kNone, kAutumn - 1},
             {"2026-10-25 03:00:00", kNone, kSecondPass + 3600},
             {"2026-10-25 03:00:00+01:00", kNone, kSecondPass + 3600},
             {"2026-07-01 12:00:00+02:00", kNone, kJuly},
             {"1792890000", kNone, kSecondPass},
             {"2026-10-25 03:00:00+02:00", kNone,
              "Not a local time of this zone: \"2026-10-25 03:00:00+02:00\" (its offset there "
              "is +01:00)"},
             {"2026-07-01 12:00:00-02:00", kNone,
              "Not a local time of this zone: \"2026-07-01 12:00:00-02:00\" (its offset there "
              "is +02:00)"},
             {"2026-10-25 02:30:00+00:00", kNone,
              "Not a local time of this zone: \"2026-10-25 02:30:00+00:00\" (its offsets there "
              "are +02:00 and +01:00)"},
             {"2026-03-29 02:30:00+01:00", kNone,
              "No such local time, the clock skipped it: \"2026-03-29 02:30:00+01:00\""},
             {"2026-10-25 02:30:00+01:0x", kNone, "Error parsing: \"2026-10-25 02:30:00+01:0x\""},
             {"2026-10-25 02:30:00 01:00", kNone, "Error parsing: \"2026-10-25 02:30:00 01:00\""},
             {"2026-10-25 02:30:00+0100", kNone, "Error parsing: \"2026-10-25 02:30:00+0100\""},
             {"2026-10-25 02:30:00+01:00 ", kNone, "Error parsing: \"2026-10-25 02:30:00+01:00 \""},
         }) {
        std::variant<int64_t, std::string> read;
        try {
            read = kvtool::parseCsvTime(c.text, kBerlin, c.notBefore);
        } catch (const error::EParseError& e) {
            read = e.message();
        }
        EXPECT_EQ(read, c.read) << c.text << " " << c.notBefore;
    }
}

// Every instant across the autumn night, written in the default form,
// reads back as itself.
TEST(CsvTimes, TheAutumnNightReadsBackAsWritten) {
    const kvtool::TimeForm standard;
    for (int64_t t = kAutumn - 7200; t <= kSecondPass + 7200; t += 299) {
        const std::string text = kvtool::formatCsvTime(t, standard, kBerlin);
        EXPECT_EQ(kvtool::parseCsvTime(text, kBerlin), t) << text;
    }
}

// A start or end given as a local time: the form select writes, its offset
// naming the pass of the repeated hour; a date the calendar lacks or a time
// the clock skipped is named with the text given.
TEST(ArgumentTimes, TheOffsetNamesThePassAndADateTheCalendarLacksIsSaidSo) {
    struct Case {
        const char* text;
        std::variant<int64_t, std::string> read;
    };
    for (const Case& c : std::vector<Case>{
             {"2026-10-25-T02:30:00", kAutumn + 1800},
             {"2026-10-25-T02:30:00+02:00", kAutumn + 1800},
             {"2026-10-25-T02:30:00+01:00", kSecondPass + 1800},
             {"2026-07-01-T12:00:00+02:00", kJuly},
             {"2026-02-31-T01:00:00", "No such date and time: \"2026-02-31-T01:00:00\""},
             // A field outside its range reads as no time ("Cannot starttime.").
             {"2026-13-01-T01:00:00", int64_t{0}},
             {"2026-03-29-T02:30:00",
              "No such local time, the clock skipped it: \"2026-03-29-T02:30:00\""},
             {"2026-03-29-T02:30:00+01:00",
              "No such local time, the clock skipped it: \"2026-03-29-T02:30:00+01:00\""},
             {"2026-10-25-T03:00:00+02:00",
              "Not a local time of this zone: \"2026-10-25-T03:00:00+02:00\" (its offset there "
              "is +01:00)"},
             {"2026-10-25-T02:30:00+01:0x", "Error parsing: \"2026-10-25-T02:30:00+01:0x\""},
             {"2026-10-25-T02:30:00+01", "string not in iso_format"},
         }) {
        std::variant<int64_t, std::string> read;
        try {
            read = kvtool::parseTimeArgument(c.text, kBerlin);
        } catch (const error::EParseError& e) {
            read = e.message();
        }
        EXPECT_EQ(read, c.read) << c.text;
    }
}

}  // namespace
