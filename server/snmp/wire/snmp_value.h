// The decoded value of one SNMP variable: its kind and, by kind, a 32-bit
// number, a 64-bit number, bytes or an object identifier. Copies are deep.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "protocol/ber_value.h"
#include "server/snmp/wire/obj_id.h"

namespace snmp {

class Value {
  public:
    // The numbers of the value tags' table (snmp_messages.h).
    enum Kind : int32_t {
        NoSuchObject = 0,
        NoSuchInstance = 1,
        EndOfMibView = 2,
        Integer = 3,
        OctetString = 4,
        ObjectId = 5,
        Null = 6,
        IpAddress = 7,
        Counter32 = 8,
        Gauge32 = 9,
        Counter64 = 10,
        TimeTicks = 11,
        Opaque = 12,
    };

    // From a value object of a variable binding. A tag outside the table, or
    // an object of another class than its tag calls for, raises EFatal.
    explicit Value(const protocol::BerValue& object);
    Value(Kind kind, uint32_t number);
    Value(Kind kind, uint64_t number);
    Value(Kind kind, std::string bytes);
    explicit Value(ObjId id);
    // A kind without payload.
    explicit Value(Kind kind);

    Kind kind() const { return kind_; }

    // Integer, Counter32, Gauge32, TimeTicks; else EFatal "Value is not int
    // compatible".
    uint32_t toInt() const;
    // Counter64; else EFatal "Value is not int64 compatible".
    uint64_t toInt64() const;
    // OctetString, IpAddress, Opaque; else EFatal "Value is not string
    // compatible".
    const std::string& toString() const;
    // ObjectId; else EFatal "Value is not ObjId compatible".
    const ObjId& toObjId() const;

    friend bool operator==(const Value& a, const Value& b) = default;

  private:
    Kind kind_;
    std::variant<std::monostate, uint32_t, uint64_t, std::string, ObjId> payload_;
};

}  // namespace snmp
