// The messages of SNMP versions 1 and 2c as BER values.
//
//   Message        SEQUENCE { version INTEGER, community OCTET STRING (at
//                  most 128), data PDU }
//   GetRequest     [0] c  { request-id INTEGER (signed), error-status
//   GetNextRequest [1] c    INTEGER (unsigned), error-index INTEGER
//   GetResponse    [2] c    (signed), variable-bindings SEQUENCE OF VarBind }
//   SetRequest     [3] c
//   Trap           [4] c  { enterprise OBJECT IDENTIFIER, agent-addr
//                  IpAddress, generic-trap ENUMERATED, specific-trap INTEGER
//                  (signed), time-stamp INTEGER (unsigned), variable-bindings }
//   VarBind        SEQUENCE { name OBJECT IDENTIFIER, value }
//
// Unlike the client protocol every element is written with a definite
// length: the contents of a constructed element are collected first, then
// its identifier, their length and the contents follow. A request for one
// identifier is therefore
//   30 L  02 01 v  04 n community  A0 L  02 n id  02 01 00  02 01 00
//         30 L  30 L  06 n name  05 00
//
// Reading takes only the current form; asking an element for a child in the
// legacy form is an assertion failure. Elements past the last field of an
// element are skipped. Every other unexpected tag is an EBer: "Tag mismatch,
// got <tag> expected <name>" for a field of one type, "Unexpected tag <tag>
// received in Union <Class>.this-><field>" for a choice. A datagram may also
// hold one bare application value (IpAddress to Counter64): it decodes, and
// the reader of responses refuses it as not a Message.
//
// Comparisons follow the generated message classes: equal when every field
// is, less (greater) when every field is; lists by their length first.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "protocol/ber_owned.h"
#include "protocol/ber_protocol.h"
#include "protocol/ber_value.h"
#include "server/snmp/wire/ber_object_identifier.h"
#include "server/snmp/wire/obj_id.h"

namespace protocol {

// Internal tags of the PDUs ([n] constructed) and of the application types.
constexpr int SNMP_GET_REQUEST = 5;
constexpr int SNMP_GET_NEXT_REQUEST = 13;
constexpr int SNMP_GET_RESPONSE = 21;
constexpr int SNMP_SET_REQUEST = 29;
constexpr int SNMP_TRAP = 37;
constexpr int BE_IP_ADDRESS = 2;

// The value kinds of a variable binding: the tag, the object made for it and
// the kind of snmp::Value it becomes (snmp_value.h numbers them alike).
enum class SnmpValueObject { null, unsigned32, unsigned64, string, objectId };
struct SnmpValueTag {
    int tag;
    SnmpValueObject object;
    std::size_t maxLength;  // strings only
    int32_t kind;
};
inline constexpr SnmpValueTag kSnmpValueTags[] = {
    {4, SnmpValueObject::null, 0, 0},                         // 80 noSuchObject
    {12, SnmpValueObject::null, 0, 1},                        // 81 noSuchInstance
    {20, SnmpValueObject::null, 0, 2},                        // 82 endOfMibView
    {BE_INTEGER, SnmpValueObject::unsigned32, 0, 3},          // 02 INTEGER
    {42, SnmpValueObject::unsigned32, 0, 3},                  // 45 [APPLICATION 5]
    {BE_STRING_CURRENT, SnmpValueObject::string, 1500, 4},    // 04 OCTET STRING
    {BE_OBJECT_IDENTIFIER, SnmpValueObject::objectId, 0, 5},  // 06
    {BE_NULL, SnmpValueObject::null, 0, 6},                   // 05 NULL
    {BE_IP_ADDRESS, SnmpValueObject::string, 4, 7},           // 40 IpAddress
    {10, SnmpValueObject::unsigned32, 0, 8},                  // 41 Counter32
    {18, SnmpValueObject::unsigned32, 0, 9},                  // 42 Gauge32
    {50, SnmpValueObject::unsigned64, 0, 10},                 // 46 Counter64
    {26, SnmpValueObject::unsigned32, 0, 11},                 // 43 TimeTicks
    {34, SnmpValueObject::string, 1500, 12},                  // 44 Opaque
};

// The row of a value tag, or null.
const SnmpValueTag* snmpValueTag(int tag);
// A new owning value object for a value tag, or null for another tag.
[[nodiscard]] BerValue* makeSnmpValue(int tag);

// A constructed SNMP element: written with a definite length, read in the
// current form only.
class SnmpConstructed : public BerConstructed {
  public:
    void write(BasicIo& io, bool legacy) const final;
    BerValue* newChild(unsigned index, int tag, bool legacy) final;

  protected:
    SnmpConstructed() = default;
    SnmpConstructed(const SnmpConstructed&) = default;
    virtual void writeContents(BasicIo& io) const = 0;
    virtual BerValue* newField(unsigned index, int tag) = 0;
};

class VarBind final : public SnmpConstructed {
  public:
    static constexpr TagPair kTags{BE_SEQ_LEGACY, BE_SEQ_CURRENT, "BE_VAR_BIND_LEGACY",
                                   "BE_VAR_BIND_CURRENT"};

    VarBind() = default;
    // A binding of a request: the name with a NULL value.
    explicit VarBind(ObjId name);
    VarBind(const VarBind& other);

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool legacy) const override { return kTags.of(legacy); }
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    int childCount() const override { return 2; }

    ObjId name;
    Owned<BerValue> value;

  private:
    void writeContents(BasicIo& io) const override;
    BerValue* newField(unsigned index, int tag) override;
};

using VarBindList = std::list<Owned<VarBind>>;

// SEQUENCE OF VarBind: a view on the variable bindings of a PDU while they
// are read or written.
class ListOfVarBind final : public BerConstructed {
  public:
    explicit ListOfVarBind(VarBindList* target) : target_(target) {}

    // A view is never copied.
    std::unique_ptr<BerValue> clone() const override;
    int tag(bool legacy) const override { return legacy ? BE_SEQ_LEGACY : BE_SEQ_CURRENT; }
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    void write(BasicIo& io, bool legacy) const override;
    BerValue* newChild(unsigned index, int tag, bool legacy) override;
    int childCount() const override { return 0; }
    bool isList() const override { return true; }

    static void write(BasicIo& io, const VarBindList& list);
    static bool equal(const VarBindList& a, const VarBindList& b);
    static bool less(const VarBindList& a, const VarBindList& b);

  private:
    VarBindList* target_;
};

// The fields that the four request and response PDUs share.
class Pdu : public SnmpConstructed {
  public:
    int childCount() const override { return 4; }
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;

    int32_t requestId = 0;
    uint32_t errorStatus = 0;
    int32_t errorIndex = 0;
    VarBindList variableBindings;

  protected:
    Pdu() = default;
    Pdu(const Pdu& other) = default;

  private:
    void writeContents(BasicIo& io) const override;
    BerValue* newField(unsigned index, int tag) override;
};

#define SNMP_PDU_CLASS(Name, Number)                                                               \
    class Name final : public Pdu {                                                                \
      public:                                                                                      \
        static constexpr TagPair kTags{(Number)*8 + 3, (Number)*8 + 5,                             \
                                       "[APPLICATION " #Number "]", "[" #Number "]"};              \
        Name() = default;                                                                          \
        Name(const Name& other) = default;                                                         \
        std::unique_ptr<BerValue> clone() const override { return std::make_unique<Name>(*this); } \
        int tag(bool legacy) const override { return kTags.of(legacy); }                           \
    };
SNMP_PDU_CLASS(GetRequest, 0)
SNMP_PDU_CLASS(GetNextRequest, 1)
SNMP_PDU_CLASS(GetResponse, 2)
SNMP_PDU_CLASS(SetRequest, 3)
#undef SNMP_PDU_CLASS

// The generic-trap code of an SNMPv1 Trap.
class GenericTrap final : public BerEnumerated {
  public:
    explicit GenericTrap(int32_t* target) : BerEnumerated(target) {}
    GenericTrap(const GenericTrap& other) = default;
    std::unique_ptr<BerValue> clone() const override;
};

class Trap final : public SnmpConstructed {
  public:
    static constexpr TagPair kTags{35, SNMP_TRAP, "[APPLICATION 4]", "[4]"};

    Trap() = default;
    Trap(const Trap& other) = default;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool legacy) const override { return kTags.of(legacy); }
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    int childCount() const override { return 6; }

    ObjId enterprise;
    std::string agentAddr;
    int32_t genericTrap = 0;
    int32_t specificTrap = 0;
    uint32_t timeStamp = 0;
    VarBindList variableBindings;

  private:
    void writeContents(BasicIo& io) const override;
    BerValue* newField(unsigned index, int tag) override;
};

class Message final : public SnmpConstructed {
  public:
    static constexpr TagPair kTags = kSeqTags;
    static constexpr std::size_t kMaxCommunity = 128;

    Message() = default;
    Message(const Message& other) = default;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool legacy) const override { return kTags.of(legacy); }
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    int childCount() const override { return 3; }

    // 0 SNMPv1, 1 SNMPv2c.
    uint32_t version = 0;
    std::string community;
    // One of the PDUs above.
    Owned<BerValue> data;

  private:
    void writeContents(BasicIo& io) const override;
    BerValue* newField(unsigned index, int tag) override;
};

// The factory of top-level values: a Message for SEQUENCE, a bare value for
// the application tags IpAddress to Counter64.
class SnmpProtocol final : public BerProtocol {
  public:
    std::unique_ptr<BerValue> create(int tag, bool legacy) const override;
    bool makesPrimitives() const override { return true; }
};

extern const SnmpProtocol snmpProtocol;

}  // namespace protocol
