// The value classes of the client protocol's BER encoding.
//
// A value object does not hold the data of a message: it is bound to storage
// elsewhere (a field of a message, an element of a list) and writes from it
// or reads into it. Encoding is one call of write() on the message, which
// writes its identifier, the indefinite length 0x80, one short-lived value
// object per field and the end-of-contents octets 00 00. Decoding is driven
// by a reader (ber_parser.h) that asks the open constructed value for a value
// object per element (newChild), hands it the element's contents and
// finishes it (readDone).
//
// Encoding rules, for both forms:
//   identifier  tag number 0..30: one octet class<<6 | constructed<<5 | number;
//               31 and above: class<<6 | constructed<<5 | 31, then the number
//               in base 128, most significant group first, bit 8 on all but
//               the last octet.
//   length      primitive: definite and minimal (< 128 one octet; else
//               0x80 + n and n octets, n 1..4); constructed: always written
//               indefinite (0x80 ... 00 00), read either way.
//   INTEGER     minimal two's complement; an unsigned value whose top bit is
//               set gets a leading 00.
//   ENUMERATED  0 has no content octet; otherwise the octets of the 32-bit
//               value from the first that any higher bit needs.
//   REAL        0 (either sign): no octets; NaN 60; +inf 40; -inf 41; any
//               other value 00 followed by the "%e" text in the C locale.
//
// Bound value objects (ownsTarget false) are short-lived adaptors; owning
// ones (ownsTarget true) allocated their own storage and are held by a
// message as a union alternative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bignum.h"
#include "common/errors.h"
#include "protocol/ber_tags.h"

namespace protocol {

// Bad encoded data, and values that cannot be encoded.
KELVUN_MESSAGE_EXCEPTION(EBer, error::EParseError);

// What reading one message may build. Besides the octets of a message, a
// peer chooses how many objects they make: a 16 MiB message of empty
// elements would build hundreds of megabytes of list nodes. The reader opens
// a budget for each message it reads; the code that builds objects from a
// peer's octets charges it before it allocates, at least the object's own
// size plus its heap bytes, and a charge beyond the bound raises EBer
// "Message exceeds maximum decoded size of 67108864" before anything is
// allocated for it.
class BuildBudget {
  public:
    static constexpr uint64_t kMaxBuilt = 64u << 20;
    // What the allocator adds to each block (its header and rounding), so
    // that the charge never falls short of what the block takes.
    static constexpr std::size_t kAllocationOverhead = 16;

    void reset() { built_ = 0; }
    // Bytes charged since the last reset.
    uint64_t built() const { return built_; }
    // One allocation of bytes.
    void charge(std::size_t bytes);
    // Back to what was charged before an attempt whose objects were all
    // freed again.
    void rewind(uint64_t built) { built_ = built; }

  private:
    uint64_t built_ = 0;
};

// Charges one allocation of bytes to the budget of the message being read
// on this thread; nothing when no message is being read.
void chargeBuilt(std::size_t bytes);

// The bytes of one node of a std::list of T (two links and the element).
template <typename T>
constexpr std::size_t listNodeBytes() {
    return 2 * sizeof(void*) + sizeof(T);
}

// Makes a budget the one charged on this thread while it lives.
class BuildScope {
  public:
    explicit BuildScope(BuildBudget* budget);
    ~BuildScope();
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

  private:
    BuildBudget* previous_;
};

// The sink into which values are written.
class BasicIo {
  public:
    virtual ~BasicIo();
    virtual void write(const void* data, std::size_t count) = 0;
    virtual void flush() = 0;

    void writeTag(int tag);
    void writeLength(std::size_t length);
    void beginConstructed();
    void endConstructed();
    // Tag, length and contents of an ENUMERATED value.
    void writeEnumerated(unsigned value);

  protected:
    void writeOctet(uint8_t octet) { write(&octet, 1); }
};

class BerValue {
  public:
    BerValue(const BerValue&) = default;
    BerValue& operator=(const BerValue&) = default;
    virtual ~BerValue();

    // A BerConstructed, else a BerPrimitive: the reader's test, without a
    // dynamic cast per element.
    bool isConstructed() const { return constructed_; }

    // Value objects come from a per-thread pool of recycled blocks: reading
    // makes one per element and frees most of them at once.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    // An independent deep copy that owns its storage.
    [[nodiscard]] virtual std::unique_ptr<BerValue> clone() const = 0;
    // The internal tag value in the given form.
    virtual int tag(bool legacy) const = 0;
    // Called once after the contents or the last element have been read.
    virtual void readDone();
    virtual bool isEqual(const BerValue& other) const = 0;
    virtual bool isLess(const BerValue& other) const = 0;
    virtual bool isGreater(const BerValue& other) const = 0;
    // The complete encoding: identifier, length and contents.
    virtual void write(BasicIo& io, bool legacy) const = 0;

  protected:
    explicit BerValue(bool constructed) : constructed_(constructed) {}

  private:
    bool constructed_;
};

// A value whose contents are read as one octet string.
class BerPrimitive : public BerValue {
  public:
    // The announced content length, held against the class maximum.
    virtual void readBegin(std::size_t length);
    // The next piece of the contents.
    virtual void readData(const uint8_t* data, std::size_t count);

    // An owning value belongs to its message; the reader deletes only bound
    // ones after reading.
    bool ownsTarget() const { return ownsTarget_; }

  protected:
    explicit BerPrimitive(bool ownsTarget) : BerValue(false), ownsTarget_(ownsTarget) {}
    BerPrimitive(const BerPrimitive& other) : BerValue(other), ownsTarget_(true) {}
    BerPrimitive& operator=(const BerPrimitive&) = delete;

  private:
    bool ownsTarget_;
};

// A value made of elements: messages, element classes, lists, skippers.
class BerConstructed : public BerValue {
  public:
    BerConstructed() : BerValue(true) {}

    // A value object for the element at index whose tag was tag. The reader
    // deletes it after reading when it is a bound primitive or isList() is
    // true; otherwise it belongs to this value.
    virtual BerValue* newChild(unsigned index, int tag, bool legacy) = 0;
    // The minimum number of elements.
    virtual int childCount() const = 0;
    // True for lists, sets and the constructed skipper.
    virtual bool isList() const;
    // Reads one element whole from octets that hold all of it, from just
    // after its identifier and indefinite length up to and including its
    // end-of-contents, and returns the octets it took; 0 when it was not
    // taken (this value reads none so, or the octets are not all there or
    // not in the common form), and then nothing was added.
    virtual std::size_t readElementWhole(int tag, const uint8_t* data, std::size_t count,
                                         bool legacy);
};

// Primitive contents buffered whole, up to a maximum length.
class BerShortValue : public BerPrimitive {
  public:
    ~BerShortValue() override;

    void readBegin(std::size_t length) override;
    void readData(const uint8_t* data, std::size_t count) override;

    // Short values compare what was received, not the bound values.
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;

    std::size_t maxLength() const { return maxLength_; }

  protected:
    BerShortValue(std::size_t maxLength, bool ownsTarget)
        : BerPrimitive(ownsTarget), maxLength_(maxLength) {}
    BerShortValue(const BerShortValue& other);

    const uint8_t* content() const { return heap_ ? heap_.get() : inline_; }
    std::size_t received() const { return received_; }

  private:
    static constexpr std::size_t kInline = 64;

    std::size_t received_ = 0;
    std::size_t announced_ = 0;
    std::size_t maxLength_;
    uint8_t inline_[kInline];
    std::unique_ptr<uint8_t[]> heap_;
};

class BerBoolean final : public BerShortValue {
  public:
    BerBoolean(bool* target, int tag);
    BerBoolean(const BerBoolean& other);
    ~BerBoolean() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readDone() override;
    void write(BasicIo& io, bool legacy) const override;
    bool value() const { return *target_; }

    static void encode(BasicIo& io, int tag, bool value);

  private:
    bool own_ = false;
    bool* target_;
    int tag_;
};

class BerReal final : public BerShortValue {
  public:
    BerReal(double* target, int tag);
    explicit BerReal(int tag);
    BerReal(double value, int tag);
    BerReal(const BerReal& other);
    ~BerReal() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readDone() override;
    void write(BasicIo& io, bool legacy) const override;
    double value() const { return *target_; }

    static void encode(BasicIo& io, int tag, double value);

  private:
    double own_ = 0.0;
    double* target_;
    int tag_;
};

// The printable type words of the integer widths, as the range errors give
// them.
template <typename T>
struct BerIntegerName;
template <>
struct BerIntegerName<int32_t> {
    static constexpr const char* text = "int";
};
template <>
struct BerIntegerName<uint32_t> {
    static constexpr const char* text = "unsigned int";
};
template <>
struct BerIntegerName<int64_t> {
    static constexpr const char* text = "__int64";
};
template <>
struct BerIntegerName<uint64_t> {
    static constexpr const char* text = "unsigned __int64";
};

// INTEGER of one of four widths with a range enforced on writing and reading.
template <typename T>
class BerIntegerTemplate final : public BerShortValue {
  public:
    static constexpr bool kSigned = static_cast<T>(-1) < T(0);
    // Content octets: the width, plus a leading zero octet for unsigned.
    static constexpr std::size_t kMaxLength = sizeof(T) + (kSigned ? 0 : 1);

    BerIntegerTemplate(T* target, T minimum, T maximum, int tag);
    // Owning: own value, set by reading.
    BerIntegerTemplate(T minimum, T maximum, int tag);
    // Owning: own value holding value, full range of T.
    BerIntegerTemplate(T value, int tag);
    BerIntegerTemplate(const BerIntegerTemplate& other);
    ~BerIntegerTemplate() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readDone() override;
    void write(BasicIo& io, bool legacy) const override;
    T value() const { return *target_; }
    T minimum() const { return minimum_; }
    T maximum() const { return maximum_; }

    // Range check and encoding of one value; nothing is written when the
    // value is out of range.
    static void encode(BasicIo& io, int tag, T value, T minimum, T maximum);

  private:
    T own_ = 0;
    T* target_;
    T minimum_;
    T maximum_;
    int tag_;
};

extern template class BerIntegerTemplate<int32_t>;
extern template class BerIntegerTemplate<uint32_t>;
extern template class BerIntegerTemplate<int64_t>;
extern template class BerIntegerTemplate<uint64_t>;

// An unsigned big number: big-endian magnitude without leading zero octets
// and without a sign octet; zero has no content octets.
class BerBigNum final : public BerShortValue {
  public:
    static constexpr std::size_t kMaxLength = 1040;

    BerBigNum(security::BigNum* target, int tag);
    // Owning: own number, set by reading.
    explicit BerBigNum(int tag);
    BerBigNum(const BerBigNum& other);
    ~BerBigNum() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readDone() override;
    void write(BasicIo& io, bool legacy) const override;
    const security::BigNum& value() const { return *target_; }

    static void encode(BasicIo& io, int tag, const security::BigNum& value);

  private:
    security::BigNum own_;
    security::BigNum* target_;
    int tag_;
};

class BerNull final : public BerShortValue {
  public:
    // ownsTarget only tells the reader whether to delete the object.
    BerNull(int tag, bool ownsTarget);
    BerNull(const BerNull& other);
    ~BerNull() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void write(BasicIo& io, bool legacy) const override;

    static void encode(BasicIo& io, int tag);

  private:
    int tag_;
};

// Base of the enumeration value classes: ENUMERATED bound to a signed
// 32-bit field, without a range check.
class BerEnumerated : public BerShortValue {
  public:
    ~BerEnumerated() override;

    int tag(bool) const override { return BE_ENUMERATED; }
    void readDone() override;
    void write(BasicIo& io, bool legacy) const override;
    int32_t value() const { return *target_; }

  protected:
    explicit BerEnumerated(int32_t* target);
    BerEnumerated(const BerEnumerated& other);

  private:
    int32_t own_ = 0;
    int32_t* target_;
};

// The enumeration classes differ only in their name.
#define BER_ENUMERATION_CLASS(Name)                                                                \
    class Name final : public BerEnumerated {                                                      \
      public:                                                                                      \
        explicit Name(int32_t* target) : BerEnumerated(target) {}                                  \
        Name(const Name& other) = default;                                                         \
        std::unique_ptr<BerValue> clone() const override { return std::make_unique<Name>(*this); } \
    };
#include "protocol/ber_enumerations.def"
#undef BER_ENUMERATION_CLASS

// A string field: the contents are appended to the bound string.
class BerString final : public BerPrimitive {
  public:
    BerString(std::string* target, std::size_t maxLength, int tag);
    // Owning: own empty string.
    BerString(std::size_t maxLength, int tag);
    BerString(const BerString& other);
    ~BerString() override;

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readBegin(std::size_t length) override;
    void readData(const uint8_t* data, std::size_t count) override;
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    void write(BasicIo& io, bool legacy) const override;

    const std::string& value() const { return *target_; }
    std::size_t maxLength() const { return maxLength_; }

    static void encode(BasicIo& io, int tag, const std::string& value, std::size_t maxLength);

  private:
    std::string own_;
    std::string* target_;
    std::size_t maxLength_;
    int tag_;
};

// "Tag mismatch, got <tag> expected <name>".
[[noreturn]] void throwTagMismatch(int tag, const char* expectedName);

}  // namespace protocol
