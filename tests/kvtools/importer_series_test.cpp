// One time-series element of an export document through the importer, its
// session answered by a scripted server: what the read of the series
// before the put says decides whether the rows are sent, and the read
// after it whether they were kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi/data_queries.h"
#include "common/errors.h"
#include "kvtools/porter/object_import.h"
#include "porter/xml_format.h"
#include "tests/kvtools/scripted_server.h"
#include "tql/value_codec.h"

namespace {

constexpr int32_t kStart = 1048551903;  // 2003-03-25 00:25:03 UTC

const std::string kElement =
    "<Object id=\"tsdbIndex\" type=\"Data\" datatype=\"continuous\">\n"
    "  <Data start=\"2003-03-25-T00:25:03\" end=\"2003-03-25-T00:30:03\" max=\"3\" avg=\"2\" "
    "min=\"1\" ngood=\"1\" nbad=\"0\"/>\n"
    "  <Data start=\"2003-03-25-T00:30:03\" end=\"2003-03-25-T00:35:03\" max=\"3\" avg=\"2\" "
    "min=\"1\" ngood=\"1\" nbad=\"0\"/>\n"
    "</Object>\n";

protocol::ErrorResp* refusal(int32_t code, const std::string& text) {
    auto* error = new protocol::ErrorResp;
    error->code = code;
    error->messages.push_back(text);
    return error;
}

// The series as the server holds it: the rows sent, once a put came.
protocol::GetDataResp* series(bool withRows) {
    auto* answer = new protocol::GetDataResp;
    answer->dataType = 5;
    if (withRows)
        for (int i = 0; i < 2; ++i) {
            auto* interval = new protocol::DataInterval;
            dataquery::setContinuous(*interval, kStart + 300 * i, kStart + 300 * i + 300, 3, 2, 1,
                                     1, 0);
            answer->intervals.emplace_back(interval);
        }
    return answer;
}

struct Outcome {
    std::string err;
    bool failed;
    int puts;
};

// The element imported below object 1.5 by an importer whose server
// answers as answer does: what it said, and whether the run failed.
std::pair<std::string, bool> importElement(const std::string& element,
                                           const scriptedtool::ScriptedStream::Answer& answer,
                                           const std::string& label) {
    // The tools may write, as their mains grant.
    comquery::grantWrites(true);
    comquery::Session session(std::make_unique<old_protocol::BerReader>(
                                  scriptedtool::ScriptedStream::protocol_,
                                  std::make_unique<scriptedtool::ScriptedStream>(answer)),
                              security::BigNum(4711), "1.3", "1.2", "1.1", 0);
    std::istringstream text(element);
    porter::CPPInStream in(text);
    porter::XMLImport reader(porter::kElementUnknown);
    std::ostringstream err;
    porter::Importer importer(session, reader, in, err);
    try {
        reader.readTag(in);
        EXPECT_EQ(importer.importObject("1.5"), 1) << label;
    } catch (const error::Exception& e) {
        ADD_FAILURE() << label << ": " << e.toString() << "\n" << err.str();
    }
    return {err.str(), importer.failed()};
}

// kElement imported; the answers to the reads, in their order (the last
// one for every later read).
Outcome importWith(std::vector<std::function<protocol::BerValue*()>> reads,
                   const std::string& label) {
    int puts = 0;
    std::size_t read = 0;
    scriptedtool::ScriptedStream::Answer answer = [&](const protocol::BerValue& request) {
        if (dynamic_cast<const protocol::GetDataReq*>(&request) != nullptr)
            return reads[std::min(read++, reads.size() - 1)]();
        if (dynamic_cast<const protocol::PutDataReq*>(&request) != nullptr) {
            ++puts;
            return static_cast<protocol::BerValue*>(new protocol::PutDataResp);
        }
        return static_cast<protocol::BerValue*>(refusal(14, "unexpected request"));
    };
    const auto [err, failed] = importElement(kElement, answer, label);
    return {err, failed, puts};
}

TEST(ImporterSeries, TheReadsBeforeAndAfterThePutDecide) {
    struct Case {
        const char* label;
        std::vector<std::function<protocol::BerValue*()>> reads;
        std::string err;
        bool failed;
        int puts;
    };
    const auto noSeries = [] {
        return static_cast<protocol::BerValue*>(
            refusal(14, "Referenced unallocated check_id (4294967295)"));
    };
    const auto empty = [] { return static_cast<protocol::BerValue*>(series(false)); };
    const auto kept = [] { return static_cast<protocol::BerValue*>(series(true)); };
    for (const Case& c : std::vector<Case>{
             {"a series that takes the rows",
              {empty, kept},
              ".\nImporting statistics. Please wait. Sending...\nImporting configuration.",
              false,
              1},
             // A check never measured on a fresh server has no series yet.
             {"no series before, the rows kept",
              {noSeries, kept},
              ".\nImporting statistics. Please wait. Sending...\nImporting configuration.",
              false,
              1},
             {"a read that fails",
              {[] { return static_cast<protocol::BerValue*>(refusal(14, "Disk read failed")); }},
              ".\nImporting statistics. Please wait.\nNot sending 2 rows to series tsdbIndex of "
              "object 1.5: reading what it holds failed (14)[Backend error]: Disk read failed\n"
              "Importing configuration.",
              true,
              0},
             {"the read refused",
              {[] { return static_cast<protocol::BerValue*>(refusal(15, "")); }},
              ".\nImporting statistics. Please wait.\nNot sending 2 rows to series tsdbIndex of "
              "object 1.5: reading what it holds failed (15)[Access denied]\n"
              "Importing configuration.",
              true,
              0},
             {"the rows dropped after the put",
              {empty},
              ".\nImporting statistics. Please wait. Sending...\nThe server did not keep 2 of the "
              "2 rows sent to series tsdbIndex of object 1.5\nImporting configuration.",
              true,
              1},
             {"the series gone after the put",
              {empty, noSeries},
              ".\nImporting statistics. Please wait. Sending...\nThe server kept none of the 2 "
              "rows sent to series tsdbIndex of object 1.5: it holds no series (a check "
              "switched off keeps none)\nImporting configuration.",
              true,
              1},
         }) {
        const Outcome r = importWith(c.reads, c.label);
        EXPECT_EQ(r.err, c.err) << c.label;
        EXPECT_EQ(r.failed, c.failed) << c.label;
        EXPECT_EQ(r.puts, c.puts) << c.label;
    }
}

// The rows of one element as the reader gives them, before anything is
// sent: a row that ends before it begins, and one that begins before the
// end of the row kept before it in the document, are refused with their
// lines; the others go out in the order of the document. A series the
// object does not hold is asked for nothing: the front end ends the
// connection of a client that asks.
TEST(ImporterSeries, RowsAreCheckedBeforeThePut) {
    const auto rowText = [](int begin, int end) {
        return "  <Data start=\"" + porter::iso_time2str(kStart + begin) + "\" end=\"" +
               porter::iso_time2str(kStart + end) +
               "\" max=\"3\" avg=\"2\" min=\"1\" ngood=\"1\" nbad=\"0\"/>\n";
    };
    struct Case {
        const char* label;
        std::vector<std::pair<int, int>> rows;  // begin and end, after kStart
        bool holds;                             // the object holds the series
        std::vector<int> sent;                  // the begins of the rows put
        std::vector<std::string> refusals;
    };
    for (const Case& c : std::vector<Case>{
             {"rows out of order",
              {{600, 900}, {0, 300}, {300, 600}},
              true,
              {600},
              {"\nRow at line 3 refused: Begin before the End of line 2\n",
               "\nRow at line 4 refused: Begin before the End of line 2\n"}},
             {"an end before the begin",
              {{0, 300}, {600, 500}, {300, 600}},
              true,
              {0, 300},
              {"\nRow at line 3 refused: End before Begin\n"}},
             {"a row of no length", {{0, 300}, {300, 300}}, true, {0, 300}, {}},
             {"a row within the one before",
              {{0, 300}, {200, 400}, {300, 600}},
              true,
              {0, 300},
              {"\nRow at line 3 refused: Begin before the End of line 2\n"}},
             {"overlapping the row before",
              {{300, 600}, {0, 400}, {600, 900}},
              true,
              {300, 600},
              {"\nRow at line 3 refused: Begin before the End of line 2\n"}},
             {"a series the object does not hold",
              {{0, 300}},
              false,
              {},
              {"\nData element at line 1 refused: object 1.5 holds no series tsdbIndex\n"}},
         }) {
        std::string element = "<Object id=\"tsdbIndex\" type=\"Data\" datatype=\"continuous\">\n";
        for (const auto& [begin, end] : c.rows) element += rowText(begin, end);
        element += "</Object>\n";
        std::vector<int> sent;
        int reads = 0;
        std::vector<std::pair<int32_t, int32_t>> stored;
        scriptedtool::ScriptedStream::Answer answer = [&](const protocol::BerValue& request) {
            if (dynamic_cast<const protocol::SelectReq*>(&request) != nullptr) {
                auto* result = new protocol::SelectResp;
                auto* object = new protocol::Object;
                object->className = c.holds ? "Check" : "Domain";
                object->id = "1.5";
                protocol::Property name;
                tql::encode(name, c.holds ? "tsdbIndex" : "name", 6, std::string("x"));
                object->properties.emplace_back(new protocol::Property(name));
                result->objects.emplace_back(object);
                return static_cast<protocol::BerValue*>(result);
            }
            if (dynamic_cast<const protocol::GetDataReq*>(&request) != nullptr) {
                ++reads;
                auto* result = new protocol::GetDataResp;
                result->dataType = 5;
                for (const auto& [b, e] : stored) {
                    auto* interval = new protocol::DataInterval;
                    dataquery::setContinuous(*interval, b, e, 3, 2, 1, 1, 0);
                    result->intervals.emplace_back(interval);
                }
                return static_cast<protocol::BerValue*>(result);
            }
            if (const auto* put = dynamic_cast<const protocol::PutDataReq*>(&request)) {
                for (const auto& i : put->intervals) {
                    const auto& row =
                        dynamic_cast<const protocol::DataIntervalContinuous&>(*i->data);
                    sent.push_back(row.start - kStart);
                    stored.emplace_back(row.start, row.end);
                }
                return static_cast<protocol::BerValue*>(new protocol::PutDataResp);
            }
            return static_cast<protocol::BerValue*>(refusal(14, "unexpected request"));
        };
        const auto [err, failed] = importElement(element, answer, c.label);
        EXPECT_EQ(sent, c.sent) << c.label << "\n" << err;
        for (const std::string& refused : c.refusals)
            EXPECT_NE(err.find(refused), std::string::npos) << c.label << "\n" << err;
        EXPECT_EQ(err.find("refused") != std::string::npos, !c.refusals.empty()) << c.label << "\n"
                                                                                 << err;
        EXPECT_EQ(failed, !c.refusals.empty()) << c.label << "\n" << err;
        if (!c.holds) {
            EXPECT_EQ(reads, 0) << c.label;
        }
    }
}

// A series element of enum rows of a minute each from kStart on, one a
// line after the element's own.
std::string enumElement(int rows) {
    std::string element = "<Object id=\"tsdbIndex\" type=\"Data\" datatype=\"enum\">\n";
    for (int i = 0; i < rows; ++i)
        element += "  <Data start=\"" + porter::iso_time2str(kStart + 60 * i) + "\" end=\"" +
                   porter::iso_time2str(kStart + 60 * i + 60) +
                   "\" mask=\"5\" ngood=\"1\" nbad=\"0\"/>\n";
    return element + "</Object>\n";
}

// A series past the bound of one put: the rows go out in document order
// in several puts, each under the bound, and each put's span is read before
// and after it, not the whole series, so that nothing the importer holds
// grows with the series' length.
TEST(ImporterSeries, ASeriesGoesInPutsUnderTheBoundEachReadForItsSpan) {
    constexpr int kRows = 60000;
    const std::string element = enumElement(kRows);
    struct Put {
        int32_t first, last;  // the begins of its first and last rows
        std::size_t bytes;
    };
    std::vector<Put> puts;
    std::vector<std::pair<int32_t, int32_t>> reads;
    int32_t expected = kStart;
    bool inOrder = true;
    std::size_t rows = 0;
    scriptedtool::ScriptedStream::Answer answer = [&](const protocol::BerValue& request) {
        if (const auto* get = dynamic_cast<const protocol::GetDataReq*>(&request)) {
            reads.emplace_back(get->start, get->end);
            auto* result = new protocol::GetDataResp;
            result->dataType = 3;
            // What the span holds once the put came: the rows sent in it.
            if (reads.size() % 2 == 0)
                for (int32_t t = std::max(get->start, kStart);
                     t < get->end && t < puts.back().last + 60; t += 60) {
                    auto* interval = new protocol::DataInterval;
                    dataquery::setEnum(*interval, t, t + 60, 5, 1, 0);
                    result->intervals.emplace_back(interval);
                }
            return static_cast<protocol::BerValue*>(result);
        }
        if (const auto* put = dynamic_cast<const protocol::PutDataReq*>(&request)) {
            Put p{0, 0, protocol::encode(*put, false).size()};
            for (const auto& i : put->intervals) {
                const auto& row = dynamic_cast<const protocol::DataIntervalEnum&>(*i->data);
                inOrder = inOrder && row.start == expected;
                expected = row.start + 60;
                p.first = p.first == 0 ? row.start : p.first;
                p.last = row.start;
                ++rows;
            }
            puts.push_back(p);
            return static_cast<protocol::BerValue*>(new protocol::PutDataResp);
        }
        return static_cast<protocol::BerValue*>(refusal(14, "unexpected request"));
    };
    const auto [err, failed] = importElement(element, answer, "a long series");
    EXPECT_FALSE(failed) << err;
    EXPECT_EQ(err, ".\nImporting statistics. Please wait. Sending...\nImporting configuration.");
    EXPECT_EQ(rows, std::size_t{kRows});
    EXPECT_TRUE(inOrder);
    ASSERT_GT(puts.size(), 1u);
    ASSERT_EQ(reads.size(), 2 * puts.size());
    for (std::size_t i = 0; i < puts.size(); ++i) {
        EXPECT_LE(puts[i].bytes, (std::size_t{1} << 20) + 1024) << i;
        // Both reads of a put cover its rows and no more than a day before.
        for (const auto& [begin, end] : {reads[2 * i], reads[2 * i + 1]}) {
            EXPECT_GE(begin, puts[i].first - 86400) << i;
            EXPECT_LE(begin, puts[i].first) << i;
            EXPECT_GT(end, puts[i].last + 60) << i;
            EXPECT_LE(end, puts[i].last + 61) << i;
        }
    }
}

// A put the server refuses part-way through a series (its disk full, say)
// is said with the server's words, the lines it held and what was kept
// before it; the rows after it are not sent, and the run fails.
TEST(ImporterSeries, APutRefusedPartWayIsSaidWithTheServersWords) {
    constexpr int kRows = 100000;
    int puts = 0;
    std::size_t kept = 0, refused = 0;
    int32_t last = 0;  // the begin of the last row the server took
    scriptedtool::ScriptedStream::Answer answer = [&](const protocol::BerValue& request) {
        if (const auto* get = dynamic_cast<const protocol::GetDataReq*>(&request)) {
            auto* result = new protocol::GetDataResp;
            result->dataType = 3;
            for (int32_t t = std::max(get->start, kStart); t < get->end && t <= last && kept != 0;
                 t += 60) {
                auto* interval = new protocol::DataInterval;
                dataquery::setEnum(*interval, t, t + 60, 5, 1, 0);
                result->intervals.emplace_back(interval);
            }
            return static_cast<protocol::BerValue*>(result);
        }
        if (const auto* put = dynamic_cast<const protocol::PutDataReq*>(&request)) {
            if (++puts == 2) {
                refused = put->intervals.size();
                return static_cast<protocol::BerValue*>(
                    refusal(14, "Not enough disk for the series"));
            }
            kept += put->intervals.size();
            last =
                dynamic_cast<const protocol::DataIntervalEnum&>(*put->intervals.back()->data).start;
            return static_cast<protocol::BerValue*>(new protocol::PutDataResp);
        }
        return static_cast<protocol::BerValue*>(refusal(14, "unexpected request"));
    };
    const auto [err, failed] = importElement(enumElement(kRows), answer, "a refused put");
    EXPECT_TRUE(failed) << err;
    ASSERT_EQ(puts, 2) << err;
    ASSERT_GT(refused, 0u);
    // Line 1 holds the element's own tag.
    const std::string said = "\nThe server refused the put of lines " + std::to_string(kept + 2) +
                             " to " + std::to_string(kept + refused + 1) + " (" +
                             std::to_string(refused) +
                             " rows) to series tsdbIndex of object 1.5 (14)[Backend error]: Not "
                             "enough disk for the series; " +
                             std::to_string(kept) + " rows of the series were kept before it; " +
                             std::to_string(kRows - kept - refused) + " rows after it not sent\n";
    EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
}

}  // namespace
