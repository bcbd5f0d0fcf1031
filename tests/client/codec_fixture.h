// Octets as hexadecimal text for the agent's codec tests, and the server's
// own decoder and encoder for cross-checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"

namespace agenttest {

// "30 80 00 00" -> octets; blanks are ignored.
inline std::string hex(const std::string& text) {
    std::string out;
    // The first digit of a pair, held until its second comes; -1 while none is held. An odd digit
    // left at the end is dropped.
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // Whatever is no digit is passed over, not blanks alone, even between the two digits of
        // one octet.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            // "3F" gives 3 * 16 + 15 = 63.
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string hexOf(const std::string& octets) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned, 0x80 gives the indices 8 and 0; as a negative signed char it would make c
    // >> 4 point before the table.
    for (unsigned char c : octets) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The server's reading of one message.
inline std::unique_ptr<protocol::BerValue> serverDecode(const std::string& octets) {
    static const protocol::guiProtocol gui;
    protocol::BerParser parser(gui);
    parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                 protocol::BerParser::Stop::never);
    return parser.takeMessage();
}

inline std::string serverEncode(const protocol::BerValue& message) {
    const std::vector<uint8_t> octets = protocol::encode(message, false);
    return std::string(octets.begin(), octets.end());
}

}  // namespace agenttest
