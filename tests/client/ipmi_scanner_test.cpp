/*
 * Checks the IPMI scanner by replacing its transport with an in-memory BMC, so no real device is
 * opened. A test fills the fake with records and replies, then runs a scan, a repository walk or a
 * single command. Requests pass through the replaced exchange hook into the fake's dispatcher, and
 * the test compares what comes back: device tree, converted values, error texts and log lines. The
 * scanner keeps its open BMCs, parsed sensors and SDR reservation in global state, so the fixture
 * has to drop them after each test. The text and conversion tests at the top need none of this and
 * call the functions directly.
 */
#include "client/ipmi_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "client/wait_sets.h"
#include "tests/client/scanner_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

using bytes = std::vector<uint8_t>;

// What a sensor record holds; the builders below lay it out as the BMC
// stores it.
struct Sensor {
    // The defaults describe a plain temperature sensor, so a test names just the fields it cares
    // about.
    uint8_t number = 0x30;
    uint8_t lun = 0;
    uint8_t entity = 3;
    uint8_t instance = 1;
    uint8_t type = 1;          // temperature
    uint8_t reading = 1;       // threshold
    uint8_t units = 0x00;      // unsigned, no modifier
    uint8_t base = 1;          // degrees C
    uint8_t modifier = 0;
    uint8_t linearization = 0;
    // Stored as ten bits spread over two octets, as is b, so values must stay between -512 and
    // 511.
    int m = 1;
    int b = 0;
    uint8_t exponents = 0;  // result exponent high nibble, B exponent low
    // The name's length is OR-ed into the low five bits, so "Fan" gives 0xC0 | 3 = 0xC3. A name of
    // 32 characters or more would spill into the encoding bits.
    uint8_t id_type = 0xC0;  // 8-bit ASCII
    std::string name;
};

// The five octets in front of an SDR: id with the low octet first, version, record type, and the
// count of octets that follow. The count is a single octet, so body can be at most 255.
bytes header(uint16_t id, uint8_t type, std::size_t body) {
    return {static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), 0x51, type,
            static_cast<uint8_t>(body)};
}

// Lays out a type 1 record. Offsets count from the start of the header, and octets without an
// assignment stay zero.
bytes fullRecord(uint16_t id, const Sensor& s) {
    // A record reaches at least one octet past its type/length octet.
    const std::size_t text = std::max<std::size_t>(s.name.size(), 1);
    // The text starts at offset 48, which is 5 header octets plus 43, so a three-letter name makes
    // a length octet of 46 and a record of 51 octets.
    bytes r = header(id, 1, 43 + text);
    // Has to come before the indexed writes, because header() returns just five octets.
    r.resize(48 + text, 0);
    r[6] = s.lun;
    r[7] = s.number;
    r[8] = s.entity;
    r[9] = s.instance;
    r[12] = s.type;
    r[13] = s.reading;
    r[20] = s.units;
    r[21] = s.base;
    r[22] = s.modifier;
    r[23] = s.linearization;
    r[24] = static_cast<uint8_t>(s.m & 0xFF);
    // Bits 8 and 9 of the factor move to bits 6 and 7 here. For m = 258 the octet before gets 0x02
    // and this one 258 >> 2 = 64, that is 0x40.
    r[25] = static_cast<uint8_t>((s.m >> 2) & 0xC0);
    r[26] = static_cast<uint8_t>(s.b & 0xFF);
    r[27] = static_cast<uint8_t>((s.b >> 2) & 0xC0);
    r[29] = s.exponents;
    // Takes the real name length and not the padded one: an empty name is stored as length 0
    // although one zero octet follows it.
    r[47] = static_cast<uint8_t>(s.id_type | s.name.size());
    std::copy(s.name.begin(), s.name.end(), r.begin() + 48);
    return r;
}

// Lays out a type 2 record, whose text starts at 32 instead of 48. It has no place for conversion
// factors, so m, b, exponents and linearization of the Sensor are ignored.
bytes compactRecord(uint16_t id, const Sensor& s) {
    const std::size_t text = std::max<std::size_t>(s.name.size(), 1);
    bytes r = header(id, 2, 27 + text);
    r.resize(32 + text, 0);
    r[6] = s.lun;
    r[7] = s.number;
    r[8] = s.entity;
    r[9] = s.instance;
    r[12] = s.type;
    r[13] = s.reading;
    r[20] = s.units;
    r[21] = s.base;
    r[22] = s.modifier;
    r[31] = static_cast<uint8_t>(s.id_type | s.name.size());
    std::copy(s.name.begin(), s.name.end(), r.begin() + 32);
    return r;
}

// A BMC answering from its SDR repository and from queued sensor readings
// (completion code first; the last reply of a sensor repeats).
struct FakeBmc {
    // The position in this list decides which record is named as the next one. The id of the pair
    // is what a request is matched against; the id inside the octets is not looked at.
    std::vector<std::pair<uint16_t, bytes>> records;
    unsigned max_piece = 255;   // larger pieces are answered 0xCA
    int lose_reservation = 0;   // the next Get SDRs answered 0xC5
    uint16_t reservation = 0x100;
    // Keyed by sensor number alone; the LUN of a request plays no part.
    std::map<uint8_t, std::deque<bytes>> readings;
    // Held without a completion code, as is chassis; prefixed() adds it. The fifth octet, 0x51,
    // has the major version in its low nibble and so reads as version 1.5.
    bytes device_id = {0x00, 0x20, 0x01, 0x02, 0x51, 0x00};
    bytes chassis = {0x00, 0x00, 0x00, 0x00};
    std::vector<unsigned> pieces;  // the sizes of the Get SDRs
    int sensor_reads = 0;
    // Given out exactly as stored, completion code included, and ahead of the normal handling. A
    // fixed Get SDR reply therefore leaves pieces untouched, and a fixed Reserve reply does not
    // advance reservation.
    std::map<std::pair<uint32_t, uint8_t>, bytes> fixed;  // replies by (netfn, cmd)

    // Dispatches on network function and command. A command the fake does not know gets 0xC1, and
    // a sensor without queued replies gets 0xCB, so a test provokes a read error by simply
    // queueing nothing.
    bytes answer(const agent::ipmi_request& q) {
        auto f = fixed.find({q.network_function, q.command});
        if (f != fixed.end()) return f->second;
        if (q.network_function == 0x06 && q.command == 0x01) return prefixed(device_id);
        if (q.network_function == 0x00 && q.command == 0x01) return prefixed(chassis);
        if (q.network_function == 0x0A && q.command == 0x22) {
            // A new reservation invalidates the one before, since getSdr() accepts just the
            // current id. The first one handed out is 0x101.
            ++reservation;
            return {0, static_cast<uint8_t>(reservation & 0xFF),
                    static_cast<uint8_t>(reservation >> 8)};
        }
        if (q.network_function == 0x0A && q.command == 0x23) return getSdr(q.data);
        if (q.network_function == 0x04 && q.command == 0x2D) {
            ++sensor_reads;
            auto it = readings.find(q.data.at(0));
            if (it == readings.end() || it->second.empty()) return {0xCB};
            bytes reply = it->second.front();
            // Keeps the last reply in the queue, so the scan's trial read does not use up the
            // value a later read expects.
            if (it->second.size() > 1) it->second.pop_front();
            return reply;
        }
        return {0xC1};
    }

    // Puts completion code 0 in front of the data.
    static bytes prefixed(const bytes& data) {
        bytes r{0};
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }

    // Serves one piece of a record. The request holds reservation id, record id, offset and size;
    // the reply holds the completion code, the next record's id and the octets asked for.
    bytes getSdr(const bytes& d) {
        const uint16_t held = static_cast<uint16_t>(d.at(0) | (d.at(1) << 8));
        const uint16_t id = static_cast<uint16_t>(d.at(2) | (d.at(3) << 8));
        const std::size_t offset = d.at(4);
        const unsigned size = d.at(5);
        // Noted before the checks, so refused requests count as well.
        pieces.push_back(size);
        if (lose_reservation > 0) {
            // Counts down without changing the reservation, so reserving again does not help until
            // the counter is used up.
            --lose_reservation;
            return {0xC5};
        }
        if (held != reservation) return {0xC5};
        if (size > max_piece) return {0xCA};
        std::size_t at = 0;
        // Id 0 asks for the first record, whatever its own id is. Otherwise the first match in the
        // list wins.
        if (id != 0)
            while (at < records.size() && records[at].first != id) ++at;
        if (at >= records.size()) return {0xCB};
        // 0xFFFF marks the end of the repository.
        const uint16_t next = at + 1 < records.size() ? records[at + 1].first : 0xFFFF;
        bytes r = {0, static_cast<uint8_t>(next & 0xFF), static_cast<uint8_t>(next >> 8)};
        const bytes& record = records[at].second;
        // Stops at the record's end without an error. Asking for 16 octets at offset 48 of a
        // 51-octet record returns 3, and an offset past the end returns the next id alone.
        for (std::size_t i = offset; i < record.size() && i < offset + size; ++i)
            r.push_back(record[i]);
        return r;
    }
};

// Routes the scanner's transport to bmc_ and offers lookups in the resulting tree. Tests change
// node_, failure_ and bmc_ between calls to steer what the scanner meets.
class Ipmi : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        // Just the path in node_ exists; any other gives ENOENT. The descriptor is an arbitrary
        // number, which works because exchange and close are replaced too. opens_ counts
        // successful opens alone.
        agent::ipmi_io().open = [this](const std::string& path, int& fd) {
            if (path != node_) return ENOENT;
            fd = 42;
            ++opens_;
            return 0;
        };
        agent::ipmi_io().exchange = [this](int, const agent::ipmi_request& q, bytes& reply) {
            // A failure set by a test hits one exchange and is then cleared, so the next request
            // reaches the BMC again.
            if (failure_ != 0) {
                const int e = failure_;
                failure_ = 0;
                return e;
            }
            reply = bmc_.answer(q);
            return 0;
        };
        agent::ipmi_io().close = [](int) {};
        // The one-second wait after a lost reservation ends at once.
        wake_ = agent::create_event(true, true);
        ASSERT_TRUE(agent::add_wakeup_handle(wake_));
    }
    // Takes the event out of the wakeup set before closing it. The release runs before the
    // transport is reset, so that any descriptor it closes goes to the replaced close and not to a
    // real descriptor 42.
    void TearDown() override {
        agent::del_wakeup_event(wake_);
        agent::close_event(wake_);
        agent::ipmi_release();
        agent::reset_ipmi_transport();
        agent::sdr_sensors().clear();
        agent::reset_sdr_reservation();
        ScannerFixture::TearDown();
    }

    agent::error_text scan() { return agent::ipmi_scan(root_, context_); }
    agent::devtree* ipmisens() { return child(root_, "ipmisens"); }
    // Opens the fake device, if that has not happened yet, and returns the first BMC. A reconnect
    // may replace the list's entries, so a test that provokes one has to fetch the reference
    // again.
    agent::bmc_record& bmc() {
        EXPECT_FALSE(agent::ipmi_init());
        return agent::ipmi_bmcs().front();
    }
    // The sensor group of the scan's tree, by entity, instance and type.
    agent::devtree* sensors(uint8_t entity, uint8_t instance, uint8_t type) {
        // Group names are a letter and two uppercase hex digits: type 13 is looked up as "S0D".
        char e[8], i[8], s[8];
        std::snprintf(e, sizeof e, "E%02X", entity);
        std::snprintf(i, sizeof i, "I%02X", instance);
        std::snprintf(s, sizeof s, "S%02X", type);
        agent::devtree* g = ipmisens();
        for (const char* name : {e, i, s}) {
            // A level that is missing ends the search with null, so tests can also assert that a
            // group was not made.
            if (g == nullptr) return nullptr;
            g = child(*g, name);
        }
        return g;
    }
    // Accepts a null group, so the result of sensors() can be passed in unchecked.
    agent::devnode* nodeOf(agent::devtree* group, const std::string& id) {
        if (group == nullptr) return nullptr;
        for (auto& d : group->devnodes)
            if (d->id == id) return d.get();
        return nullptr;
    }

    std::string node_ = "/dev/ipmi0";
    int opens_ = 0;
    int failure_ = 0;
    FakeBmc bmc_;
    agent::wait_handle wake_;
};

// The rows sit at the edges of the ranges, for example 0x7E and 0x7F, and the last one is a value
// that does not fit in an octet.
TEST(IpmiTexts, CompletionCodesByRange) {
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x00, "Command completed normally"},
        {0x01, "Device-specific code"},
        {0x7E, "Device-specific code"},
        {0x7F, "Reserved"},
        {0x80, "Command-specific code"},
        {0x8E, "Command-specific code"},
        {0x8F, "Reserved"},
        {0xBF, "Reserved"},
        {0xC2, "Command invalid for given LUN"},
        {0xCA, "Cannot return number of requested data bytes"},
        {0xD4,
         "Cannot execute command due to insufficient privilege level or other security-based "
         "restriction (e.g. disabled for 'firmware firewall')"},
        {0xD7, "Reserved"},
        {0xFE, "Reserved"},
        {0xFF, "Unspecified error"},
        {0x100, "Reserved"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::completion_code_text(c.code), c.text) << std::hex << c.code;
}

// Two different codes share the out-of-memory text. An unknown code is printed in unsigned
// decimal: 0x80041034 is 2147749940.
TEST(IpmiTexts, WbemCodes) {
    EXPECT_EQ(agent::wbem_error_text(0), "No error (?!?)");
    EXPECT_EQ(agent::wbem_error_text(0x8007000E), "Out of memory");
    EXPECT_EQ(agent::wbem_error_text(0x80041006), "Out of memory");
    EXPECT_EQ(agent::wbem_error_text(0x80041033), "WMI restarted. Must re-connect to server");
    EXPECT_EQ(agent::wbem_error_text(0x80041034), "(2147749940) Not a known WBEM error");
}

// Pairs the last entry of a table with the first number past it, so that a dropped or added row
// shows up. With the flag set, a known unit may have an empty text, while an unknown one still
// gets the message.
TEST(IpmiTexts, NameTablesEndWithTheirUnknownTexts) {
    EXPECT_EQ(agent::entity_name(27), "PeripheralBay");
    EXPECT_EQ(agent::entity_name(53), "RealTimeClock");
    EXPECT_EQ(agent::entity_name(54), "Unknown entity id: 54");
    EXPECT_EQ(agent::sensor_type_name(44), "FRUChange");
    EXPECT_EQ(agent::sensor_type_name(45), "Unknown sensor type: 45");
    EXPECT_EQ(agent::unit_name(8, false), "Coloumbs");
    EXPECT_EQ(agent::unit_name(92, false), "grams");
    EXPECT_EQ(agent::unit_name(92, true), "");
    EXPECT_EQ(agent::unit_name(73, true), "GB");
    EXPECT_EQ(agent::unit_name(93, true), "Unknown sensor unit: 93");
    EXPECT_EQ(agent::unit_name(93, false), "Unknown sensor unit: 93");
}

// Kind 1 puts a slash between base and modifier unit, kind 2 writes them side by side, so 4 and 5
// give "VA", and kind 3 yields nothing. The percentage flag wins over the base unit.
TEST(IpmiTexts, UnitTexts) {
    const struct {
        uint8_t reading, kind, base, modifier;
        bool percentage;
        const char* text;
    } cases[] = {
        {1, 0, 1, 0, false, "C"},
        {1, 1, 18, 22, false, "RPM/"},
        {1, 2, 4, 5, false, "VA"},
        {1, 0, 4, 0, true, "1%"},
        {3, 0, 4, 0, true, ""},  // generic digital sensors have no unit
        {1, 3, 4, 0, false, ""},
    };
    for (const auto& c : cases) {
        agent::sdr_sensor r;
        r.reading_type = c.reading;
        r.modifier_kind = c.kind;
        r.base_unit = c.base;
        r.modifier_unit = c.modifier;
        r.percentage = c.percentage;
        EXPECT_EQ(agent::unit_text(r), c.text);
    }
}

// The top two bits of the type/length octet choose the encoding, the low five give the length.
// Length 31 yields a fixed text, and a longer name is cut to 16 characters: 0xDA asks for 26 and
// gets A to P.
TEST(IpmiTexts, IdStrings) {
    const uint8_t chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_EQ(agent::id_string_text(0xC3, chars, 26), "ABC");
    EXPECT_EQ(agent::id_string_text(0xDA, chars, 26), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(agent::id_string_text(0xDF, chars, 26), "[1Fh length buffer]");
    EXPECT_EQ(agent::id_string_text(0x03, chars, 26), "[UNICODE]");
    EXPECT_EQ(agent::id_string_text(0x43, chars, 26), "[BCD-plus]");
    EXPECT_EQ(agent::id_string_text(0x83, chars, 26), "[6-bit packed ASCII]");
    // A length past the record's end takes what is there.
    EXPECT_EQ(agent::id_string_text(0xC8, chars, 2), "AB");
    EXPECT_EQ(agent::id_string_text(0xC0, chars, 26), "");
}

// The expected value is (m * raw + b * 10^b_exponent) * 10^result_exponent, passed through the
// linearization. Row three: 1 * 2 + 5 * 10 = 52. Format 0 is unsigned, 1 is ones' complement,
// where 0xFE is -1 and 0xFF is zero, and 2 is two's complement, where 0x80 is -128 and times -3
// gives 384. The later rows go through linearizations 1 to 11, such as 11, the cube root: 27
// becomes 3.
TEST(IpmiConvert, FormatsFactorsAndLinearizations) {
    const struct {
        uint8_t format;
        int m, b, b_exponent, result_exponent;
        uint8_t linearization, raw;
        double value;
    } cases[] = {
        {0, 2, 0, 0, 0, 0, 0x40, 128.0},
        {0, 2, 0, 0, -2, 0, 0x40, 1.28},
        {0, 1, 5, 1, 0, 0, 0x02, 52.0},
        {0, 1, 0, 0, 0, 0, 0xFF, 255.0},
        {1, 1, 0, 0, 0, 0, 0x05, 5.0},
        {1, 1, 0, 0, 0, 0, 0xFE, -1.0},
        {1, 1, 0, 0, 0, 0, 0xFF, 0.0},
        {1, 1, 0, 0, 0, 0, 0x80, -127.0},
        {2, 1, 0, 0, 0, 0, 0xFF, -1.0},
        {2, -3, 0, 0, 0, 0, 0x80, 384.0},
        {0, 1, 0, 0, 0, 11, 27, 3.0},
        {0, 1, 0, 0, 0, 10, 49, 7.0},
        {0, 1, 0, 0, 0, 9, 3, 27.0},
        {0, 1, 0, 0, 0, 8, 3, 9.0},
        {0, 1, 0, 0, 0, 7, 4, 0.25},
        {0, 1, 0, 0, 0, 6, 5, 32.0},
        {0, 1, 0, 0, 0, 5, 2, 100.0},
        {0, 1, 0, 0, 0, 3, 8, 3.0},
        {0, 1, 0, 0, 0, 2, 100, 2.0},
        {0, 1, 0, 0, 0, 1, 1, 0.0},
        {0, 1, 0, 0, 0, 4, 0, 1.0},
    };
    for (const auto& c : cases) {
        agent::sdr_sensor r;
        r.format = c.format;
        r.m = c.m;
        r.b = c.b;
        r.b_exponent = c.b_exponent;
        r.result_exponent = c.result_exponent;
        r.linearization = c.linearization;
        // No row expects this number, so a call that reports success without storing a value is
        // noticed.
        double value = -999;
        EXPECT_FALSE(agent::convert_reading(r, c.raw, value));
        EXPECT_NEAR(value, c.value, 1e-9) << int(c.format) << " " << int(c.linearization) << " "
                                          << int(c.raw);
    }
}

// The caller's value must stay as it was when the conversion is refused, hence the check for 7 at
// the end.
TEST(IpmiConvert, RefusesUnknownFormatAndLinearization) {
    agent::sdr_sensor r;
    r.m = 1;
    double value = 7;
    r.format = 3;
    EXPECT_EQ(agent::convert_reading(r, 1, value), "Cannot convert sensor value from format 3");
    r.format = 0;
    r.linearization = 12;
    EXPECT_EQ(agent::convert_reading(r, 1, value), "Unknown linearization function 12");
    EXPECT_EQ(value, 7);
}

// Runs one scan over a repository with analog, discrete, unsupported and OEM records, then reads
// three of the nodes it made.
TEST_F(Ipmi, ScanBuildsChassisAndSensorGroups) {
    bmc_.records = {
        {1, fullRecord(1, {.number = 0x10, .entity = 3, .instance = 1, .type = 1, .m = 2,
                           .name = "CPU"})},
        {2, fullRecord(2, {.number = 0x48, .entity = 7, .instance = 2, .type = 1, .m = 1, .name = ""})},
        {3, compactRecord(3, {.number = 0x20, .entity = 4, .instance = 1, .type = 13,
                              .reading = 0x6F, .name = "Slot 0"})},
        {4, compactRecord(4, {.number = 0x21, .entity = 7, .instance = 1, .type = 5,
                              .reading = 3, .name = "Intrusion"})},
        {5, compactRecord(5, {.number = 0x22, .entity = 7, .type = 8, .reading = 0x6F,
                              .name = "PSU"})},
        {6, header(6, 0xC0, 3)},
    };
    // Fills the OEM record up to the length its header announces: 5 + 3 = 8 octets.
    bmc_.records[5].second.resize(8, 0);
    // Replies are completion code, raw reading, flags and state octets. The raw 0x20 with m = 2 is
    // the 64.0 expected at the end.
    bmc_.readings[0x10] = {{0, 0x20, 0xC0, 0}};
    bmc_.readings[0x48] = {{0, 0x31, 0xC0, 0}};
    bmc_.readings[0x20] = {{0, 0, 0xC0, 0x01, 0x00}};
    bmc_.readings[0x21] = {{0, 0, 0xC0, 0x02, 0x00}};
    ASSERT_FALSE(scan());

    agent::devtree* top = ipmisens();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->label, "IPMI Sensors");
    EXPECT_EQ(top->name_template, "%0r for %3r %2r");
    agent::devtree* chassis = child(*top, "chassisstatus");
    ASSERT_NE(chassis, nullptr);
    EXPECT_EQ(chassis->label, "ChassisStatus");
    EXPECT_EQ(ids(*chassis), (std::vector<std::string>{"coolingfault", "drivefault",
                                                        "powercontrolfault", "mainpowerfault",
                                                        "poweroverload"}));
    EXPECT_EQ(chassis->devnodes[0]->comment, "Cooling/Fan Fault");
    EXPECT_EQ(chassis->devnodes[0]->type, agent::kBoolean);

    // The record parsed last comes first.
    ASSERT_EQ(agent::sdr_sensors().size(), 5u);
    EXPECT_EQ(agent::sdr_sensors().front().name, "PSU");
    EXPECT_EQ(agent::sdr_sensors().back().name, "CPU");

    // Node ids are LUN and sensor number in hex. Discrete sensors add their reading type, as in
    // "00:20:6F" below.
    agent::devnode* cpu = nodeOf(sensors(3, 1, 1), "00:10");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->name, "CPU (Analog)");
    EXPECT_EQ(cpu->unit, "C");
    EXPECT_EQ(cpu->type, agent::kRealContinuous);
    EXPECT_EQ(cpu->description, 21);
    EXPECT_EQ(child(*top, "E03")->label, "Processor");
    EXPECT_EQ(child(*top, "E03")->flags & 1u, 1u);
    EXPECT_EQ(child(*child(*top, "E03"), "I01")->label, "1");
    EXPECT_EQ(sensors(3, 1, 1)->label, "Temperature sensors");

    agent::devnode* unnamed = nodeOf(sensors(7, 2, 1), "00:48");
    ASSERT_NE(unnamed, nullptr);
    // A sensor without a name is called after its type and its number in decimal: 0x48 is 72.
    EXPECT_EQ(unnamed->name, "Temperature 72 (Analog)");

    agent::devnode* slot = nodeOf(sensors(4, 1, 13), "00:20:6F");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->name, "Slot 0 (Drive Bay State)");
    EXPECT_EQ(slot->type, agent::kSafteSlot);
    EXPECT_EQ(slot->description, 24);

    agent::devnode* intrusion = nodeOf(sensors(7, 1, 5), "00:21:03");
    ASSERT_NE(intrusion, nullptr);
    EXPECT_EQ(intrusion->name, "Intrusion (Discrete State)");
    EXPECT_EQ(intrusion->unit, "");
    // A power supply's sensor-specific states are not offered.
    EXPECT_EQ(sensors(7, 1, 8), nullptr);
    EXPECT_TRUE(wasLogged(" Unsupported IPMI sensor: PSU"));
    EXPECT_TRUE(wasLogged(" OEM record"));
    EXPECT_TRUE(wasLogged("IPMI BMC has ID 0, provides ipmi version 1.5"));

    std::string error;
    agent::resnode r = check(agent::ipmi_read, *cpu, &error);
    EXPECT_EQ(error, "");
    EXPECT_DOUBLE_EQ(r.real_value, 64.0);
    r = check(agent::ipmi_read, *slot, &error);
    EXPECT_EQ(r.comment, "Disk OK");
    r = check(agent::ipmi_read, *intrusion, &error);
    // State octet 0x02 has the bit of state 1 set, which for reading type 3 means asserted.
    EXPECT_EQ(r.value, 1);
    EXPECT_EQ(r.comment, "State Asserted");
}

TEST_F(Ipmi, ChassisBitsReadAsProblemOrOk) {
    // One OEM record gives the walk something to read without adding a sensor. An empty list would
    // be answered with 0xCB.
    bmc_.records = {{1, header(1, 0xC0, 0)}};
    // Bit 3 of the first octet is the main power fault and bit 2 of the third is the drive fault,
    // so exactly these two rows expect a problem.
    bmc_.chassis = {0x08, 0x00, 0x04};
    ASSERT_FALSE(scan());
    agent::devtree* chassis = child(*ipmisens(), "chassisstatus");
    ASSERT_NE(chassis, nullptr);
    const struct {
        const char* id;
        int32_t value;
        const char* text;
    } cases[] = {
        {"coolingfault", 0, "Cooling/Fans are OK"},
        {"drivefault", 1, "Problem with drives"},
        {"powercontrolfault", 0, "Power control is OK"},
        {"mainpowerfault", 1, "Problem with main power"},
        {"poweroverload", 0, "Power load is OK"},
    };
    for (const auto& c : cases) {
        agent::resnode r = check(agent::ipmi_read, *nodeOf(chassis, c.id));
        EXPECT_EQ(r.value, c.value) << c.id;
        EXPECT_EQ(r.comment, c.text) << c.id;
    }
    std::string error;
    // The drive bit lies in the third octet, so a reply with two data octets cannot answer the
    // question.
    bmc_.chassis = {0x08, 0x00};
    check(agent::ipmi_read, *nodeOf(chassis, "drivefault"), &error);
    EXPECT_EQ(error, "Get Chassis Status: got too few data");
    // The message shows the completion code in decimal: 0xC3 is 195.
    bmc_.fixed[{0x00, 0x01}] = {0xC3};
    check(agent::ipmi_read, *nodeOf(chassis, "drivefault"), &error);
    EXPECT_EQ(error, "Get Chassis Status return ccode 195");
}

// A BMC that refuses the chassis command must still get its sensors scanned: the refusal is logged
// and the scan returns no error.
TEST_F(Ipmi, ChassisStatusFailureOnlySkipsItsGroup) {
    bmc_.records = {{1, header(1, 0xC0, 0)}};
    bmc_.fixed[{0x00, 0x01}] = {0xC1};
    ASSERT_FALSE(scan());
    EXPECT_EQ(child(*ipmisens(), "chassisstatus"), nullptr);
    EXPECT_TRUE(wasLogged("Get Chassis Status return ccode 193"));
}

// Goes through the failures in the order the scan meets them: no device, a refused Get Device ID,
// a reply with too few octets, and a reply without even a completion code.
TEST_F(Ipmi, ScanFailuresBeforeTheWalk) {
    node_ = "/dev/none";
    EXPECT_EQ(scan(), "No IPMI interface found");
    node_ = "/dev/ipmidev/0";
    bmc_.fixed[{0x06, 0x01}] = {0xC0};
    EXPECT_EQ(scan(), "Scan of BMC return ccode 192");
    bmc_.fixed[{0x06, 0x01}] = {0x00, 0x20, 0x01, 0x02};
    EXPECT_EQ(scan(), "Got too few data");
    bmc_.fixed[{0x06, 0x01}] = {};
    EXPECT_EQ(scan(), "Must get response data");
    // The device opened by the second scan is used again by the later ones, although those scans
    // failed.
    EXPECT_EQ(opens_, 1);
}

// The 51 octets take pieces at offsets 0, 16, 32 and 48. The last request still asks for 16
// although 3 are left, and the short answer is accepted.
TEST_F(Ipmi, ReadOfAThreeCharacterNameStopsAtItsEnd) {
    bmc_.records = {{7, fullRecord(7, {.name = "Fan"})}};
    uint8_t buffer[agent::kSdrBufferSize] = {};
    std::size_t length = 0;
    uint16_t next = 0;
    ASSERT_FALSE(agent::read_sdr_record(buffer, length, next, bmc(), 7));
    EXPECT_EQ(length, 51u);
    EXPECT_EQ(next, 0xFFFF);
    EXPECT_EQ(bmc_.pieces, (std::vector<unsigned>{16, 16, 16, 16}));
    EXPECT_EQ(bytes(buffer, buffer + 51), bmc_.records[0].second);
}

// On 0xCA the reader halves the size and asks again: 16, 8, 4, 2, 1. The record must still arrive
// whole.
TEST_F(Ipmi, RefusedPiecesAreHalved) {
    bmc_.records = {{1, fullRecord(1, {.name = "Fan"})}};
    bmc_.max_piece = 1;
    uint8_t buffer[agent::kSdrBufferSize] = {};
    std::size_t length = 0;
    uint16_t next = 0;
    ASSERT_FALSE(agent::read_sdr_record(buffer, length, next, bmc(), 1));
    EXPECT_EQ(length, 51u);
    EXPECT_EQ(std::vector<unsigned>(bmc_.pieces.begin(), bmc_.pieces.begin() + 5),
              (std::vector<unsigned>{16, 8, 4, 2, 1}));
    EXPECT_EQ(bytes(buffer, buffer + 51), bmc_.records[0].second);

    // Now even one octet is refused, so there is nothing left to halve and the read gives up. It
    // starts at 16 again, so the smaller size of the read before was not kept.
    bmc_.max_piece = 0;
    bmc_.pieces.clear();
    EXPECT_EQ(agent::read_sdr_record(buffer, length, next, bmc(), 1),
              "Unable to read anything in a record");
    EXPECT_EQ(bmc_.pieces, (std::vector<unsigned>{16, 8, 4, 2, 1}));
}

TEST_F(Ipmi, ALostReservationStartsTheRecordAgain) {
    bmc_.records = {{1, fullRecord(1, {.name = "Fan"})}};
    bmc_.max_piece = 16;
    uint8_t buffer[agent::kSdrBufferSize] = {};
    std::size_t length = 0;
    uint16_t next = 0;
    agent::bmc_record& b = bmc();
    ASSERT_FALSE(agent::reserve_sdr(b));
    // Another program reserves the repository in the middle of the read.
    bmc_.fixed.clear();
    // The id that reserve_sdr() obtained no longer matches, so the next Get SDR is answered 0xC5
    // and the reader has to reserve anew.
    ++bmc_.reservation;
    ASSERT_FALSE(agent::read_sdr_record(buffer, length, next, b, 1));
    EXPECT_TRUE(wasLogged("SDR Repository reservation lost. Re-reserving"));
    EXPECT_EQ(length, 51u);
    EXPECT_EQ(bytes(buffer, buffer + 51), bmc_.records[0].second);

    // More losses than the reader puts up with. It gives up after nine refused requests, which
    // leaves 91 on the counter.
    bmc_.lose_reservation = 100;
    EXPECT_EQ(agent::read_sdr_record(buffer, length, next, b, 1), "SDR reservation lost too often");
    EXPECT_EQ(bmc_.lose_reservation, 100 - 9);
}

TEST_F(Ipmi, GarbageSdrReplies) {
    const struct {
        bytes reply;
        const char* text;
    } cases[] = {
        {{0xC1}, "Unexpected error reading SDR"},
        {{0x00}, "Received too little data from Get DSR"},
        {{0x00, 0xFF}, "Received too little data from Get DSR"},
        {{0x00, 0xFF, 0xFF}, nullptr},  // no record octets: never ends otherwise
    };
    for (const auto& c : cases) {
        bmc_.fixed[{0x0A, 0x23}] = c.reply;
        uint8_t buffer[agent::kSdrBufferSize] = {};
        std::size_t length = 0;
        uint16_t next = 0;
        // The row with the null text has a next id but no record octets. Accepting it would leave
        // the offset where it is and repeat the same request forever.
        EXPECT_EQ(agent::read_sdr_record(buffer, length, next, bmc(), 0),
                  c.text != nullptr ? c.text : "Received too little data from Get DSR");
    }
    bmc_.fixed[{0x0A, 0x23}] = {0x00, 0xFF, 0xFF, 0x01, 0x00};
    uint8_t buffer[agent::kSdrBufferSize] = {};
    std::size_t length = 0;
    uint16_t next = 0;
    bmc_.fixed[{0x0A, 0x22}] = {0x00};
    // Without a held reservation the read has to request one, and meets the Reserve reply that
    // lacks the id.
    agent::reset_sdr_reservation();
    EXPECT_EQ(agent::read_sdr_record(buffer, length, next, bmc(), 0),
              "Received too little data from Get DSR");
}

// One record of each unusable kind lies between two good ones. The walk must log each, go on and
// return without an error.
TEST_F(Ipmi, TheWalkSkipsBadRecordsAndGoesOn) {
    // Header and body make 5 + 255 = 260 octets, matching the announced length, so the size itself
    // is what gets refused.
    bytes tooLong = header(2, 1, 255);
    tooLong.resize(260, 0);
    bytes oldVersion = fullRecord(3, {.number = 0x40, .name = ""});
    oldVersion[2] = 0x02;
    bytes shortFull = fullRecord(4, {.number = 0x41, .name = ""});
    // Cuts the octet that follows the type/length octet. The length octet is lowered to match,
    // since a record shorter than it announces would fail in the read and end the walk instead of
    // being skipped.
    shortFull.resize(48);
    shortFull[4] = 43;
    bytes shortCompact = compactRecord(5, {.number = 0x42, .name = ""});
    shortCompact.resize(32);
    shortCompact[4] = 27;
    bmc_.records = {{1, fullRecord(1, {.number = 0x11, .name = "A"})},
                    {2, tooLong},
                    {3, oldVersion},
                    {4, shortFull},
                    {5, shortCompact},
                    {6, header(6, 0x77, 0)},
                    {7, compactRecord(7, {.number = 0x12, .reading = 3, .name = "B"})}};
    std::deque<agent::sdr_sensor> list;
    ASSERT_FALSE(agent::read_sdr_repository(list, bmc()));
    // New sensors go to the front, so the last good record is the first entry.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "B");
    EXPECT_EQ(list[1].name, "A");
    EXPECT_TRUE(wasLogged("SDR ID 2.0: SDR record too long"));
    EXPECT_TRUE(wasLogged("SDR ID 3.0 has unsupported version 0x2"));
    EXPECT_TRUE(wasLogged("Error parsing record: Full Sensor Record too short"));
    EXPECT_TRUE(wasLogged("Error parsing record: Compact Sensor Record too short (32 bytes)"));
    EXPECT_TRUE(wasLogged(" Unknown record type 0x77"));
}

// Record 0 names 1 as its successor, and 1 names 0 again because of the third entry. The walk has
// to recognise the repeated id instead of circling, and it keeps the two sensors parsed until
// then.
TEST_F(Ipmi, AWalkThatComesBackToARecordEnds) {
    bmc_.records = {{0, fullRecord(0, {.name = "A"})}, {1, fullRecord(1, {.name = "B"})},
                    {0, fullRecord(0, {.name = "A"})}};
    // Record 1's next is record 0 again.
    bmc_.records[1].second[0] = 1;
    std::deque<agent::sdr_sensor> list;
    EXPECT_EQ(agent::read_sdr_repository(list, bmc()), "SDR ID 0.0 comes twice in the repository");
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(Ipmi, AFailingReadInTheWalkEndsItWithTheRecordsSoFar) {
    bmc_.records = {{1, fullRecord(1, {.name = "A"})}, {2, fullRecord(2, {.name = "B"})}};
    // Four octets are less than a header, so the length of the record cannot be known. Unlike an
    // unparsable record, this ends the walk.
    bmc_.records[1].second.resize(4);  // the BMC holds only part of the second record
    std::deque<agent::sdr_sensor> list;
    EXPECT_EQ(agent::read_sdr_repository(list, bmc()), "Received too little data from Get DSR");
    ASSERT_EQ(list.size(), 1u);
}

// A zero may be a glitch, so it is read up to three times and a nonzero value among them wins. A
// confirmed zero raises zero_count, a nonzero reading lowers it by one, and at two a zero is taken
// after a single read.
TEST_F(Ipmi, ZeroReadingsAreVerified) {
    bmc_.records = {{1, fullRecord(1, {.number = 0x10, .m = 1, .name = "Fan"})}};
    // The scan's own trial read gets a nonzero value, so zero_count is still 0 when the steps
    // begin.
    bmc_.readings[0x10] = {{0, 0x05}};
    ASSERT_FALSE(scan());
    // The steps build on each other through this sensor's zero_count, so their order matters.
    agent::sdr_sensor& s = agent::sdr_sensors().front();
    agent::resnode r = agent::alloc_resnode();
    const struct {
        std::deque<bytes> replies;
        int reads;
        double value;
        int zero_count;
    } steps[] = {
        {{{0, 0}}, 3, 0, 1},
        {{{0, 0}, {0, 0}, {0, 9}}, 3, 9, 0},
        {{{0, 0}}, 3, 0, 1},
        {{{0, 0}}, 3, 0, 2},
        {{{0, 0}}, 1, 0, 2},  // taken at once after two verified zeros
        {{{0, 4}}, 1, 4, 1},
        {{{0, 0}}, 3, 0, 2},
    };
    for (const auto& step : steps) {
        bmc_.readings[0x10] = step.replies;
        bmc_.sensor_reads = 0;
        ASSERT_FALSE(agent::read_analog_sensor(s, r));
        EXPECT_EQ(bmc_.sensor_reads, step.reads);
        EXPECT_EQ(r.real_value, step.value);
        EXPECT_EQ(s.zero_count, step.zero_count);
    }
}

// Feeds hand-made replies to one drive slot sensor. In the first state octet 0x01 means present,
// 0x02 faulty, 0x04 predicted fault, 0x08 hot spare and 0x80 rebuilding; 0x01 in the second means
// the rebuild was aborted, which outweighs the hot spare bit. In the flags octet 0x80 and 0x40
// must be set and 0x20 clear.
TEST_F(Ipmi, DriveSlotStates) {
    agent::sdr_sensor s;
    s.number = 0x20;
    s.sensor_type = 13;
    s.reading_type = 0x6F;
    s.name = "Slot";
    // The sensor does not come from a scan, so the BMC it is read from has to be opened here.
    bmc();
    const struct {
        bytes reply;
        const char* text;  // the reading's text, or the error
        int32_t value;     // -1: an error
    } cases[] = {
        {{0, 0, 0xC0, 0x09, 0}, "Disk OK, hot spare", 0},
        {{0, 0, 0xC0, 0x01, 0}, "Disk OK", 0},
        {{0, 0, 0xC0, 0x03, 0}, "Disk faulty", 3},
        {{0, 0, 0xC0, 0x05, 0}, "Predicted disk fault", 2},
        {{0, 0, 0xC0, 0x81, 0}, "Rebuild/remap in progress", 1},
        {{0, 0, 0xC0, 0x09, 0x01}, "Rebuild/remap aborted (was not completed normally)", 3},
        {{0, 0, 0xC0, 0x00, 0}, "No disk in slot", 5},
        {{0, 0, 0x40, 0x09, 0}, "All event messages disabled from this sensor", -1},
        {{0, 0, 0x80, 0x09, 0}, "Sensor scanning disabled", -1},
        {{0, 0, 0xE0, 0x09, 0}, "Reading/state unavailable", -1},
        {{0, 0, 0xC0, 0x09}, "Got 3 bytes in ipmi response, 4 expected.", -1},
        {{0, 0, 0xC0, 0x09, 0, 0}, "Got 5 bytes in ipmi response, 4 expected.", -1},
        {{0}, "Got empty read from IPMI sensor", -1},
        {{0xCB}, "Error reading sensor Slot: Requested Sensor, data, or record not present (203)",
         -1},
    };
    for (const auto& c : cases) {
        // Byte counts in the messages leave out the completion code: a reply of four octets is
        // reported as 3 bytes.
        bmc_.readings[0x20] = {c.reply};
        agent::resnode r = agent::alloc_resnode();
        agent::error_text e = agent::read_discrete_sensor(s, r);
        if (c.value < 0) {
            EXPECT_EQ(e, c.text);
        } else {
            EXPECT_FALSE(e) << *e;
            EXPECT_EQ(r.comment, c.text);
            EXPECT_EQ(r.value, c.value);
        }
    }
    s.sensor_type = 8;
    bmc_.readings[0x20] = {{0, 0, 0xC0, 0x09, 0}};
    agent::resnode r = agent::alloc_resnode();
    EXPECT_EQ(agent::read_discrete_sensor(s, r), "Reading of sensor unsupported");
    // Reading type 3 is handled whatever the sensor type is, here still 8, and needs three data
    // octets instead of four.
    s.reading_type = 3;
    bmc_.readings[0x20] = {{0, 0, 0xC0}};
    EXPECT_EQ(agent::read_discrete_sensor(s, r), "Got 2 bytes in ipmi response, 3 expected.");
    bmc_.readings[0x20] = {{0, 0, 0xC0, 0x00}};
    EXPECT_FALSE(agent::read_discrete_sensor(s, r));
    EXPECT_EQ(r.comment, "State Deasserted");
}

// No reply is queued for the sensor, so its trial read gets 0xCB, decimal 203. The scan succeeds
// all the same and leaves out the groups that would have held the node.
TEST_F(Ipmi, UnreadableSensorsGetNoNode) {
    bmc_.records = {{1, fullRecord(1, {.number = 0x10, .name = "Gone"})}};
    ASSERT_FALSE(scan());
    EXPECT_EQ(sensors(3, 1, 1), nullptr);
    EXPECT_TRUE(wasLogged("Skipping sensor 0x10 (lun 0) \"Gone\" with format 0, due to read "
                          "error: Error reading sensor Gone: Requested Sensor, data, or record "
                          "not present (203)"));
}

// Shows the order of the checks in a read: a BMC must be open, then the id must parse as hex, then
// a sensor record must match it.
TEST_F(Ipmi, ReadsOfNodesTheScanDidNotMake) {
    agent::devtree_list tree;
    agent::devtree& group = agenttest::childGroup(agenttest::topGroup(tree, "ipmisens"), "E03");
    std::string error;
    check(agent::ipmi_read, agenttest::addNode(group, "00:10"), &error);
    EXPECT_EQ(error, "Cannot read sensor: No BMCs initialized");
    bmc();
    check(agent::ipmi_read, agenttest::addNode(group, "zz:10"), &error);
    EXPECT_EQ(error, "Unable to parse id \"zz:10\"");
    check(agent::ipmi_read, agenttest::addNode(group, "00:99"), &error);
    EXPECT_EQ(error, "No SDR for sensor 00:99");
}

// A lost device is reopened, but the failed command still returns its error, leaving the repeat to
// the caller.
TEST_F(Ipmi, AVanishedDeviceIsOpenedAgainWithoutRepeatingTheRequest) {
    agent::bmc_record& b = bmc();
    agent::ipmi_response response;
    failure_ = ENODEV;
    EXPECT_EQ(agent::ipmi_command(b, response, {0x06, 0, 0x01, {}}),
              "Unable to execute method: No such device");
    EXPECT_EQ(opens_, 2);
    // Takes the BMC from the list again, because the reconnect may have replaced the entry b
    // refers to.
    EXPECT_FALSE(agent::ipmi_command(agent::ipmi_bmcs().front(), response, {0x06, 0, 0x01, {}}));
    // A response carries the request's network function plus one, and its data comes without the
    // completion code: six octets of device id.
    EXPECT_EQ(response.network_function, 0x07u);
    EXPECT_EQ(response.data.size(), 6u);

    // The reopening fails as well this time. The message has to name both errors, and the list of
    // BMCs ends up empty.
    failure_ = EBADF;
    node_ = "/dev/gone";
    EXPECT_EQ(agent::ipmi_command(agent::ipmi_bmcs().front(), response, {0x06, 0, 0x01, {}}),
              "Failure while initializing bmcs during COM subsystem restart: 'No IPMI interface "
              "found'. The error prompting the restart was: 'Unable to execute method: Bad file "
              "descriptor'.");
    EXPECT_TRUE(agent::ipmi_bmcs().empty());
    // A timeout does not mean the device is gone, so it causes no reopening. The third open comes
    // from bmc(), which found the list empty.
    failure_ = ETIMEDOUT;
    node_ = "/dev/ipmi0";
    agent::bmc_record& again = bmc();
    EXPECT_EQ(agent::ipmi_command(again, response, {0x06, 0, 0x01, {}}),
              "Unable to execute method: Connection timed out");
    EXPECT_EQ(opens_, 3);
}

}  // namespace
