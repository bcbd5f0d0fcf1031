/*
 * Generates test messages and test tables from the .def field lists. The same lists are included
 * four times, each time after the macros have been redefined: to pick union alternatives, to
 * define one fill function per class, to list the samples and to list the bounded fields. Table
 * rows hold function pointers, so a message is built only when a row is used, by filled, which
 * calls fill; fill then recurses through Fill into lists, nested messages and unions. A variant
 * number decides the values, so the same variant and form give the same message again.
 */
#include "tests/protocol/message_samples.h"

#include <algorithm>
#include <limits>

namespace protocol::test {
namespace {

// Depth at which lists of messages become empty, which ends the recursion for a class that holds a
// list of its own kind. Only elements() looks at it.
constexpr int kDepth = 5;

// Chooses values for one message. The variant modulo 5 picks the kind: 1 gives minimum or empty, 2
// gives maximum, 0, 3 and 4 give values in between. The variant must not be negative, as the
// remainder is used as an array index.
struct Fill {
    int variant;
    bool legacy;
    int depth;

    template <typename T>
    T integer(T minimum, T maximum) const {
        // Entries 1 and 2 are placeholders, because those variants return before the table is
        // read.
        const long long wanted[] = {7, 0, 0, -1, 300};
        if (variant % 5 == 1) return minimum;
        if (variant % 5 == 2) return maximum;
        const long long w = wanted[variant % 5];
        // An unsigned type can't hold -1, so variant 3 falls back to the maximum.
        if (w < 0 && std::numeric_limits<T>::is_signed == false) return maximum;
        const T t = static_cast<T>(w);
        // Pulls the wanted value into the field's range: 7 becomes 10 when the minimum is 10, and
        // 300 becomes 100 when the maximum is 100.
        return std::clamp(t, minimum, maximum);
    }
    std::string text(const char* name, std::size_t maximum) const {
        switch (variant % 5) {
            case 1:
                return "";
            case 2:
                return std::string(maximum, 'x');
            default:
                return std::string(name).substr(0, maximum);
        }
    }
    bool flag() const { return variant % 2 == 0; }
    // The value is picked without regard to the enum class, so it need not be one of its
    // enumerators.
    int32_t enumeration() const {
        const int32_t values[] = {2, 0, std::numeric_limits<int32_t>::max(), -1, 128};
        return values[variant % 5];
    }
    security::BigNum number() const {
        security::BigNum n;
        if (variant % 5 == 1) return n;
        std::vector<uint8_t> octets(variant % 5 == 2 ? BerBigNum::kMaxLength : 16);
        for (std::size_t i = 0; i < octets.size(); ++i) {
            // For variant 0 the octets run 0x80, 0x87, 0x8E and so on; the cast keeps the low
            // eight bits once the sum passes 255.
            octets[i] = static_cast<uint8_t>(0x80 + i * 7 + static_cast<std::size_t>(variant));
        }
        n.setBytes(octets.data(), octets.size());
        return n;
    }
    // Two elements at the top level and one below keep the message small, while the top still
    // shows a list with more than one entry.
    std::size_t elements() const {
        if (depth >= kDepth || variant % 5 == 1) return 0;
        return depth == 0 ? 2 : 1;
    }

    // The lists of plain values ignore elements(), so they are filled even at the depth limit and
    // for variant 1.
    void list(std::list<std::string>& v) const { v = {text("element", 32), ""}; }
    void list(std::list<uint32_t>& v) const { v = {0, std::numeric_limits<uint32_t>::max()}; }
    void list(std::list<double>& v) const { v = {1.5, 0.0, -2.0e10}; }
    void list(std::list<int32_t>& v) const { v = {0, 1, 2, enumeration()}; }
    template <typename T>
    void list(std::list<Owned<T>>& v) const {
        v.clear();
        for (std::size_t i = 0; i < elements(); ++i) {
            auto element = std::make_unique<T>();
            // Each element gets the next variant, so neighbours differ: in a variant 0 message the
            // second element is filled as variant 1, with minimum values and empty message lists.
            fill(*element, variant + static_cast<int>(i), legacy, depth + 1);
            v.emplace_back(std::move(element));
        }
    }
    // Returns a raw pointer that the caller must take over. The variant is passed on unchanged.
    template <typename C>
    C* nested() const {
        auto* c = new C();
        fill(*c, variant, legacy, depth + 1);
        return c;
    }
};

// The BerString refers to the local value, which dies on return, so the caller gets a clone and
// owns it.
BerValue* ownedString(std::size_t maximum, int tag, std::string value) {
    return BerString(&value, maximum, tag).clone().release();
}

// One alternative of each union, taken in turn by the variant.
#include "protocol/ber_generate_reset.h"
#undef BER_UNION_BEGIN
// Opens a function that walks the alternatives until number pick is reached. The pointer parameter
// only selects the overload and is never read. The union needs at least one alternative, or the
// loop would not end.
#define BER_UNION_BEGIN(Name)                                              \
    [[maybe_unused]] BerValue* alternativeOf(const Name*, const Fill& f) { \
        for (int pick = f.variant;;) {                                     \
            int at = 0;
#undef BER_UNION_END
// After a full pass, at holds the number of alternatives, so pick wraps round. With three
// alternatives, variant 7 goes to 4, then 1, and returns the second one.
#define BER_UNION_END(Name) \
    pick -= at;             \
    }                       \
    }
#undef BER_ALT_CLASS
#define BER_ALT_CLASS(Class) \
    if (at++ == pick) return f.nested<Class>();
#undef BER_ALT_INT
#define BER_ALT_INT(T, min, max) \
    if (at++ == pick) return new BerIntegerTemplate<T>(f.integer<T>(min, max), BE_INTEGER);
#undef BER_ALT_NULL
#define BER_ALT_NULL() \
    if (at++ == pick) return new BerNull(BE_NULL, true);
#undef BER_ALT_REAL
#define BER_ALT_REAL() \
    if (at++ == pick) return new BerReal(-0.5 - f.variant, BE_REAL);
#undef BER_ALT_STRING
#define BER_ALT_STRING(max)                               \
    if (at++ == pick)                                     \
        return ownedString(max, kStringTags.of(f.legacy), \
                           f.variant % 5 == 2 ? std::string(max, 's') : std::string("text"));
#include "protocol/messages_auth.def"
#include "protocol/messages_checkin.def"
#include "protocol/messages_config.def"
#include "protocol/messages_downtime.def"
#include "protocol/messages_logcheck.def"
#include "protocol/messages_session.def"

}  // namespace

#include "protocol/ber_generate_reset.h"
#undef BER_CLASS
// Opens the body of fill for one class; the field macros add one statement each and BER_END closes
// it. A class without fields leaves f unused, hence the attribute.
#define BER_CLASS(Name, Tags, Minimum, Counter)                                   \
    void fill([[maybe_unused]] Name& self, int variant, bool legacy, int depth) { \
        [[maybe_unused]] const Fill f{variant, legacy, depth};
#undef BER_END
#define BER_END(Name) }
#undef BER_INT
#define BER_INT(name, T, min, max) \
    self.name = f.integer<T>(static_cast<T>(min), static_cast<T>(max));
#undef BER_BOOL
#define BER_BOOL(name) self.name = f.flag();
#undef BER_REAL
#define BER_REAL(name) self.name = 1.25 + variant;
#undef BER_STRING
// The field's own name becomes its text, so two swapped string fields differ unless the variant or
// the limit makes them alike.
#define BER_STRING(name, max) self.name = f.text(#name, max);
#undef BER_ENUM
#define BER_ENUM(name, EnumClass) self.name = f.enumeration();
#undef BER_LIST
#define BER_LIST(name, ListClass) f.list(self.name);
#undef BER_NESTED
#define BER_NESTED(name, Class) self.name.reset(f.nested<Class>());
#undef BER_UNION
#define BER_UNION(name, Union) \
    self.name.reset(alternativeOf(static_cast<const Union*>(nullptr), f));
#undef BER_NULL_OR_INT
// An absent number is set to 0 and not left as it was. Variant 0 gives a present 7, if in range,
// and variant 1 an absent value.
#define BER_NULL_OR_INT(name, has, T, min, max) \
    self.has = f.flag();                        \
    self.name = self.has ? f.integer<T>(min, max) : 0;
#undef BER_BIGNUM
#define BER_BIGNUM(name) self.name = f.number();
#include "protocol/messages_auth.def"
#include "protocol/messages_checkin.def"
#include "protocol/messages_config.def"
#include "protocol/messages_downtime.def"
#include "protocol/messages_logcheck.def"
#include "protocol/messages_session.def"

namespace {

// True when the tag is the same in both forms and is not the legacy sequence tag.
template <typename C>
bool isTopLevel() {
    return C::kTags.legacy == C::kTags.current && C::kTags.legacy != BE_SEQ_LEGACY;
}

template <typename C>
std::unique_ptr<BerConstructed> filled(int variant, bool legacy) {
    auto c = std::make_unique<C>();
    fill(*c, variant, legacy);
    return c;
}

// A field that spans its whole type has no value outside its limits, so it gets no case in the
// table.
template <typename T>
constexpr bool narrower(T minimum, T maximum) {
    return minimum != std::numeric_limits<T>::min() || maximum != std::numeric_limits<T>::max();
}

}  // namespace

#include "protocol/ber_generate_reset.h"
#undef BER_CLASS
// The row stores the protocol's address, so that object has to live as long as the table. The
// macro relies on a vector named out in the enclosing scope.
#define BER_CLASS(Name, Tags, Minimum, Counter) \
    out.push_back({#Name, &filled<Name>, &onlyProtocol<Name>(), isTopLevel<Name>()});

// The table is built on the first call and kept for the rest of the run, so references to it stay
// valid.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = [] {
        std::vector<Sample> out;
#include "protocol/messages_auth.def"
#include "protocol/messages_checkin.def"
#include "protocol/messages_config.def"
#include "protocol/messages_downtime.def"
#include "protocol/messages_logcheck.def"
#include "protocol/messages_session.def"
        return out;
    }();
    return all;
}

#include "protocol/ber_generate_reset.h"
#undef BER_CLASS
// Opens a block per class, so index starts again at 0. Every field macro must raise it, even one
// that adds no row: a string after a boolean gets index 1.
#define BER_CLASS(Name, Tags, Minimum, Counter) \
    {                                           \
        using Self [[maybe_unused]] = Name;     \
        [[maybe_unused]] unsigned index = 0;    \
        [[maybe_unused]] const char* className = #Name;
#undef BER_END
#define BER_END(Name) }
#undef BER_INT
// The lambdas capture nothing and reach the class through Self. The setter casts the message to
// Self, so it may only be given a message made by the same row.
#define BER_INT(name, T, min, max)                                                      \
    if (narrower<T>(min, max)) {                                                        \
        out.push_back({className, #name, index, false, static_cast<long long>(min),     \
                       static_cast<long long>(max), !std::numeric_limits<T>::is_signed, \
                       [] { return filled<Self>(0, false); },                           \
                       [](BerConstructed& m, long long n) {                             \
                           static_cast<Self&>(m).name = static_cast<T>(n);              \
                       },                                                               \
                       &onlyProtocol<Self>()});                                         \
    }                                                                                   \
    ++index;
#undef BER_BOOL
#define BER_BOOL(name) ++index;
#undef BER_REAL
#define BER_REAL(name) ++index;
#undef BER_STRING
// Here the limits and n are lengths, not values: n = 33 on a field with maximum 32 stores 33
// characters. n must not be negative, as it is converted to size_t.
#define BER_STRING(name, max)                                                               \
    out.push_back({className, #name, index, true, 0, max, false,                            \
                   [] { return filled<Self>(0, false); },                                   \
                   [](BerConstructed& m, long long n) {                                     \
                       static_cast<Self&>(m).name.assign(static_cast<std::size_t>(n), 'y'); \
                   },                                                                       \
                   &onlyProtocol<Self>()});                                                 \
    ++index;
#undef BER_ENUM
#define BER_ENUM(name, EnumClass) ++index;
#undef BER_LIST
#define BER_LIST(name, ListClass) ++index;
#undef BER_NESTED
#define BER_NESTED(name, Class) ++index;
#undef BER_UNION
#define BER_UNION(name, Union) ++index;
#undef BER_NULL_OR_INT
#define BER_NULL_OR_INT(name, has, T, min, max) ++index;
#undef BER_BIGNUM
#define BER_BIGNUM(name) ++index;

const std::vector<FieldCase>& fieldCases() {
    static const std::vector<FieldCase> all = [] {
        std::vector<FieldCase> out;
#include "protocol/messages_auth.def"
#include "protocol/messages_checkin.def"
#include "protocol/messages_config.def"
#include "protocol/messages_downtime.def"
#include "protocol/messages_logcheck.def"
#include "protocol/messages_session.def"
        return out;
    }();
    return all;
}

}  // namespace protocol::test
