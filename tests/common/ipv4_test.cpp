#include "common/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace {

TEST(IPv4Text, FromAddresses) {
    const struct {
        uint32_t address;
        const char* text;
    } cases[] = {
        {0x0A000001, "10.0.0.1"},  {0, "0.0.0.0"},          {0xFFFFFFFF, "255.255.255.255"},
        {0x7F000001, "127.0.0.1"}, {0x01020304, "1.2.3.4"}, {0xC0A80A64, "192.168.10.100"},
        {0x09630A00, "9.99.10.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatIPv4(c.address), c.text);
}

// parseIPv4: a text gives an address or the text of its parse error.
TEST(IPv4Text, ToAddresses) {
    const struct {
        const char* text;
        // Either the address as eight hex digits or the error message. A wrong count of parts, an
        // empty part or a value outside 0 to 255 quotes the whole text; a part with stray
        // characters quotes that part alone, as in "4 ".
        std::string want;
    } cases[] = {
        {"10.0.0.1", "0a000001"},
        {"255.255.255.255", "ffffffff"},
        {"0.0.0.0", "00000000"},
        {"1.2.3.4", "01020304"},
        {"0001.02.3.4", "01020304"},
        {"+1.2.3.4", "01020304"},
        {"10.0.1", "Malformed IP address: \"10.0.1\""},
        {"10.0.0.1.5", "Malformed IP address: \"10.0.0.1.5\""},
        {"", "Malformed IP address: \"\""},
        {"10", "Malformed IP address: \"10\""},
        {"10.0.0.256", "Malformed IP address: \"10.0.0.256\""},
        {"1.2.3.300", "Malformed IP address: \"1.2.3.300\""},
        {"1.2.3.-1", "Malformed IP address: \"1.2.3.-1\""},
        {"10.0.0.", "Malformed IP address: \"10.0.0.\""},
        {"1..2.3", "Malformed IP address: \"1..2.3\""},
        {"1.2.3.x", "Error parsing: \"x\""},
        {"1.2.3.4 ", "Error parsing: \"4 \""},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // Eight hex digits and the terminating zero.
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", parseIPv4(c.text));
            got = hex;
        } catch (const error::EParseError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(IPv4Text, TextsSurviveTheRoundTrip) {
    for (uint32_t a : {0x0A000001u, 0u, 0xFFFFFFFFu, 0x80FF0102u})
        EXPECT_EQ(parseIPv4(formatIPv4(a)), a);
}

// resolveIPv4 on texts that need no name server: dotted addresses are taken
// as they are (the broadcast address too), in network order.
TEST(IPv4Resolve, DottedTextsAndLocalNames) {
    const char* dotted[] = {"10.0.0.1", "255.255.255.255", "0.0.0.0", "127.0.0.1"};
    for (const char* text : dotted) {
        uint32_t address = 7;
        EXPECT_EQ(resolveIPv4(text, address), std::nullopt) << text;
        in_addr a{};
        ASSERT_EQ(::inet_pton(AF_INET, text, &a), 1);
        // s_addr is in network order too, so the two compare without conversion.
        EXPECT_EQ(address, a.s_addr) << text;
    }
    uint32_t local = 0;
    EXPECT_EQ(resolveIPv4("localhost", local), std::nullopt);
    EXPECT_EQ(ntohl(local) >> 24, 127u);
}

TEST(IPv4Resolve, AnUnresolvableNameGivesAMessageAndLeavesTheAddress) {
    // Names with an empty label are refused by the resolver itself, before
    // any query leaves the machine.
    for (const char* name : {"bad..name", ""}) {
        uint32_t address = 7;
        std::optional<std::string> message = resolveIPv4(name, address);
        ASSERT_TRUE(message.has_value()) << name;
        const std::string head = "Error resolving \"" + std::string(name) + "\": ";
        // Only the head is fixed. The reason after it comes from the resolver, so it need only be
        // non-empty.
        EXPECT_EQ(message->substr(0, head.size()), head);
        EXPECT_GT(message->size(), head.size());
        EXPECT_EQ(address, 7u);
    }
}

TEST(HostName, FillsTheBuffer) {
    char name[256];
    ASSERT_TRUE(get_host_name(name, sizeof name));
    EXPECT_GT(std::string(name).size(), 0u);
    char tiny[1];
    // A size of zero has no room even for a terminating zero, and the call must report failure.
    EXPECT_FALSE(get_host_name(tiny, 0));
}

}  // namespace
