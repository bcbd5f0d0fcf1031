/*
 * Checks which fields control::forEachField hands to a visitor and in what order, how a new record
 * starts out, and what text control::print makes of it. The printing tests take that text from
 * printed() and search it for chosen lines instead of comparing it whole. Each test builds its own
 * record, so they share no state and may run in any order.
 */
#include "queues/server_configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using control::ConfigWire;
using control::Server_Configuration_Fields;

TEST(ServerConfigurationRecord, FieldsInStreamOrderWithTheirWireKinds) {
    Server_Configuration_Fields record;
    std::vector<std::string> names;
    std::vector<ConfigWire> wires;
    // Both vectors grow once per field, so one index describes the same field in each.
    control::forEachField(record, [&](const char* name, ConfigWire wire, const auto&) {
        names.push_back(name);
        wires.push_back(wire);
    });
    // Has to stop the test on failure: the checks below index up to 88, which a shorter list would
    // not have.
    ASSERT_EQ(names.size(), 89u);
    EXPECT_EQ(control::kServerConfigurationFieldCount, 89);
    const struct {
        size_t position;  // 1-based
        const char* name;
        ConfigWire wire;
    } checks[] = {
        {1, "layout_conf_path", ConfigWire::TEXT},
        {12, "variable_file", ConfigWire::TEXT},
        {16, "log_mask", ConfigWire::INT32},
        {18, "socketio_bind_port", ConfigWire::INT32},
        {27, "netcheck_process_pool_size", ConfigWire::UINT16},
        {30, "libssl", ConfigWire::TEXT},
        {31, "system_log_dir_path", ConfigWire::TEXT},
        {32, "log_days", ConfigWire::INT32},
        {46, "modem_options", ConfigWire::TEXTSET},
        {47, "modem_baud_rate", ConfigWire::INT32},
        {58, "snmp_timeout_initial", ConfigWire::TIME},
        {61, "mtu", ConfigWire::INT32},
        {65, "gridmode", ConfigWire::TEXT},
        {67, "upload_serverinfo", ConfigWire::YESNO},
        {71, "skio_insecure", ConfigWire::UINT32},
        {88, "tsdb_buffer_flush_batch", ConfigWire::UINT32},
        {89, "snmp_default_community", ConfigWire::TEXT},
    };
    for (const auto& c : checks) {
        EXPECT_EQ(names[c.position - 1], c.name) << c.position;
        EXPECT_EQ(wires[c.position - 1], c.wire) << c.name;
    }
}

TEST(ServerConfigurationRecord, ConstructedEmpty) {
    Server_Configuration_Fields record;
    EXPECT_TRUE(record.layout_conf_path.empty());
    EXPECT_TRUE(record.modem_options.empty());
    EXPECT_EQ(record.snmp_timeout_initial.sec, 0);
    EXPECT_EQ(record.snmp_timeout_max.usec, 0);
}

std::string printed(const Server_Configuration_Fields& record, unsigned depth) {
    std::ostringstream out;
    control::print(out, record, depth);
    return out.str();
}

TEST(ServerConfigurationPrint, ValueFormsAndIndentation) {
    Server_Configuration_Fields record;
    // Holds one character for each escape: the tab prints as \t, the quotes get a backslash and
    // byte 1 becomes octal \001.
    record.layout_conf_path = "tab\there \"q\"\x01";
    record.log_mask = -1;
    record.passive = true;
    record.netcheck_process_pool_size = 500;
    record.snmp_timeout_initial = utime(1, 500000);
    // Given out of order on purpose of the check: "page" must print before "sms", two levels
    // deeper than the field's name.
    record.modem_options = {"sms", "page"};
    record.modem_sim_pin = "1234";
    // Spelled with a zero, so that the search for the value below cannot hit the field's own name.
    record.snmp_default_community = "c0mmunity";
    // Above 2147483647, so printing it as a signed 32-bit number would show -294967296.
    record.master_notify_queue = 4000000000u;
    const std::string text = printed(record, 1);
    const char* lines[] = {
        "  layout_conf_path: \"tab\\there \\\"q\\\"\\001\"\n",
        "  log_mask: -1\n",
        "  passive: true\n",
        "  socketio_legacy: false\n",
        "  netcheck_process_pool_size: 500\n",
        "  snmp_timeout_initial: 1.500000\n",
        "  modem_options: set {\n      \"page\"\n      \"sms\"\n    }\n",
        "  modem_sim_pin: \n",
        "  snmp_default_community: \n",
        "  master_notify_queue: 4000000000\n",
    };
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("1234"), std::string::npos);
    EXPECT_EQ(text.find("c0mmunity"), std::string::npos);
    // With position 0 rfind can match only at the start, so nothing may come before the first
    // field.
    EXPECT_EQ(text.rfind("  layout_conf_path: ", 0), 0u);
}

TEST(ServerConfigurationPrint, EmptySetAtDepthZero) {
    const std::string text = printed(Server_Configuration_Fields{}, 0);
    EXPECT_NE(text.find("\nmodem_options: set {\n  }\nmodem_baud_rate: "), std::string::npos)
        << text;
    // 88 fields take one line each and the empty set takes two, its closing brace standing alone:
    // 88 + 2 = 90.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 90);
}

}  // namespace
