// Generator pass 3: the member definitions of the classes and unions of the
// rows in BER_DEFINITIONS (see ber_message.h). Include inside namespace
// protocol in one source file, where every class the rows refer to is
// complete.
#include "protocol/ber_generate_reset.h"

#undef BER_CLASS
#define BER_CLASS(Name, Tags, Minimum, Counter)                                  \
    Name::Name() = default;                                                      \
    Name::Name(const Name& other) = default;                                     \
    Name& Name::operator=(const Name& other) = default;                          \
    Name::~Name() = default;                                                     \
    std::unique_ptr<::protocol::BerValue> Name::clone() const {                  \
        return std::make_unique<Name>(*this);                                    \
    }                                                                            \
    int Name::tag(bool legacy) const { return kTags.of(legacy); }                \
    bool Name::isEqual(const ::protocol::BerValue& other) const {                \
        return ::protocol::gen::compare<0>(*this, other);                        \
    }                                                                            \
    bool Name::isLess(const ::protocol::BerValue& other) const {                 \
        return ::protocol::gen::compare<1>(*this, other);                        \
    }                                                                            \
    bool Name::isGreater(const ::protocol::BerValue& other) const {              \
        return ::protocol::gen::compare<2>(*this, other);                        \
    }                                                                            \
    void Name::write(::protocol::BasicIo& io, bool legacy) const {               \
        ::protocol::gen::write(*this, io, legacy);                               \
    }                                                                            \
    ::protocol::BerValue* Name::newChild(unsigned index, int tag, bool legacy) { \
        return ::protocol::gen::newChild(*this, index, tag, legacy);             \
    }                                                                            \
    int Name::childCount() const { return kMinimum; }                            \
    void Name::checkComplete() const {                                           \
        ::protocol::gen::Completeness completeness;                              \
        visit(completeness, *this);                                              \
    }                                                                            \
    std::size_t Name::readWhole(const uint8_t* data, std::size_t count, bool legacy) { \
        return ::protocol::gen::readWhole(*this, data, count, legacy);           \
    }                                                                            \
    KELVUN_TYPE_NAME(Name, "class protocol::" #Name);                            \
    template <typename V, typename... S>                                         \
    void Name::visit([[maybe_unused]] V& v, [[maybe_unused]] S&... self) {
#undef BER_END
#define BER_END(Name) }
#undef BER_INT
#define BER_INT(name, T, min, max) \
    v(::protocol::gen::IntKind<T>{static_cast<T>(min), static_cast<T>(max), #name}, self.name...);
#undef BER_BOOL
#define BER_BOOL(name) v(::protocol::gen::BoolKind{#name}, self.name...);
#undef BER_REAL
#define BER_REAL(name) v(::protocol::gen::RealKind{#name}, self.name...);
#undef BER_STRING
#define BER_STRING(name, max) v(::protocol::gen::StringKind{max, #name}, self.name...);
#undef BER_ENUM
#define BER_ENUM(name, EnumClass) v(::protocol::gen::EnumKind<EnumClass>{#name}, self.name...);
#undef BER_LIST
#define BER_LIST(name, ListClass) v(::protocol::gen::ListKind<ListClass>{#name}, self.name...);
#undef BER_NESTED
#define BER_NESTED(name, Class) v(::protocol::gen::NestedKind<Class>{#name}, self.name...);
#undef BER_UNION
#define BER_UNION(name, Union) v(::protocol::gen::UnionKind<Union>{kName, #name}, self.name...);
#undef BER_NULL_OR_INT
#define BER_NULL_OR_INT(name, has, T, min, max)                                           \
    v(::protocol::gen::NullOrIntKind<T>{static_cast<T>(min), static_cast<T>(max), #name}, \
      ::protocol::gen::nullOrInt(self.name, self.has)...);
#undef BER_BIGNUM
#define BER_BIGNUM(name) v(::protocol::gen::BigNumKind{#name}, self.name...);

#undef BER_UNION_BEGIN
#define BER_UNION_BEGIN(Name) \
    ::protocol::BerValue* Name::create([[maybe_unused]] int tag, [[maybe_unused]] bool legacy) {
#undef BER_UNION_END
#define BER_UNION_END(Name) \
    return nullptr;         \
    }
#undef BER_ALT_CLASS
#define BER_ALT_CLASS(Class)                    \
    if (tag == Class::kTags.of(legacy)) {       \
        ::protocol::chargeBuilt(sizeof(Class)); \
        return new Class();                     \
    }
#undef BER_ALT_INT
#define BER_ALT_INT(T, min, max)                                                               \
    if (tag == ::protocol::BE_INTEGER) {                                                       \
        ::protocol::chargeBuilt(sizeof(::protocol::BerIntegerTemplate<T>));                    \
        return new ::protocol::BerIntegerTemplate<T>(static_cast<T>(min), static_cast<T>(max), \
                                                     ::protocol::BE_INTEGER);                  \
    }
#undef BER_ALT_NULL
#define BER_ALT_NULL()                                             \
    if (tag == ::protocol::BE_NULL) {                              \
        ::protocol::chargeBuilt(sizeof(::protocol::BerNull));      \
        return new ::protocol::BerNull(::protocol::BE_NULL, true); \
    }
#undef BER_ALT_REAL
#define BER_ALT_REAL()                                        \
    if (tag == ::protocol::BE_REAL) {                         \
        ::protocol::chargeBuilt(sizeof(::protocol::BerReal)); \
        return new ::protocol::BerReal(::protocol::BE_REAL);  \
    }
#undef BER_ALT_STRING
#define BER_ALT_STRING(max)                                     \
    if (tag == ::protocol::kStringTags.of(legacy)) {            \
        ::protocol::chargeBuilt(sizeof(::protocol::BerString)); \
        return new ::protocol::BerString(max, tag);             \
    }
#include BER_DEFINITIONS

// The unions again, for checkComplete.
#include "protocol/ber_generate_reset.h"
#undef BER_UNION_BEGIN
#define BER_UNION_BEGIN(Name) \
    void Name::checkComplete([[maybe_unused]] const ::protocol::BerValue& alternative) {
#undef BER_UNION_END
#define BER_UNION_END(Name) }
#undef BER_ALT_CLASS
#define BER_ALT_CLASS(Class)                                            \
    if (const auto* value = dynamic_cast<const Class*>(&alternative)) { \
        value->checkComplete();                                         \
        return;                                                         \
    }
#include BER_DEFINITIONS

#include "protocol/ber_generate_reset.h"
