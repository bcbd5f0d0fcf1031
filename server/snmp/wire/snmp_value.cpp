/*
 * Turns a decoded BER object into a kind plus a variant payload and hands the payload back through
 * typed accessors. The tag's table row decides both the kind and the payload alternative to fill.
 * Each accessor then tests kind and alternative together, so a mismatch throws and no number is
 * widened, narrowed or formatted as text.
 */
#include "server/snmp/wire/snmp_value.h"

#include <typeinfo>
#include <utility>

#include "common/errors.h"
#include "common/type_name.h"
#include "server/snmp/wire/ber_object_identifier.h"
#include "server/snmp/wire/snmp_messages.h"

namespace snmp {

Value::Value(const protocol::BerValue& object) {
    const int tag = object.tag(false);
    const protocol::SnmpValueTag* row = protocol::snmpValueTag(tag);
    if (row == nullptr) {
        throw error::EFatal("Unknown type (" + std::to_string(tag) + ", " +
                            kvtype::nameOf(typeid(object)) + ") in Value constructor!");
    }
    // The cast is unchecked: the table's kind numbers and the Kind enumerators must stay equal, or
    // values get the wrong kind.
    kind_ = static_cast<Kind>(row->kind);
    switch (row->object) {
        // payload_ stays std::monostate, so all four accessors throw for such a value and kind()
        // alone tells what it is.
        case protocol::SnmpValueObject::null:
            break;
        case protocol::SnmpValueObject::unsigned32: {
            // The pointer form of dynamic_cast gives null on a mismatch, which lets the failure
            // surface as EFatal instead of std::bad_cast.
            const auto* i = dynamic_cast<const protocol::BerIntegerTemplate<uint32_t>*>(&object);
            if (i == nullptr) {
                throw error::EFatal(
                    "Got integer-typed BerValue which could not typecasted to BerUnsignedInteger");
            }
            payload_ = i->value();
            break;
        }
        case protocol::SnmpValueObject::unsigned64: {
            const auto* i = dynamic_cast<const protocol::BerIntegerTemplate<uint64_t>*>(&object);
            if (i == nullptr) {
                throw error::EFatal(
                    "Got integer64-typed BerValue which could not typecasted to "
                    "BerUnsignedInteger64");
            }
            payload_ = i->value();
            break;
        }
        case protocol::SnmpValueObject::string: {
            const auto* s = dynamic_cast<const protocol::BerString*>(&object);
            if (s == nullptr) {
                throw error::EFatal(
                    "Got string-typed BerValue which could not typecasted to BerString");
            }
            payload_ = s->value();
            break;
        }
        case protocol::SnmpValueObject::objectId: {
            const auto* o = dynamic_cast<const protocol::BerObjectIdentifier*>(&object);
            if (o == nullptr) {
                throw error::EFatal(
                    "Got objectid-typed BerValue which could not typecasted to "
                    "BerObjectIdentifier");
            }
            payload_ = o->value();
            break;
        }
    }
}

// Kind and payload are not matched here: Value(OctetString, uint32_t{5}) constructs, but then
// toInt() fails on the kind and toString() on the alternative.
Value::Value(Kind kind, uint32_t number) : kind_(kind), payload_(number) {}
Value::Value(Kind kind, uint64_t number) : kind_(kind), payload_(number) {}
Value::Value(Kind kind, std::string bytes) : kind_(kind), payload_(std::move(bytes)) {}
Value::Value(ObjId id) : kind_(ObjectId), payload_(std::move(id)) {}
// Even a numeric kind gets no default number: toInt() on Value(Integer) throws rather than
// returning 0.
Value::Value(Kind kind) : kind_(kind) {}

uint32_t Value::toInt() const {
    const bool numeric =
        kind_ == Integer || kind_ == Counter32 || kind_ == Gauge32 || kind_ == TimeTicks;
    if (const auto* n = std::get_if<uint32_t>(&payload_); n != nullptr && numeric) return *n;
    throw error::EFatal("Value is not int compatible");
}

uint64_t Value::toInt64() const {
    // A Counter32 holding 7 is refused here, since its payload is the uint32_t alternative.
    if (const auto* n = std::get_if<uint64_t>(&payload_); n != nullptr && kind_ == Counter64) {
        return *n;
    }
    throw error::EFatal("Value is not int64 compatible");
}

// The reference points into payload_, so it must not outlive this Value or an assignment to it.
const std::string& Value::toString() const {
    const bool bytes = kind_ == OctetString || kind_ == IpAddress || kind_ == Opaque;
    if (const auto* s = std::get_if<std::string>(&payload_); s != nullptr && bytes) return *s;
    throw error::EFatal("Value is not string compatible");
}

const ObjId& Value::toObjId() const {
    if (const auto* o = std::get_if<ObjId>(&payload_); o != nullptr && kind_ == ObjectId) {
        return *o;
    }
    throw error::EFatal("Value is not ObjId compatible");
}

}  // namespace snmp
