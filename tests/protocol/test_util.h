// Helpers of the protocol tests: octets from hex text, and feeding contents
// to a value object the way the reader does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ber_value.h"
#include "protocol/string_io.h"

namespace protocol::test {

inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& octets) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t o : octets) {
        if (!out.empty()) out += ' ';
        out += digits[o >> 4];
        out += digits[o & 15];
    }
    return out;
}

inline std::string encodeHex(const BerValue& value, bool legacy = false) {
    return toHex(encode(value, legacy));
}

// Hands the contents to a primitive value and finishes it.
inline void feed(BerPrimitive& value, const std::vector<uint8_t>& contents) {
    value.readBegin(contents.size());
    if (!contents.empty()) value.readData(contents.data(), contents.size());
    value.readDone();
}

// The message text of the exception fn raises, or "" when none.
template <typename F>
std::string berError(F&& fn) {
    try {
        fn();
    } catch (const EBer& e) {
        return e.message();
    }
    return "";
}

}  // namespace protocol::test

#include "protocol/ber_parser.h"

namespace protocol::test {

// Decodes one message from the octets, delivered whole.
inline std::unique_ptr<BerValue> decode(const BerProtocol& protocol,
                                        const std::vector<uint8_t>& octets, bool legacy = false) {
    BerParser parser(protocol, legacy);
    parser.parse(octets.data(), octets.size(), BerParser::Stop::whileMessageWaits);
    return parser.takeMessage();
}

// The full text (message and context) of the EBer that decoding raises.
inline std::string decodeError(const BerProtocol& protocol, const std::vector<uint8_t>& octets,
                               bool legacy = false) {
    try {
        BerParser parser(protocol, legacy);
        parser.parse(octets.data(), octets.size(), BerParser::Stop::never);
    } catch (const EBer& e) {
        return e.toString();
    }
    return "";
}

}  // namespace protocol::test
