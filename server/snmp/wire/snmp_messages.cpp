#include "server/snmp/wire/snmp_messages.h"

#include <cstdint>
#include <limits>
#include <typeinfo>
#include <vector>

#include "common/errors.h"
#include "common/type_name.h"
#include "protocol/ber_list.h"
#include "protocol/string_io.h"

namespace protocol {

namespace {

template <typename T>
bool ownedEqual(const Owned<T>& a, const Owned<T>& b) {
    if (!a || !b) return !a && !b;
    return a.get() == b.get() || a->isEqual(*b);
}

// A present value is greater than an absent one.
template <typename T>
bool ownedLess(const Owned<T>& a, const Owned<T>& b) {
    if (!a || !b) return !a && b;
    return a->isLess(*b);
}

[[noreturn]] void throwUnexpected(int tag, const char* where) {
    throw EBer("Unexpected tag " + std::to_string(tag) + " received in Union " + where);
}

void expectTag(int tag, int expected, const char* name) {
    if (tag != expected) throwTagMismatch(tag, name);
}

// Bound integer fields of the PDUs and the Message.
BerValue* signedField(int32_t* target) {
    return new BerIntegerTemplate<int32_t>(target, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max(), BE_INTEGER);
}

BerValue* unsignedField(uint32_t* target) {
    return new BerIntegerTemplate<uint32_t>(target, 0, std::numeric_limits<uint32_t>::max(),
                                            BE_INTEGER);
}

void writeSigned(BasicIo& io, int32_t value) {
    BerIntegerTemplate<int32_t>::encode(io, BE_INTEGER, value, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max());
}

void writeUnsigned(BasicIo& io, uint32_t value) {
    BerIntegerTemplate<uint32_t>::encode(io, BE_INTEGER, value, 0,
                                         std::numeric_limits<uint32_t>::max());
}

// The identifier, definite length and contents of a constructed element.
void writeConstructed(BasicIo& io, int tag, const std::vector<uint8_t>& contents) {
    io.writeTag(tag);
    io.writeLength(contents.size());
    if (!contents.empty()) io.write(contents.data(), contents.size());
}

}  // namespace

// ---- value kinds ----

const SnmpValueTag* snmpValueTag(int tag) {
    for (const SnmpValueTag& row : kSnmpValueTags) {
        if (row.tag == tag) return &row;
    }
    return nullptr;
}

BerValue* makeSnmpValue(int tag) {
    const SnmpValueTag* row = snmpValueTag(tag);
    if (row == nullptr) return nullptr;
    switch (row->object) {
        case SnmpValueObject::null:
            chargeBuilt(sizeof(BerNull));
            return new BerNull(tag, true);
        case SnmpValueObject::unsigned32:
            chargeBuilt(sizeof(BerIntegerTemplate<uint32_t>));
            return new BerIntegerTemplate<uint32_t>(0u, std::numeric_limits<uint32_t>::max(), tag);
        case SnmpValueObject::unsigned64:
            chargeBuilt(sizeof(BerIntegerTemplate<uint64_t>));
            return new BerIntegerTemplate<uint64_t>(uint64_t(0),
                                                    std::numeric_limits<uint64_t>::max(), tag);
        case SnmpValueObject::string:
            chargeBuilt(sizeof(BerString));
            return new BerString(row->maxLength, tag);
        case SnmpValueObject::objectId:
            chargeBuilt(sizeof(BerObjectIdentifier));
            return new BerObjectIdentifier(tag);
    }
    return nullptr;
}

// ---- SnmpConstructed ----

void SnmpConstructed::write(BasicIo& io, bool legacy) const {
    if (legacy) error::assertFail("Protocol does not support legacy");
    std::vector<uint8_t> contents;
    StringIo sink(&contents);
    writeContents(sink);
    writeConstructed(io, tag(false), contents);
}

BerValue* SnmpConstructed::newChild(unsigned index, int tag, bool legacy) {
    if (legacy) error::assertFail("Protocol does not support legacy");
    return newField(index, tag);
}

// ---- VarBind ----

VarBind::VarBind(ObjId name) : name(std::move(name)), value(new BerNull(BE_NULL, true)) {}

VarBind::VarBind(const VarBind& other)
    : SnmpConstructed(other), name(other.name), value(other.value) {}

std::unique_ptr<BerValue> VarBind::clone() const { return std::make_unique<VarBind>(*this); }

bool VarBind::isEqual(const BerValue& other) const {
    const auto* o = dynamic_cast<const VarBind*>(&other);
    return o != nullptr && name == o->name && ownedEqual(value, o->value);
}

bool VarBind::isLess(const BerValue& other) const {
    const auto* o = dynamic_cast<const VarBind*>(&other);
    return o != nullptr && name < o->name && ownedLess(value, o->value);
}

bool VarBind::isGreater(const BerValue& other) const {
    const auto* o = dynamic_cast<const VarBind*>(&other);
    return o != nullptr && o->name < name && ownedLess(o->value, value);
}

void VarBind::writeContents(BasicIo& io) const {
    BerObjectIdentifier::encode(io, BE_OBJECT_IDENTIFIER, name);
    if (!value) throw EBer("this->value is NULL during BER write");
    value->write(io, false);
}

BerValue* VarBind::newField(unsigned index, int tag) {
    switch (index) {
        case 0:
            expectTag(tag, BE_OBJECT_IDENTIFIER, "BE_OBJECT_IDENTIFIER");
            return new BerObjectIdentifier(&name, tag);
        case 1: {
            BerValue* made = makeSnmpValue(tag);
            if (made == nullptr) throwUnexpected(tag, "VarBind.this->value");
            value.reset(made);
            return made;
        }
        default:
            return makeSkipper(tag);
    }
}

// ---- ListOfVarBind ----

std::unique_ptr<BerValue> ListOfVarBind::clone() const {
    throw EBer("Copy constructor of ListOfVarBind invoked");
}

bool ListOfVarBind::isEqual(const BerValue& other) const {
    const auto* o = dynamic_cast<const ListOfVarBind*>(&other);
    return o != nullptr && equal(*target_, *o->target_);
}

bool ListOfVarBind::isLess(const BerValue& other) const {
    const auto* o = dynamic_cast<const ListOfVarBind*>(&other);
    return o != nullptr && less(*target_, *o->target_);
}

bool ListOfVarBind::isGreater(const BerValue& other) const {
    const auto* o = dynamic_cast<const ListOfVarBind*>(&other);
    return o != nullptr && less(*o->target_, *target_);
}

void ListOfVarBind::write(BasicIo& io, bool legacy) const {
    if (legacy) error::assertFail("Protocol does not support legacy");
    write(io, *target_);
}

void ListOfVarBind::write(BasicIo& io, const VarBindList& list) {
    std::vector<uint8_t> contents;
    StringIo sink(&contents);
    for (const Owned<VarBind>& binding : list) {
        if (!binding) error::assertFail("(*it) is NULL during BER write");
        binding->write(sink, false);
    }
    writeConstructed(io, BE_SEQ_CURRENT, contents);
}

BerValue* ListOfVarBind::newChild(unsigned, int tag, bool legacy) {
    // The slot comes first, as for every list of objects.
    chargeBuilt(listNodeBytes<Owned<VarBind>>());
    Owned<VarBind>& slot = target_->emplace_back();
    if (tag != VarBind::kTags.of(legacy)) throwTagMismatch(tag, VarBind::kTags.nameOf(legacy));
    chargeBuilt(sizeof(VarBind));
    slot.reset(new VarBind());
    return slot.get();
}

bool ListOfVarBind::equal(const VarBindList& a, const VarBindList& b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (!ownedEqual(*i, *j)) return false;
    }
    return true;
}

bool ListOfVarBind::less(const VarBindList& a, const VarBindList& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (ownedLess(*j, *i)) return false;
        if (ownedLess(*i, *j)) return true;
    }
    return false;
}

// ---- PDUs ----

bool Pdu::isEqual(const BerValue& other) const {
    if (typeid(other) != typeid(*this)) return false;
    const auto& o = static_cast<const Pdu&>(other);
    return requestId == o.requestId && errorStatus == o.errorStatus && errorIndex == o.errorIndex &&
           ListOfVarBind::equal(variableBindings, o.variableBindings);
}

bool Pdu::isLess(const BerValue& other) const {
    if (typeid(other) != typeid(*this)) return false;
    const auto& o = static_cast<const Pdu&>(other);
    return requestId < o.requestId && errorStatus < o.errorStatus && errorIndex < o.errorIndex &&
           ListOfVarBind::less(variableBindings, o.variableBindings);
}

bool Pdu::isGreater(const BerValue& other) const {
    if (typeid(other) != typeid(*this)) return false;
    return static_cast<const Pdu&>(other).isLess(*this);
}

void Pdu::writeContents(BasicIo& io) const {
    writeSigned(io, requestId);
    writeUnsigned(io, errorStatus);
    writeSigned(io, errorIndex);
    ListOfVarBind::write(io, variableBindings);
}

BerValue* Pdu::newField(unsigned index, int tag) {
    switch (index) {
        case 0:
            expectTag(tag, BE_INTEGER, "BE_INTEGER");
            return signedField(&requestId);
        case 1:
            expectTag(tag, BE_INTEGER, "BE_INTEGER");
            return unsignedField(&errorStatus);
        case 2:
            expectTag(tag, BE_INTEGER, "BE_INTEGER");
            return signedField(&errorIndex);
        case 3:
            expectTag(tag, BE_SEQ_CURRENT, "BE_SEQ_CURRENT");
            return new ListOfVarBind(&variableBindings);
        default:
            return makeSkipper(tag);
    }
}

// ---- Trap ----

std::unique_ptr<BerValue> GenericTrap::clone() const {
    return std::make_unique<GenericTrap>(*this);
}

std::unique_ptr<BerValue> Trap::clone() const { return std::make_unique<Trap>(*this); }

bool Trap::isEqual(const BerValue& other) const {
    const auto* o = dynamic_cast<const Trap*>(&other);
    return o != nullptr && enterprise == o->enterprise && agentAddr == o->agentAddr &&
           genericTrap == o->genericTrap && specificTrap == o->specificTrap &&
           timeStamp == o->timeStamp && ListOfVarBind::equal(variableBindings, o->variableBindings);
}

bool Trap::isLess(const BerValue& other) const {
    const auto* o = dynamic_cast<const Trap*>(&other);
    return o != nullptr && enterprise < o->enterprise && agentAddr < o->agentAddr &&
           genericTrap < o->genericTrap && specificTrap < o->specificTrap &&
           timeStamp < o->timeStamp && ListOfVarBind::less(variableBindings, o->variableBindings);
}

bool Trap::isGreater(const BerValue& other) const {
    const auto* o = dynamic_cast<const Trap*>(&other);
    return o != nullptr && o->isLess(*this);
}

void Trap::writeContents(BasicIo& io) const {
    BerObjectIdentifier::encode(io, BE_OBJECT_IDENTIFIER, enterprise);
    BerString::encode(io, BE_IP_ADDRESS, agentAddr, 4);
    io.writeEnumerated(static_cast<unsigned>(genericTrap));
    writeSigned(io, specificTrap);
    writeUnsigned(io, timeStamp);
    ListOfVarBind::write(io, variableBindings);
}

BerValue* Trap::newField(unsigned index, int tag) {
    switch (index) {
        case 0:
            expectTag(tag, BE_OBJECT_IDENTIFIER, "BE_OBJECT_IDENTIFIER");
            return new BerObjectIdentifier(&enterprise, tag);
        case 1:
            expectTag(tag, BE_IP_ADDRESS, "BE_IP_ADDRESS_CURRENT");
            return new BerString(&agentAddr, 4, tag);
        case 2:
            expectTag(tag, BE_ENUMERATED, "BE_ENUMERATED");
            return new GenericTrap(&genericTrap);
        case 3:
            expectTag(tag, BE_INTEGER, "BE_INTEGER");
            return signedField(&specificTrap);
        case 4:
            expectTag(tag, BE_INTEGER, "BE_INTEGER");
            return unsignedField(&timeStamp);
        case 5:
            expectTag(tag, BE_SEQ_CURRENT, "BE_SEQ_CURRENT");
            return new ListOfVarBind(&variableBindings);
        default:
            return makeSkipper(tag);
    }
}

// ---- Message ----

std::unique_ptr<BerValue> Message::clone() const { return std::make_unique<Message>(*this); }

bool Message::isEqual(const BerValue& other) const {
    const auto* o = dynamic_cast<const Message*>(&other);
    return o != nullptr && version == o->version && community == o->community &&
           ownedEqual(data, o->data);
}

bool Message::isLess(const BerValue& other) const {
    const auto* o = dynamic_cast<const Message*>(&other);
    return o != nullptr && version < o->version && community < o->community &&
           ownedLess(data, o->data);
}

bool Message::isGreater(const BerValue& other) const {
    const auto* o = dynamic_cast<const Message*>(&other);
    return o != nullptr && o->isLess(*this);
}

void Message::writeContents(BasicIo& io) const {
    writeUnsigned(io, version);
    BerString::encode(io, BE_STRING_CURRENT, community, kMaxCommunity);
    if (!data) throw EBer("this->data is NULL during BER write");
    data->write(io, false);
}

namespace {

template <typename T>
BerValue* adopt(Owned<BerValue>& slot) {
    chargeBuilt(sizeof(T));
    T* made = new T();
    slot.reset(made);
    return made;
}

}  // namespace

BerValue* Message::newField(unsigned index, int tag) {
    switch (index) {
        case 0:
            expectTag(tag, BE_INTEGER, "BE_INTEGER");
            return unsignedField(&version);
        case 1:
            expectTag(tag, BE_STRING_CURRENT, "BE_STRING_CURRENT");
            return new BerString(&community, kMaxCommunity, tag);
        case 2:
            switch (tag) {
                case SNMP_GET_REQUEST:
                    return adopt<GetRequest>(data);
                case SNMP_GET_NEXT_REQUEST:
                    return adopt<GetNextRequest>(data);
                case SNMP_GET_RESPONSE:
                    return adopt<GetResponse>(data);
                case SNMP_SET_REQUEST:
                    return adopt<SetRequest>(data);
                case SNMP_TRAP:
                    return adopt<Trap>(data);
                default:
                    throwUnexpected(tag, "Message.this->data");
            }
        default:
            return makeSkipper(tag);
    }
}

// ---- the factory ----

std::unique_ptr<BerValue> SnmpProtocol::create(int tag, bool) const {
    if (tag == BE_SEQ_CURRENT) {
        chargeBuilt(sizeof(Message));
        return std::make_unique<Message>();
    }
    // The application tags 0x40 to 0x46.
    if (tag % 8 == 2 && tag / 8 <= 6) return std::unique_ptr<BerValue>(makeSnmpValue(tag));
    throwUnknownTag(tag);
}

const SnmpProtocol snmpProtocol;

KELVUN_TYPE_NAME(Message, "class protocol::Message");
KELVUN_TYPE_NAME(GetRequest, "class protocol::GetRequest");
KELVUN_TYPE_NAME(GetNextRequest, "class protocol::GetNextRequest");
KELVUN_TYPE_NAME(GetResponse, "class protocol::GetResponse");
KELVUN_TYPE_NAME(SetRequest, "class protocol::SetRequest");
KELVUN_TYPE_NAME(Trap, "class protocol::Trap");
KELVUN_TYPE_NAME(VarBind, "class protocol::VarBind");
KELVUN_TYPE_NAME(ListOfVarBind, "class protocol::ListOfVarBind");
KELVUN_TYPE_NAME(GenericTrap, "class protocol::GenericTrap");

}  // namespace protocol
