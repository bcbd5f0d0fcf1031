// Time-series messages: the interval union, optional elements, wire order,
// ranges and the examples of the tables.
#include "protocol/messages_data.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/type_name.h"
#include "protocol/gui_protocol.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeText;
using test::hex;

const guiProtocol kGui;

// A GridDataIntervalList around the given interval octets.
std::vector<uint8_t> inList(const std::string& interval, bool legacy = false) {
    return hex(std::string(legacy ? "79 80 20 80 " : "79 80 30 80 ") + interval + " 00 00 00 00");
}

DataInterval* firstInterval(const std::unique_ptr<BerValue>& message) {
    auto* list = dynamic_cast<GridDataIntervalList*>(message.get());
    if (list == nullptr || list->intervals.empty()) return nullptr;
    return list->intervals.front().get();
}

TEST(DataIntervalValue, TheEnumExample) {
    DataInterval i;
    auto* e = new DataIntervalEnum;
    e->start = 86400;
    e->end = 86460;
    e->mask = 5;
    e->ngood = 2;
    e->nbad = 1;
    i.data.reset(e);
    const std::string body = "02 03 01 51 80 02 03 01 51 BC 02 01 05 02 01 02 02 01 01 00 00 00 00";
    EXPECT_EQ(test::encodeHex(i), "30 80 A4 80 " + body);
    EXPECT_EQ(test::encodeHex(i, true), "20 80 64 80 " + body);
    auto back = decode(kGui, inList("20 80 64 80 " + body, true), true);
    ASSERT_NE(firstInterval(back), nullptr);
    EXPECT_TRUE(firstInterval(back)->isEqual(i));
    EXPECT_EQ(static_cast<DataIntervalEnum&>(*firstInterval(back)->data).fieldsRead, 5);
}

TEST(DataIntervalValue, TheTagPicksTheAlternative) {
    // Legacy tag 43 is a continuous interval; 51 names none; a second
    // element is skipped and the first alternative stays.
    auto back = decode(
        kGui, inList("20 80 65 80 02 01 01 02 01 02 09 00 00 00 63 80 00 00 00 00", true), true);
    ASSERT_NE(firstInterval(back), nullptr);
    auto* c = dynamic_cast<DataIntervalContinuous*>(firstInterval(back)->data.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->start, 1);
    EXPECT_EQ(c->end, 2);
    EXPECT_EQ(c->fieldsRead, 3);
    EXPECT_EQ(decodeText(kGui, inList("20 80 66 80 00 00 00 00", true), true),
              "Unexpected tag 51 received in Union DataInterval.this->data");
    EXPECT_EQ(decodeText(kGui, inList("30 80 65 80 00 00 00 00")),
              "Unexpected tag 43 received in Union DataInterval.this->data");
    EXPECT_EQ(decodeText(kGui, inList("30 80 00 00")), "Got to few fields of constructed value");
    const char* const classes[] = {
        "DataIntervalRawDEPRECATED", "DataIntervalIncident", "DataIntervalContinuousDEPRECATED",
        "DataIntervalSawtooth",      "DataIntervalEnum",     "DataIntervalContinuous"};
    for (int i = 0; i < 7; ++i) {
        for (bool legacy : {false, true}) {
            const int own = legacy ? alternativeTagLegacy(i) : alternativeTagCurrent(i);
            std::unique_ptr<BerValue> made(DataIntervalValue::create(own, legacy));
            if (i == 6) {
                EXPECT_EQ(made, nullptr);
                continue;
            }
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(kvtype::nameOf(typeid(*made)), std::string("class protocol::") + classes[i]);
        }
    }
}

TEST(DataIntervalValue, ContinuousWireOrderIsMaxAvgMin) {
    DataIntervalContinuous c;
    c.max = 9;
    c.avg = 5;
    c.min = 1;
    EXPECT_EQ(test::encodeHex(c),
              "A5 80 02 01 00 02 01 00 09 0D 00 39 2E 30 30 30 30 30 30 65 2B 30 30 09 0D 00 35 "
              "2E 30 30 30 30 30 30 65 2B 30 30 09 0D 00 31 2E 30 30 30 30 30 30 65 2B 30 30 02 "
              "01 00 02 01 00 00 00");
}

TEST(DataIntervalValue, OptionalElementsOfTheSummaries) {
    // start, end and max only: the rest stays 0; two elements are too few.
    struct Case {
        const char* tag;
        const char* name;
    } cases[] = {{"A5", "continuous"}, {"A3", "sawtooth"}, {"A4", "enum"}, {"A2", "old"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string third = std::string(c.tag) == "A4" ? "02 01 07" : "09 00";
        auto back = decode(kGui, inList(std::string("30 80 ") + c.tag + " 80 02 01 01 02 01 02 " +
                                        third + " 00 00 00 00"));
        ASSERT_NE(firstInterval(back), nullptr);
        EXPECT_EQ(decodeText(kGui, inList(std::string("30 80 ") + c.tag +
                                          " 80 02 01 01 02 01 02 00 00 00 00")),
                  "Got to few fields of constructed value");
    }
    auto back = decode(kGui, inList("30 80 A5 80 02 01 01 02 01 02 09 00 00 00 00 00"));
    auto* c = dynamic_cast<DataIntervalContinuous*>(firstInterval(back)->data.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->avg, 0.0);
    EXPECT_EQ(c->min, 0.0);
    EXPECT_EQ(c->ngood, 0u);
    EXPECT_EQ(c->nbad, 0u);
}

TEST(DataIntervalValue, IncidentTextAndSeverity) {
    for (int32_t severity : {INT32_MIN, -1, 0, 3, INT32_MAX}) {
        DataInterval i;
        auto* incident = new DataIntervalIncident;
        incident->severity = severity;
        incident->text = std::string(65536, 't');
        i.data.reset(incident);
        GridDataIntervalList list;
        list.intervals.emplace_back(new DataInterval(i));
        auto back = decode(kGui, encode(list, false));
        ASSERT_NE(firstInterval(back), nullptr);
        EXPECT_EQ(static_cast<DataIntervalIncident&>(*firstInterval(back)->data).severity,
                  severity);
    }
    DataIntervalIncident over;
    over.text = std::string(65537, 't');
    std::vector<uint8_t> sink;
    StringIo io(&sink);
    EXPECT_EQ(test::berError([&] { over.write(io, false); }),
              "String exceeds allowed length 65537 > 65536");
    std::string octets = "30 80 A1 80 02 01 00 0A 00 04 83 01 00 01";
    for (int n = 0; n < 65537; ++n) octets += " 74";
    octets += " 00 00 00 00";
    EXPECT_EQ(decodeText(kGui, inList(octets)), "String exceeds allowed length 65537 > 65536");
}

TEST(DataIntervalValue, NaNIsNeverEqual) {
    DataIntervalContinuous c;
    c.avg = NAN;
    EXPECT_FALSE(c.isEqual(c));
    DataIntervalContinuousDEPRECATED old;
    old.values = {NAN};
    EXPECT_FALSE(old.isEqual(old));
    DataInterval i;
    i.data.reset(new DataIntervalSawtooth);
    static_cast<DataIntervalSawtooth&>(*i.data).max = NAN;
    EXPECT_FALSE(i.isEqual(*i.clone()));
}

TEST(DataIntervalValue, ListElementTagsAreChecked) {
    EXPECT_EQ(decodeText(kGui, hex("79 80 30 80 04 00 00 00 00 00")),
              "Tag mismatch, got 32 expected BE_DATA_INTERVAL_CURRENT");
    EXPECT_EQ(decodeText(kGui, inList("20 80 60 80 20 80 30 80", true), true),
              "Tag mismatch, got 129 expected BE_DATA_INTERVAL_RAW_ELEMENT_LEGACY");
    EXPECT_EQ(decodeText(kGui, inList("30 80 A2 80 02 01 00 02 01 00 09 00 09 00 20 80", false)),
              "Tag mismatch, got 1 expected BE_SEQ_CURRENT");
}

// A Request or Response numbered 1 around the given alternative octets.
std::vector<uint8_t> wrap(bool isRequest, const std::string& alternative) {
    return hex(std::string(isRequest ? "74" : "75") + " 80 02 01 01 " + alternative + " 00 00");
}

TEST(DataRequests, GetDataCountsItsOptionalOffset) {
    const std::string six = "A6 80 04 00 04 00 01 01 FF 02 01 00 02 04 7F FF FF FF 02 01 00";
    struct Case {
        std::string more;
        int fieldsRead;
        int32_t offset;
    } cases[] = {{"", 6, 0}, {" 02 01 CE", 7, -50}, {" 02 01 CE 05 00", 8, -50}};
    for (const Case& c : cases) {
        auto back = decode(kGui, wrap(true, six + c.more + " 00 00"));
        auto* r = dynamic_cast<Request*>(back.get());
        ASSERT_NE(r, nullptr) << c.more;
        auto* get = dynamic_cast<GetDataReq*>(r->req.get());
        ASSERT_NE(get, nullptr);
        EXPECT_TRUE(get->raw);
        EXPECT_EQ(get->end, INT32_MAX);
        EXPECT_EQ(get->fieldsRead, c.fieldsRead);
        EXPECT_EQ(get->offset, c.offset);
    }
    EXPECT_EQ(decodeText(kGui, wrap(true, "A6 80 04 00 04 00 01 01 FF 02 01 00 02 01 00 00 00")),
              "Got to few fields of constructed value");
}

TEST(DataRequests, Ranges) {
    std::vector<uint8_t> sink;
    StringIo io(&sink);
    GetDataReq get;
    get.count = 2000;
    EXPECT_EQ(test::berError([&] { get.write(io, false); }), "");
    get.count = 2001;
    sink.clear();
    EXPECT_EQ(test::berError([&] { get.write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= 2001 <= 2000");
    get.count = 0;
    get.property = std::string(17, 'p');
    EXPECT_EQ(test::berError([&] { get.write(io, false); }),
              "String exceeds allowed length 17 > 16");
    EXPECT_EQ(decodeText(kGui, wrap(true,
                                    "A6 80 04 00 04 00 01 01 00 02 01 00 02 01 00 02 02 07 "
                                    "D1 00 00")),
              "data out of range in BerIntegerTemplate<int>::readDone 0 <= 2001 <= 2000");
    GetDataResp resp;
    resp.dataType = 17;
    EXPECT_EQ(test::berError([&] { resp.write(io, false); }), "");
    resp.dataType = 18;
    EXPECT_EQ(test::berError([&] { resp.write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= 18 <= 17");
    EXPECT_EQ(decodeText(kGui, wrap(false, "A6 80 02 01 12 30 80 00 00 00 00")),
              "data out of range in BerIntegerTemplate<int>::readDone 0 <= 18 <= 17");
    EXPECT_EQ(decodeText(kGui, wrap(false, "A9 80 02 01 03 31 80 00 00 00 00")),
              "Tag mismatch, got 137 expected BE_DATA_INTERVAL_CURRENT");
    EXPECT_EQ(decodeText(kGui, wrap(true, "A6 80 04 00 04 00 02 01 00")),
              "Tag mismatch, got 16 expected BE_BOOLEAN");
}

TEST(DataRequests, PutDataResponseIgnoresWhatItCarries) {
    auto back = decode(kGui, wrap(false, "A7 80 02 01 07 30 80 A5 80 00 00 00 00 00 00"));
    auto* r = dynamic_cast<Response*>(back.get());
    ASSERT_NE(r, nullptr);
    EXPECT_NE(dynamic_cast<PutDataResp*>(r->resp.get()), nullptr);
    EXPECT_EQ(test::encodeHex(PutDataResp()), "A7 80 00 00");
}

TEST(DataRequests, ATakenOverIntervalLeavesTheAnswerEmpty) {
    auto* newest = new GetLastDataResp;
    newest->data.reset(new DataInterval);
    newest->data->data.reset(new DataIntervalEnum);
    auto back = decode(kGui, encode(*test::response(1, newest), false));
    auto& resp = static_cast<GetLastDataResp&>(*static_cast<Response&>(*back).resp);
    std::unique_ptr<DataInterval> taken(resp.data.release());
    EXPECT_NE(dynamic_cast<DataIntervalEnum*>(taken->data.get()), nullptr);
    EXPECT_EQ(resp.data.get(), nullptr);
}

TEST(DataTypes, Names) {
    EXPECT_STREQ(dataTypeName(0), "rawDEPRECATED");
    EXPECT_STREQ(dataTypeName(2), "sawtooth");
    EXPECT_STREQ(dataTypeName(6), "accumulation");
    EXPECT_EQ(dataTypeName(7), nullptr);
    EXPECT_EQ(dataTypeName(-1), nullptr);
}

}  // namespace
}  // namespace protocol
