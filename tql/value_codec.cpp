/*
 * Moves plain C++ values into protocol properties and back, with the type code deciding which
 * alternative carries the value. An encoder of a value checks the code against its C++ type, then
 * store writes the name, the whole type word and a fresh alternative. A decoder first checks the
 * expected code against its own C++ type, where a mismatch is an assertion failure, and then
 * checked compares it with the property, where a mismatch is an exception. The alternative stored
 * for a code must stay the one that the decoder for that code looks for.
 */
#include "tql/value_codec.h"

#include <limits>
#include <memory>
#include <utility>

#include "common/errors.h"

namespace tql {

bool isUnsignedCode(uint32_t code) {
    // The enumeration bit is part of the code, so enumeration 7 has code 0x10007 and passes
    // whatever its number. The last test needs bits 0, 2 and 3 together: 15 (binary 1111) passes,
    // 12 (1100) does not.
    return code == 2 || code == 10 || (code & TYPE_ENUM_BIT) != 0 || (code & 13) == 13;
}

bool holdsNull(const protocol::Property& p) {
    // An empty property counts as null, which is also the state store leaves behind when building
    // the new alternative throws.
    return !p.data || dynamic_cast<const protocol::NullProp*>(p.data.get()) != nullptr;
}

namespace {

[[noreturn]] void encodeMismatch(const char* what, const std::string& name) {
    error::assertFail(std::string("Type mismatch in tql::encode ") + what + ": " + name);
}

// The old alternative is let go before the new one is built, so an argument passed by reference
// must not point into the value p holds at the time.
template <typename Alt, typename... Args>
void store(protocol::Property& p, const std::string& name, uint32_t type, Args&&... args) {
    p.name = name;
    p.type = type;
    p.data.reset();
    if constexpr (sizeof...(Args) == 0)
        p.data.reset(new Alt());
    else
        p.data.reset(new Alt(std::forward<Args>(args)...));
}

// The checks every decoder makes after the caller checked that it serves
// `expected`: the codes agree, and the alternative is Alt.
template <typename Alt>
const Alt& checked(const protocol::Property& p, uint32_t expected, const char* null_text,
                   bool with_codes = true) {
    // Flag bits are masked off on both sides: 0x20003 and 3 both give code 3 and agree.
    uint32_t want = typeCode(expected);
    uint32_t got = typeCode(p.type);
    if (want != got) {
        std::string text = "Type mismatch for property: " + p.name;
        if (with_codes) text += ", wanted " + std::to_string(want) + " got " + std::to_string(got);
        throw errors::tql(9, std::move(text));
    }
    // The cast gives null for an empty pointer too, so a missing alternative, NullProp and an
    // alternative of another kind all end in the null text. The reference returned points into p
    // and lasts no longer than its present value.
    auto* alt = dynamic_cast<const Alt*>(p.data.get());
    if (alt == nullptr) throw errors::tql(9, null_text + p.name);
    return *alt;
}

[[noreturn]] void decodeMismatch(const std::string& text) { error::assertFail(text); }

}  // namespace

void encode(protocol::Property& p, const std::string& name, uint32_t type) {
    store<protocol::NullProp>(p, name, type);
}

// Overload choice prefers bool to std::string for a string literal, so text has to be passed as a
// std::string; a literal under code 6 would land here and fail the check.
void encode(protocol::Property& p, const std::string& name, uint32_t type, bool value) {
    if (typeCode(type) != 1) encodeMismatch("bool", name);
    store<protocol::BooleanProp>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type, double value) {
    if (typeCode(type) != 4) encodeMismatch("double", name);
    store<protocol::RealProp>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type, int32_t value) {
    // A date may be given as 32 bits here, yet it is read back through the int64_t decoder, since
    // the int32_t one serves code 3 alone.
    uint32_t code = typeCode(type);
    if (code != 3 && code != 5) encodeMismatch("int", name);
    store<protocol::SignedIntProp>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type, uint32_t value) {
    // Code 15 is accepted here and by the std::string encoder; the C++ type of the value then
    // decides the alternative, and only the decoder for that same type reads it.
    if (!isUnsignedCode(typeCode(type))) encodeMismatch("unsigned int", name);
    store<protocol::UnsignedIntProp>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::string& value) {
    uint32_t code = typeCode(type);
    if (code != 6 && code != 7 && code != 15) encodeMismatch("string", name);
    store<protocol::StringProp>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::list<std::string>& value) {
    uint32_t code = typeCode(type);
    if (code != 8 && code != 11) encodeMismatch("list<string>", name);
    // Codes 8 and 11 share this alternative. The copy is built from iterators, so its container
    // need not be a std::list.
    store<protocol::StringListProp>(
        p, name, type, decltype(protocol::StringListProp::values)(value.begin(), value.end()));
}

void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::vector<uint32_t>& value) {
    if (typeCode(type) != 14) encodeMismatch("vector<uint32_t>", name);
    store<protocol::UnsignedIntListProp>(
        p, name, type, decltype(protocol::UnsignedIntListProp::values)(value.begin(), value.end()));
}

void encode(protocol::Property& p, const std::string& name, uint32_t type, int64_t value) {
    uint32_t code = typeCode(type);
    if (code == 5) {
        // The wire holds 32 bits; cut to them the date would be stored as
        // some other one without a word.
        if (value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max())
            throw error::ERange("Date " + std::to_string(value) + " of property " + name +
                                " is beyond the 32 bits a date is sent in");
        // The cast loses nothing after the range test: 2147483647 is stored, while 2147483648 has
        // thrown before store touched p.
        store<protocol::SignedIntProp>(p, name, type, static_cast<int32_t>(value));
    } else if (code == 17)
        store<protocol::SignedInt64Prop>(p, name, type, value);
    else
        encodeMismatch("int64", name);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type, uint64_t value) {
    if (typeCode(type) != 16) encodeMismatch("uint64", name);
    store<protocol::UnsignedInt64Prop>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const security::BigNum& value) {
    if (typeCode(type) != 18) encodeMismatch("bignum", name);
    store<protocol::BigNumProp>(p, name, type, value);
}

void encode(protocol::Property& p, const std::string& name, uint32_t type,
            const std::vector<uint8_t>& value) {
    uint32_t code = typeCode(type);
    // Built from iterators and not from a terminated text, so zero bytes inside the value are
    // kept.
    std::string bytes(value.begin(), value.end());
    if (code == 12)
        store<protocol::BlobProp>(p, name, type, std::move(bytes));
    else if (code == 19)
        store<protocol::LobProp>(p, name, type, std::move(bytes));
    else
        encodeMismatch("vector<uint8_t>", name);
}

void decode(const protocol::Property& p, uint32_t expected, bool& out) {
    if (typeCode(expected) != 1) decodeMismatch("Type mismatch in tql::decode bool");
    out = checked<protocol::BooleanProp>(p, expected, "Null given for boolean property: ", false)
              .value;
}

void decode(const protocol::Property& p, uint32_t expected, double& out) {
    if (typeCode(expected) != 4) decodeMismatch("Type mismatch in tql::decode real");
    out = checked<protocol::RealProp>(p, expected, "Null given for real property: ").value;
}

void decode(const protocol::Property& p, uint32_t expected, int32_t& out) {
    if (typeCode(expected) != 3) decodeMismatch("Type mismatch in tql::decode int :" + p.name);
    out = checked<protocol::SignedIntProp>(p, expected, "Null given for integer property: ").value;
}

void decode(const protocol::Property& p, uint32_t expected, uint32_t& out) {
    if (!isUnsignedCode(typeCode(expected)))
        decodeMismatch("Type mismatch in tql::decode uint/enum/index");
    out =
        checked<protocol::UnsignedIntProp>(p, expected, "Null given for unsigned property: ").value;
}

void decode(const protocol::Property& p, uint32_t expected, std::string& out) {
    uint32_t code = typeCode(expected);
    if (code != 6 && code != 7 && code != 15)
        decodeMismatch("Type mismatch in tql::decode string/object");
    out = checked<protocol::StringProp>(p, expected, "Null given for string property: ").value;
}

void decode(const protocol::Property& p, uint32_t expected, std::list<std::string>& out) {
    uint32_t code = typeCode(expected);
    if (code != 8 && code != 11) decodeMismatch("Type mismatch in tql::decode objectset");
    const auto& alt =
        checked<protocol::StringListProp>(p, expected, "Null given for slist property: ");
    out.assign(alt.values.begin(), alt.values.end());
}

void decode(const protocol::Property& p, uint32_t expected, std::vector<uint8_t>& out) {
    uint32_t code = typeCode(expected);
    // Points into the alternative p holds, so the bytes are copied once, into out. The last branch
    // below does not return, so the pointer is set wherever it is used.
    const std::string* bytes = nullptr;
    if (code == 12)
        bytes = &checked<protocol::BlobProp>(p, expected, "Null given for blob property: ").value;
    else if (code == 19)
        bytes = &checked<protocol::LobProp>(p, expected, "Null given for lob property: ").value;
    else
        decodeMismatch("Type mismatch in tql::decode vector<uint8_t>");
    out.assign(bytes->begin(), bytes->end());
}

void decode(const protocol::Property& p, uint32_t expected, std::list<uint32_t>& out) {
    if (typeCode(expected) != 14) decodeMismatch("Type mismatch in tql::decode list<uint32_t>");
    const auto& alt = checked<protocol::UnsignedIntListProp>(
        p, expected, "Null given for unsigned int list property: ");
    out.assign(alt.values.begin(), alt.values.end());
}

void decode(const protocol::Property& p, uint32_t expected, int64_t& out) {
    uint32_t code = typeCode(expected);
    // Widening keeps the sign, so a stored date of -1 arrives as -1.
    if (code == 5)
        out = checked<protocol::SignedIntProp>(p, expected, "Null given for time property: ").value;
    else if (code == 17)
        out = checked<protocol::SignedInt64Prop>(p, expected, "Null given for integer property: ")
                  .value;
    else
        decodeMismatch("Type mismatch in tql::decode int64 :" + p.name);
}

void decode(const protocol::Property& p, uint32_t expected, uint64_t& out) {
    // Code 17 is refused although it is 64 bits wide too: its values are signed and live in
    // another alternative.
    if (typeCode(expected) != 16) decodeMismatch("Type mismatch in tql::decode uint64 :" + p.name);
    out = checked<protocol::UnsignedInt64Prop>(p, expected, "Null given for integer property: ")
              .value;
}

void decode(const protocol::Property& p, uint32_t expected, security::BigNum& out) {
    if (typeCode(expected) != 18) decodeMismatch("Type mismatch in tql::decode bignum: " + p.name);
    out = checked<protocol::BigNumProp>(p, expected, "Null given for bignum property: ").value;
}

}  // namespace tql
