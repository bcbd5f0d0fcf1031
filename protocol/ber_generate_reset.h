// Gives every row macro of the message tables (see ber_message.h) an empty
// expansion, so that each generator pass defines only the rows it needs.
#undef BER_CLASS
#undef BER_END
#undef BER_INT
#undef BER_BOOL
#undef BER_REAL
#undef BER_STRING
#undef BER_ENUM
#undef BER_LIST
#undef BER_NESTED
#undef BER_UNION
#undef BER_NULL_OR_INT
#undef BER_BIGNUM
#undef BER_CONSTRUCTOR_FROM
#undef BER_UNION_BEGIN
#undef BER_UNION_END
#undef BER_ALT_CLASS
#undef BER_ALT_INT
#undef BER_ALT_NULL
#undef BER_ALT_REAL
#undef BER_ALT_STRING
#define BER_CLASS(Name, Tags, Minimum, Counter)
#define BER_END(Name)
#define BER_INT(name, T, min, max)
#define BER_BOOL(name)
#define BER_REAL(name)
#define BER_STRING(name, max)
#define BER_ENUM(name, EnumClass)
#define BER_LIST(name, ListClass)
#define BER_NESTED(name, Class)
#define BER_UNION(name, Union)
#define BER_NULL_OR_INT(name, has, T, min, max)
#define BER_BIGNUM(name)
#define BER_CONSTRUCTOR_FROM(Name, field)
#define BER_UNION_BEGIN(Name)
#define BER_UNION_END(Name)
#define BER_ALT_CLASS(Class)
#define BER_ALT_INT(T, min, max)
#define BER_ALT_NULL()
#define BER_ALT_REAL()
#define BER_ALT_STRING(max)
