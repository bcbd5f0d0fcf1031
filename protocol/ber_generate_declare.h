// Generator pass 2: the class definitions of the rows in BER_DEFINITIONS
// (see ber_message.h). Include inside namespace protocol, after the forward
// declarations of every class the rows refer to.
#include "protocol/ber_generate_reset.h"

#define BER_DECLARE_PLAIN static constexpr bool kCounted = false;
#define BER_DECLARE_COUNTED                \
    static constexpr bool kCounted = true; \
    int32_t fieldsRead = 0;

#undef BER_CLASS
#define BER_CLASS(Name, Tags, Minimum, Counter)                                        \
    class Name final : public ::protocol::BerConstructed {                             \
      public:                                                                          \
        static constexpr ::protocol::TagPair kTags = Tags;                             \
        static constexpr int kMinimum = Minimum;                                       \
        static constexpr const char* kName = #Name;                                    \
        BER_DECLARE_##Counter Name();                                                  \
        Name(const Name& other);                                                       \
        Name& operator=(const Name& other);                                            \
        ~Name() override;                                                              \
        std::unique_ptr<::protocol::BerValue> clone() const override;                  \
        int tag(bool legacy) const override;                                           \
        bool isEqual(const ::protocol::BerValue& other) const override;                \
        bool isLess(const ::protocol::BerValue& other) const override;                 \
        bool isGreater(const ::protocol::BerValue& other) const override;              \
        void write(::protocol::BasicIo& io, bool legacy) const override;               \
        ::protocol::BerValue* newChild(unsigned index, int tag, bool legacy) override; \
        int childCount() const override;                                               \
        void checkComplete() const;                                                    \
        /* Its elements from octets that hold all of them (gen::readWhole). */        \
        std::size_t readWhole(const uint8_t* data, std::size_t count, bool legacy);    \
        template <typename V, typename... S>                                           \
        static void visit(V& v, S&... self);
#undef BER_END
#define BER_END(Name) \
    }                 \
    ;
#undef BER_INT
#define BER_INT(name, T, min, max) T name = 0;
#undef BER_BOOL
#define BER_BOOL(name) bool name = false;
#undef BER_REAL
#define BER_REAL(name) double name = 0.0;
#undef BER_STRING
#define BER_STRING(name, max) std::string name;
#undef BER_ENUM
#define BER_ENUM(name, EnumClass) int32_t name = 0;
#undef BER_LIST
#define BER_LIST(name, ListClass) ListClass::Container name;
#undef BER_NESTED
#define BER_NESTED(name, Class) ::protocol::Owned<Class> name;
#undef BER_UNION
#define BER_UNION(name, Union) ::protocol::Owned<::protocol::BerValue> name;
#undef BER_NULL_OR_INT
#define BER_NULL_OR_INT(name, has, T, min, max) \
    T name = 0;                                 \
    bool has = false;
#undef BER_BIGNUM
#define BER_BIGNUM(name) ::security::BigNum name;
#undef BER_CONSTRUCTOR_FROM
#define BER_CONSTRUCTOR_FROM(Name, field) \
    explicit Name(decltype(field) value) : field(std::move(value)) {}

#undef BER_UNION_BEGIN
#define BER_UNION_BEGIN(Name)                                                 \
    struct Name {                                                             \
        /* A new owning alternative for the tag, or null when none has it. */ \
        static ::protocol::BerValue* create(int tag, bool legacy);            \
        /* checkComplete of an alternative that is a class. */                \
        static void checkComplete(const ::protocol::BerValue& alternative);   \
    };
#include BER_DEFINITIONS

#include "protocol/ber_generate_reset.h"
#undef BER_DECLARE_PLAIN
#undef BER_DECLARE_COUNTED
