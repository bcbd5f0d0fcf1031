// Plain values in and out of client-protocol properties.
//
// The type word of a property holds the type code in its low 17 bits (bit
// 16 marks an enumeration, whose number is in bits 0..15) and flags above
// them. Encoders store the whole word and a new value alternative; an
// encoder given a code it does not serve is a programming error. Decoders
// compare only the codes: a property of another code, or one holding another
// alternative (NullProp included), is errors::tql code 9, and the output is
// written only when every check passed. There is no decoder for nulls: a
// caller that may meet one tests Property data for NullProp first.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "protocol/messages_object.h"

namespace tql {

constexpr uint32_t TYPE_CODE_MASK = 0x1ffff;
constexpr uint32_t TYPE_ENUM_BIT = 0x10000;

inline uint32_t typeCode(uint32_t type) { return type & TYPE_CODE_MASK; }

// Codes carried as UnsignedIntProp: 2, 10, enumerations, and every code
// with bits 0, 2 and 3 set (13, the gid, and also 15, 29, ...).
bool isUnsignedCode(uint32_t code);

// Whether the property holds NullProp (or no alternative at all).
bool holdsNull(const protocol::Property& p);

// A property with no value, of any type.
void encode(protocol::Property& p, const std::string& name, uint32_t type);
void encode(protocol::Property& p, const std::string& name, uint32_t type, bool value);
void encode(protocol::Property& p, const std::string& name, uint32_t type, double value);
void encode(protocol::Property& p, const std::string& name, uint32_t type, int32_t value);
void encode(protocol::Property& p, const std::string& name, uint32_t type, uint32_t value);
void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::string& value);
void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::list<std::string>& value);
void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::vector<uint32_t>& value);
// Code 17 carries the whole value; a date (code 5) travels in 32 bits, and
// one beyond them is error::ERange, the property unchanged.
void encode(protocol::Property& p, const std::string& name, uint32_t type, int64_t value);
void encode(protocol::Property& p, const std::string& name, uint32_t type, uint64_t value);
void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const security::BigNum& value);
void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::vector<uint8_t>& value);

void decode(const protocol::Property& p, uint32_t expected, bool& out);
void decode(const protocol::Property& p, uint32_t expected, double& out);
void decode(const protocol::Property& p, uint32_t expected, int32_t& out);
void decode(const protocol::Property& p, uint32_t expected, uint32_t& out);
void decode(const protocol::Property& p, uint32_t expected, std::string& out);
void decode(const protocol::Property& p, uint32_t expected, std::list<std::string>& out);
void decode(const protocol::Property& p, uint32_t expected, std::vector<uint8_t>& out);
void decode(const protocol::Property& p, uint32_t expected, std::list<uint32_t>& out);
void decode(const protocol::Property& p, uint32_t expected, int64_t& out);
void decode(const protocol::Property& p, uint32_t expected, uint64_t& out);
void decode(const protocol::Property& p, uint32_t expected, security::BigNum& out);

}  // namespace tql
