// The pieces of a DNS message (RFC 1035) past its 12-byte header: writing a
// question, skipping one, and reading compressed names and resource records.
// Every operation works on a byte range: the datagram's start (the base of
// compression pointers), a position and an end. Numbers are big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace netcheck {

// A refusal of the codec; the text names the reason.
KELVUN_MESSAGE_EXCEPTION(EDnsError, error::MessageException);

inline constexpr size_t kDnsNameMax = 225;
inline constexpr size_t kDnsLabelMax = 63;
inline constexpr size_t kDnsDataMax = 1023;
// A reply is hostile once one name takes more pointers than this: a chain
// that loops would otherwise be followed forever.
inline constexpr int kDnsPointerMax = 127;

struct dns_record_t {
    std::string name;
    uint32_t type = 0;
    uint32_t class_ = 0;
    uint32_t ttl = 0;
    // For the name-valued types the name at the start of the data, as text;
    // for every other type the data bytes as they came.
    std::string data;
};

// The question for name (split at ".", empty labels dropped) with its type
// and class; gives the position after it. Refuses "DNS name too long",
// "DNS label too long" and "Not enough buffer space".
uint8_t* writeDnsQuestion(uint8_t* pos, uint8_t* end, std::string_view name, uint16_t type,
                          uint16_t qclass);

// The position after the question at pos.
const uint8_t* skipDnsQuestion(const uint8_t* start, const uint8_t* pos, const uint8_t* end);

// Appends the name at pos to result, every label followed by "." (the root
// gives nothing), and gives the position after it at its own place (after
// the first pointer where there is one).
const uint8_t* readDnsName(const uint8_t* start, const uint8_t* pos, const uint8_t* end,
                           std::string& result);

// Fills record from the resource record at pos; gives the position after it.
const uint8_t* readDnsRecord(const uint8_t* start, const uint8_t* pos, const uint8_t* end,
                             dns_record_t& record);

}  // namespace netcheck
