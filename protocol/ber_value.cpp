/*
 * Decodes and encodes the primitive BER values and holds what all value objects share. On input
 * readBegin() checks the announced length, readData() takes the contents in any number of pieces
 * and readDone() decodes them into the target, a variable of the caller or the object's own;
 * BerString appends to its target directly. On output write() passes on to encoders that send tag,
 * length and contents to a BasicIo. Two things are kept per thread: the current build budget,
 * which chargeBuilt() adds to, and the pool of freed blocks behind operator new and delete.
 */
#include "protocol/ber_value.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "common/errors.h"

namespace protocol {

// ---------------------------------------------------------------------------
// The budget of decoded objects

namespace {
// Null outside a BuildScope, and chargeBuilt() then does nothing, so values made outside parsing
// are not limited. Being per thread, it lets parsers on several threads use their own budgets
// without a lock.
thread_local BuildBudget* currentBudget = nullptr;
}  // namespace

void BuildBudget::charge(std::size_t bytes) {
    // Each charge adds a fixed overhead, so that many tiny objects reach the bound as well as a
    // few large ones. The sum stays raised when the charge is refused; the parser rewinds it after
    // a failed attempt to read an element whole.
    built_ += bytes + kAllocationOverhead;
    if (built_ > kMaxBuilt)
        throw EBer("Message exceeds maximum decoded size of " + std::to_string(kMaxBuilt));
}

void chargeBuilt(std::size_t bytes) {
    if (currentBudget != nullptr) currentBudget->charge(bytes);
}

BuildScope::BuildScope(BuildBudget* budget) : previous_(currentBudget) { currentBudget = budget; }

BuildScope::~BuildScope() { currentBudget = previous_; }

// ---------------------------------------------------------------------------
// The sink

BasicIo::~BasicIo() = default;

void BasicIo::writeTag(int tag) {
    const unsigned value = static_cast<unsigned>(tag);
    // Numbers up to 30 fit one octet, and 31 * 8 is 248. Narrowing to eight bits leaves the low
    // three tag bits on top: 129 gives 16 + 4128 = 4144 = 0x1030, written as 0x30.
    if (value < 248) {
        writeOctet(static_cast<uint8_t>((value / 8) + value * 32));
        return;
    }
    // High-tag form: class and constructed bits with 31, then the number in
    // base 128, most significant group first.
    uint8_t octets[8];
    // Filled from the end, since the last group is known first; it alone lacks the 0x80 mark. Tag
    // 1603 (number 200, application, constructed) becomes 7F 81 48.
    std::size_t n = sizeof(octets);
    unsigned number = value / 8;
    octets[--n] = static_cast<uint8_t>(number & 0x7F);
    number >>= 7;
    while (number != 0) {
        octets[--n] = static_cast<uint8_t>(0x80 | (number & 0x7F));
        number >>= 7;
    }
    const unsigned leading = octets[n] & 0x7F;
    if (leading < 1 || leading > 127) error::assertFail("Tag encoding failed");
    octets[--n] = static_cast<uint8_t>((value * 32) % 256 + 31);
    write(octets + n, sizeof(octets) - n);
}

void BasicIo::writeLength(std::size_t length) {
    const uint32_t value = static_cast<uint32_t>(length);
    if (value < 128) {
        writeOctet(static_cast<uint8_t>(value));
        return;
    }
    uint8_t octets[5];
    std::size_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t octet = static_cast<uint8_t>(value >> shift);
        // Drops leading zero octets only; zeros after the first octet kept must stay. 300 becomes
        // 82 01 2C and 65536 becomes 83 01 00 00.
        if (n == 0 && octet == 0) continue;
        octets[1 + n++] = octet;
    }
    octets[0] = static_cast<uint8_t>(0x80 + n);
    write(octets, n + 1);
}

// Takes the place of the length and marks it indefinite, so the size need not be known before the
// contents. The caller writes the tag first and must match each call with endConstructed().
void BasicIo::beginConstructed() { writeOctet(0x80); }

void BasicIo::endConstructed() {
    static const uint8_t eoc[2] = {0, 0};
    write(eoc, 2);
}

void BasicIo::writeEnumerated(unsigned value) {
    uint8_t octets[6];
    std::size_t n = 2;
    // Each mask includes the bits of the one before, so after the first octet written all lower
    // ones follow. It also reaches the top bit of the next lower octet, which keeps the sign: 127
    // becomes 0A 01 7F, but 128 becomes 0A 02 00 80. Zero has no contents, 0A 00, and
    // BerEnumerated::readDone() reads that as 0.
    if (value & 0xFF800000u) octets[n++] = static_cast<uint8_t>(value >> 24);
    if (value & 0xFFFF8000u) octets[n++] = static_cast<uint8_t>(value >> 16);
    if (value & 0xFFFFFF80u) octets[n++] = static_cast<uint8_t>(value >> 8);
    if (value != 0) octets[n++] = static_cast<uint8_t>(value);
    octets[0] = 0x0A;
    octets[1] = static_cast<uint8_t>(n - 2);
    write(octets, n);
}

// ---------------------------------------------------------------------------
// Bases

BerValue::~BerValue() = default;
void BerValue::readDone() {}

namespace {

// Under the address sanitizer a block is poisoned while it waits in the
// pool, and a handed-out block is addressable up to the object's size only:
// a use after delete or a write past the object is reported as it would be
// for a block of the heap.
#if defined(__SANITIZE_ADDRESS__)
void poison(void* block, std::size_t size) { ASAN_POISON_MEMORY_REGION(block, size); }
void unpoison(void* block, std::size_t size) { ASAN_UNPOISON_MEMORY_REGION(block, size); }
#else
void poison(void*, std::size_t) {}
void unpoison(void*, std::size_t) {}
#endif

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 32;  // blocks up to 496 octets
constexpr std::size_t kKeep = 1024;   // recycled blocks kept per size

// A linked list through the free blocks themselves: the first word of each holds the address of
// the next, so the list needs no memory of its own.
struct FreeList {
    void* head;
    std::size_t count;
};

// Trivially destructible, so that blocks freed after the thread's pool was
// drained (by objects destroyed late) still find valid state.
struct PoolState {
    FreeList lists[kClasses];
    bool drained;
};
thread_local PoolState pool;

struct PoolDrain {
    ~PoolDrain() {
        for (FreeList& list : pool.lists) {
            const std::size_t bytes = std::size_t(&list - pool.lists) * kGrain;
            while (list.head != nullptr) {
                void* block = list.head;
                // The link lies inside the poisoned block, so the block must be made readable
                // before the next head is taken from it.
                unpoison(block, bytes);
                list.head = *static_cast<void**>(block);
                ::operator delete(block);
            }
            list.count = 0;
        }
        pool.drained = true;
    }
};
thread_local PoolDrain drain;

}  // namespace

void* BerValue::operator new(std::size_t size) {
    // Rounds up to whole grains, and the number of grains picks the list: a 40-octet object uses
    // list 3, with blocks of 48 octets. Larger objects go to the heap, and operator delete makes
    // the same choice from the same size.
    const std::size_t grains = (size + kGrain - 1) / kGrain;
    if (grains >= kClasses) return ::operator new(size);
    FreeList& list = pool.lists[grains];
    void* block = list.head;
    if (block == nullptr) {
        (void)&drain;  // registers the drain of this thread
        block = ::operator new(grains* kGrain);
    } else {
        unpoison(block, grains * kGrain);
        list.head = *static_cast<void**>(block);
        --list.count;
    }
    poison(block, grains * kGrain);
    unpoison(block, size);
    return block;
}

void BerValue::operator delete(void* block, std::size_t size) {
    // The size must be the one the block was allocated with, since it alone picks the list; a
    // wrong one would later hand the block out for objects it cannot hold. The list is the
    // deleting thread's, so a block freed on another thread changes pools without a lock.
    const std::size_t grains = (size + kGrain - 1) / kGrain;
    if (grains >= kClasses) {
        ::operator delete(block);
        return;
    }
    unpoison(block, grains * kGrain);
    if (pool.drained || pool.lists[grains].count >= kKeep) {
        ::operator delete(block);
        return;
    }
    FreeList& list = pool.lists[grains];
    *static_cast<void**>(block) = list.head;
    list.head = block;
    ++list.count;
    poison(block, grains * kGrain);
}

// These defaults throw the contents away, so a class that overrides neither skips its element.
void BerPrimitive::readBegin(std::size_t) {}
void BerPrimitive::readData(const uint8_t*, std::size_t) {}

bool BerConstructed::isList() const { return false; }

// 0 tells the parser that nothing was taken and that it must parse the element in the ordinary
// way.
std::size_t BerConstructed::readElementWhole(int, const uint8_t*, std::size_t, bool) { return 0; }

void throwTagMismatch(int tag, const char* expectedName) {
    throw EBer("Tag mismatch, got " + std::to_string(tag) + " expected " + expectedName);
}

// ---------------------------------------------------------------------------
// Short values

BerShortValue::~BerShortValue() = default;

BerShortValue::BerShortValue(const BerShortValue& other)
    : BerPrimitive(other),
      received_(other.received_),
      announced_(other.announced_),
      maxLength_(other.maxLength_) {
    if (other.heap_) {
        // Sized by the announced length, not the received one, so a copy made in the middle of
        // reading still has room for the rest.
        heap_.reset(new uint8_t[announced_]);
        std::memcpy(heap_.get(), other.heap_.get(), received_);
    } else {
        std::memcpy(inline_, other.inline_, received_);
    }
}

void BerShortValue::readBegin(std::size_t length) {
    if (length > maxLength_) {
        throw EBer("Data value exceeds maximum allowed length " + std::to_string(length) + " > " +
                   std::to_string(maxLength_));
    }
    // Charged before the allocation, so a message over its budget is refused without getting the
    // buffer. Short contents use the array inside the object and cost nothing extra.
    if (length > kInline) chargeBuilt(length);
    heap_.reset(length > kInline ? new uint8_t[length] : nullptr);
    announced_ = length;
    received_ = 0;
}

void BerShortValue::readData(const uint8_t* data, std::size_t count) {
    const std::size_t room = announced_ - received_;
    if (count > room) count = room;
    uint8_t* buffer = heap_ ? heap_.get() : inline_;
    std::memcpy(buffer + received_, data, count);
    received_ += count;
}

bool BerShortValue::isEqual(const BerValue& other) const {
    // typeid compares exact classes, so this base version finds values of different classes
    // unequal. Within one class it compares the octets as received: contents 05 and 00 05 differ
    // although they are the same number.
    if (typeid(other) != typeid(*this)) return false;
    const auto& o = static_cast<const BerShortValue&>(other);
    return received_ == o.received_ && std::memcmp(content(), o.content(), received_) == 0;
}

bool BerShortValue::isLess(const BerValue& other) const {
    if (typeid(other) != typeid(*this)) return false;
    return received_ < static_cast<const BerShortValue&>(other).received_;
}

bool BerShortValue::isGreater(const BerValue& other) const {
    if (typeid(other) != typeid(*this)) return false;
    return received_ > static_cast<const BerShortValue&>(other).received_;
}

// ---------------------------------------------------------------------------
// BOOLEAN

BerBoolean::BerBoolean(bool* target, int tag)
    : BerShortValue(1, false), target_(target), tag_(tag) {}

// The copy takes the current value of the other's target into its own variable and points there,
// so decoding into the copy leaves the original's field alone. The copy constructors below that
// have a target do the same.
BerBoolean::BerBoolean(const BerBoolean& other)
    : BerShortValue(other), own_(*other.target_), target_(&own_), tag_(other.tag_) {}

BerBoolean::~BerBoolean() = default;

std::unique_ptr<BerValue> BerBoolean::clone() const { return std::make_unique<BerBoolean>(*this); }

void BerBoolean::readDone() { *target_ = received() >= 1 && content()[0] != 0; }

void BerBoolean::encode(BasicIo& io, int tag, bool value) {
    io.writeTag(tag);
    const uint8_t contents[2] = {1, static_cast<uint8_t>(value ? 1 : 0)};
    io.write(contents, 2);
}

void BerBoolean::write(BasicIo& io, bool) const { encode(io, tag_, *target_); }

// ---------------------------------------------------------------------------
// REAL

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

BerReal::BerReal(double* target, int tag) : BerShortValue(60, false), target_(target), tag_(tag) {}

BerReal::BerReal(int tag) : BerShortValue(60, true), target_(&own_), tag_(tag) {}

BerReal::BerReal(double value, int tag)
    : BerShortValue(60, true), own_(value), target_(&own_), tag_(tag) {}

BerReal::BerReal(const BerReal& other)
    : BerShortValue(other), own_(*other.target_), target_(&own_), tag_(other.tag_) {}

BerReal::~BerReal() = default;

std::unique_ptr<BerValue> BerReal::clone() const { return std::make_unique<BerReal>(*this); }

void BerReal::readDone() {
    const std::size_t n = received();
    if (n == 0) {
        *target_ = 0.0;
        return;
    }
    const uint8_t* c = content();
    switch (c[0]) {
        case 0x00: {
            // The common decimal texts without the C library's locale and
            // copy; what they leave (signs, spaces, hexadecimal, values out
            // of range) goes the C library's way below.
            const char* first = reinterpret_cast<const char*>(c + 1);
            const char* last = reinterpret_cast<const char*>(c + n);
            double quick = 0.0;
            const auto [stop, error] = std::from_chars(first, last, quick);
            // Both tests are needed, since from_chars() also succeeds on a prefix, as with 1.5x. A
            // text such as 1e999 is reported out of range here and becomes infinity through
            // strtod_l().
            if (error == std::errc() && stop == last) {
                *target_ = quick;
                return;
            }
            const std::string text(first, n - 1);
            char* end = nullptr;
            const double value = strtod_l(text.c_str(), &end, cLocale());
            // The number must reach to the end of the text, which also refuses a text with a zero
            // octet inside. Contents of a single 00 leave an empty text, whose end is its start,
            // so they read as 0.0.
            if (end == text.c_str() + text.size()) {
                *target_ = value;
            } else if (text == "nan") {
                *target_ = std::numeric_limits<double>::quiet_NaN();
            } else if (text == "inf") {
                *target_ = std::numeric_limits<double>::infinity();
            } else if (text == "-inf") {
                *target_ = -std::numeric_limits<double>::infinity();
            } else {
                throw EBer("Parse error in real number");
            }
            return;
        }
        case 0x40:
            *target_ = std::numeric_limits<double>::infinity();
            return;
        case 0x41:
            *target_ = -std::numeric_limits<double>::infinity();
            return;
        case 0x60:
            // Not a number arrives as zero.
            *target_ = 0.0;
            return;
        default:
            throw EBer("Unsupported real number format revceived");
    }
}

void BerReal::encode(BasicIo& io, int tag, double value) {
    io.writeTag(tag);
    // NaN and the infinities come first because to_chars() would write them as words. NaN goes out
    // as 60, which readDone() turns into 0.
    if (std::isnan(value)) {
        const uint8_t contents[2] = {1, 0x60};
        io.write(contents, 2);
        return;
    }
    if (std::isinf(value)) {
        const uint8_t contents[2] = {1, static_cast<uint8_t>(value > 0 ? 0x40 : 0x41)};
        io.write(contents, 2);
        return;
    }
    // Minus zero also compares equal here, so its sign is not sent. readDone() takes empty
    // contents back as 0.0.
    if (value == 0.0) {
        io.writeLength(0);
        return;
    }
    // The "%e" text: six decimals, "e", sign and at least two exponent
    // digits, independent of the process locale.
    char buffer[60];
    buffer[0] = 0x00;
    // Rounds to seven significant digits: 1.5 becomes the octet 00 and the twelve characters
    // 1.500000e+00, length 13, while a third comes back as 0.3333333.
    const auto result =
        std::to_chars(buffer + 1, buffer + 1 + 59, value, std::chars_format::scientific, 6);
    if (result.ec != std::errc() || result.ptr - (buffer + 1) > 58) {
        error::assertFail("String representation of double larger than buffer");
    }
    const std::size_t length = static_cast<std::size_t>(result.ptr - buffer);
    io.writeLength(length);
    io.write(buffer, length);
}

void BerReal::write(BasicIo& io, bool) const { encode(io, tag_, *target_); }

// ---------------------------------------------------------------------------
// INTEGER

template <typename T>
BerIntegerTemplate<T>::BerIntegerTemplate(T* target, T minimum, T maximum, int tag)
    : BerShortValue(kMaxLength, false),
      target_(target),
      minimum_(minimum),
      maximum_(maximum),
      tag_(tag) {}

template <typename T>
BerIntegerTemplate<T>::BerIntegerTemplate(T minimum, T maximum, int tag)
    : BerShortValue(kMaxLength, true),
      target_(&own_),
      minimum_(minimum),
      maximum_(maximum),
      tag_(tag) {}

template <typename T>
BerIntegerTemplate<T>::BerIntegerTemplate(T value, int tag)
    : BerShortValue(kMaxLength, true),
      own_(value),
      target_(&own_),
      minimum_(std::numeric_limits<T>::min()),
      maximum_(std::numeric_limits<T>::max()),
      tag_(tag) {}

template <typename T>
BerIntegerTemplate<T>::BerIntegerTemplate(const BerIntegerTemplate& other)
    : BerShortValue(other),
      own_(*other.target_),
      target_(&own_),
      minimum_(other.minimum_),
      maximum_(other.maximum_),
      tag_(other.tag_) {}

template <typename T>
BerIntegerTemplate<T>::~BerIntegerTemplate() = default;

template <typename T>
std::unique_ptr<BerValue> BerIntegerTemplate<T>::clone() const {
    return std::make_unique<BerIntegerTemplate>(*this);
}

template <typename T>
void BerIntegerTemplate<T>::readDone() {
    const std::size_t n = received();
    const uint8_t* c = content();
    uint64_t bits = 0;
    if (n > 0) {
        // Signed contents start from all ones when their top bit is set, so that 80 gives -128.
        // Unsigned contents start from zero, so there 80 gives 128.
        if constexpr (kSigned) {
            if (c[0] & 0x80) bits = ~uint64_t(0);
        } else {
            if (n == kMaxLength && c[0] != 0) {
                throw EBer("data out of range in BerIntegerTemplate");
            }
        }
        for (std::size_t i = 0; i < n; ++i) bits = (bits << 8) | c[i];
    }
    const T value = static_cast<T>(bits);
    // Empty contents count as 0 and are held to the range too, so a field with minimum 1 refuses
    // them. The target is written only after this check.
    if (value < minimum_ || value > maximum_) {
        throw EBer(std::string("data out of range in BerIntegerTemplate<") +
                   BerIntegerName<T>::text + ">::readDone " + std::to_string(minimum_) +
                   " <= " + std::to_string(value) + " <= " + std::to_string(maximum_));
    }
    *target_ = value;
}

template <typename T>
void BerIntegerTemplate<T>::encode(BasicIo& io, int tag, T value, T minimum, T maximum) {
    // Checked before the first octet goes out, so a refused value leaves no half-written element
    // in the sink.
    if (value < minimum || value > maximum) {
        throw EBer(std::string("data out of range in BerIntegerTemplate<") +
                   BerIntegerName<T>::text + ">::write " + std::to_string(minimum) +
                   " <= " + std::to_string(value) + " <= " + std::to_string(maximum));
    }
    constexpr std::size_t width = sizeof(T);
    uint8_t octets[2 + 1 + width];
    // The number starts at the fourth octet, which leaves room in front of it for a zero octet and
    // the length, both filled in later.
    uint8_t* b = octets + 3;
    const uint64_t bits = static_cast<uint64_t>(value);
    for (std::size_t i = 0; i < width; ++i) {
        b[i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
    }
    std::size_t start = 0;
    if constexpr (kSigned) {
        // Drops leading octets that only repeat the sign while the next octet still shows it: -129
        // is FF FF FF 7F in 32 bits and keeps FF 7F. The last octet stays in any case, so 0 has
        // the contents 00.
        while (start < width - 1 && ((b[start] == 0x00 && !(b[start + 1] & 0x80)) ||
                                     (b[start] == 0xFF && (b[start + 1] & 0x80)))) {
            ++start;
        }
    } else {
        while (start < width - 1 && b[start] == 0) ++start;
    }
    uint8_t* first = b + start;
    if constexpr (!kSigned) {
        // A zero octet goes in front when the top bit is set, or a signed reader would take the
        // number for negative: 200 becomes 00 C8.
        if (*first & 0x80) *--first = 0x00;
    }
    const std::size_t length = static_cast<std::size_t>(b + width - first);
    *--first = static_cast<uint8_t>(length);
    io.writeTag(tag);
    io.write(first, length + 1);
}

template <typename T>
void BerIntegerTemplate<T>::write(BasicIo& io, bool) const {
    encode(io, tag_, *target_, minimum_, maximum_);
}

// The member definitions are in this source file, so a further integer type needs its own line
// here to link.
template class BerIntegerTemplate<int32_t>;
template class BerIntegerTemplate<uint32_t>;
template class BerIntegerTemplate<int64_t>;
template class BerIntegerTemplate<uint64_t>;

// ---------------------------------------------------------------------------
// Big numbers

BerBigNum::BerBigNum(security::BigNum* target, int tag)
    : BerShortValue(kMaxLength, false), target_(target), tag_(tag) {}

BerBigNum::BerBigNum(int tag) : BerShortValue(kMaxLength, true), target_(&own_), tag_(tag) {}

BerBigNum::BerBigNum(const BerBigNum& other)
    : BerShortValue(other), own_(*other.target_), target_(&own_), tag_(other.tag_) {}

BerBigNum::~BerBigNum() = default;

std::unique_ptr<BerValue> BerBigNum::clone() const { return std::make_unique<BerBigNum>(*this); }

void BerBigNum::readDone() {
    // The words, their count and the reference count.
    chargeBuilt(received() + 16);
    // Built apart and assigned at the end, so the target keeps its old number if setBytes()
    // throws.
    security::BigNum value;
    value.setBytes(content(), received());
    *target_ = value;
}

void BerBigNum::encode(BasicIo& io, int tag, const security::BigNum& value) {
    uint8_t buffer[kMaxLength];
    // Goes in as the room in the buffer and comes back as the octets used, or on an error as the
    // count wanted, which the text reports.
    std::size_t length = sizeof(buffer);
    // The peers' numbers fit the buffer: anything longer is a caller's
    // fault.
    if (std::optional<std::string> e = bn_get_data(value, buffer, length))
        error::assertFail(*e + " (wanted " + std::to_string(length) + ")");
    io.writeTag(tag);
    io.writeLength(length);
    if (length > 0) io.write(buffer, length);
}

void BerBigNum::write(BasicIo& io, bool) const { encode(io, tag_, *target_); }

// ---------------------------------------------------------------------------
// NULL

BerNull::BerNull(int tag, bool ownsTarget) : BerShortValue(0, ownsTarget), tag_(tag) {}
BerNull::BerNull(const BerNull& other) : BerShortValue(other), tag_(other.tag_) {}
BerNull::~BerNull() = default;

std::unique_ptr<BerValue> BerNull::clone() const { return std::make_unique<BerNull>(*this); }

// Tag and zero length are the whole element, 05 00 for BE_NULL. On input the maximum length of 0
// makes readBegin() refuse any contents.
void BerNull::encode(BasicIo& io, int tag) {
    io.writeTag(tag);
    io.writeLength(0);
}

void BerNull::write(BasicIo& io, bool) const { encode(io, tag_); }

// ---------------------------------------------------------------------------
// ENUMERATED

BerEnumerated::BerEnumerated(int32_t* target) : BerShortValue(4, false), target_(target) {}

BerEnumerated::BerEnumerated(const BerEnumerated& other)
    : BerShortValue(other), own_(*other.target_), target_(&own_) {}

BerEnumerated::~BerEnumerated() = default;

void BerEnumerated::readDone() {
    const std::size_t n = received();
    const uint8_t* c = content();
    uint32_t bits = 0;
    // Starts from all ones for a negative number, then shifts the octets in: 80 gives -128 and 00
    // 80 gives 128. Without contents the result is 0.
    if (n > 0 && (c[0] & 0x80)) bits = ~uint32_t(0);
    for (std::size_t i = 0; i < n; ++i) bits = (bits << 8) | c[i];
    *target_ = static_cast<int32_t>(bits);
}

void BerEnumerated::write(BasicIo& io, bool) const {
    io.writeEnumerated(static_cast<unsigned>(*target_));
}

// ---------------------------------------------------------------------------
// Strings

BerString::BerString(std::string* target, std::size_t maxLength, int tag)
    : BerPrimitive(false), target_(target), maxLength_(maxLength), tag_(tag) {}

BerString::BerString(std::size_t maxLength, int tag)
    : BerPrimitive(true), target_(&own_), maxLength_(maxLength), tag_(tag) {}

BerString::BerString(const BerString& other)
    : BerPrimitive(other),
      own_(*other.target_),
      target_(&own_),
      maxLength_(other.maxLength_),
      tag_(other.tag_) {}

BerString::~BerString() = default;

std::unique_ptr<BerValue> BerString::clone() const { return std::make_unique<BerString>(*this); }

void BerString::readBegin(std::size_t length) {
    if (length > maxLength_) {
        throw EBer("String exceeds allowed length " + std::to_string(length) + " > " +
                   std::to_string(maxLength_));
    }
    // Counts what the target already holds, because readData() appends to it.
    const std::size_t wanted = target_->size() + length;
    // Only growth is charged, and before it happens. An empty string of capacity 15 that is to
    // take 100 octets costs max(100, 30) + 1 = 101, plus the overhead of a charge.
    if (wanted > target_->capacity()) {
        // A string grows to at least twice its capacity, plus its end byte.
        chargeBuilt(std::max(wanted, 2 * target_->capacity()) + 1);
    }
    target_->reserve(wanted);
}

void BerString::readData(const uint8_t* data, std::size_t count) {
    target_->append(reinterpret_cast<const char*>(data), count);
}

bool BerString::isEqual(const BerValue& other) const {
    // Unlike the typeid test of the short values, this cast also accepts classes derived from
    // BerString. Two objects on one target are equal without comparing the text.
    const auto* o = dynamic_cast<const BerString*>(&other);
    if (o == nullptr) return false;
    return target_ == o->target_ || *target_ == *o->target_;
}

bool BerString::isLess(const BerValue& other) const {
    const auto* o = dynamic_cast<const BerString*>(&other);
    return o != nullptr && *target_ < *o->target_;
}

bool BerString::isGreater(const BerValue& other) const {
    const auto* o = dynamic_cast<const BerString*>(&other);
    return o != nullptr && *target_ > *o->target_;
}

void BerString::encode(BasicIo& io, int tag, const std::string& value, std::size_t maxLength) {
    // Held to the limit before anything is written. With BE_STRING_CURRENT the text abc becomes 04
    // 03 61 62 63; the legacy tag changes only the first octet, to 16.
    if (value.size() > maxLength) {
        throw EBer("String exceeds allowed length " + std::to_string(value.size()) + " > " +
                   std::to_string(maxLength));
    }
    io.writeTag(tag);
    io.writeLength(value.size());
    if (!value.empty()) io.write(value.data(), value.size());
}

void BerString::write(BasicIo& io, bool) const { encode(io, tag_, *target_, maxLength_); }

}  // namespace protocol
