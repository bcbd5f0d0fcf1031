// Payload records generated from their field tables.
//
// A record's table is a macro that applies F to each field in stream order:
//
//   #define KV_FIELDS_GridNSIncoming_Data(F)
//       F(std::string, package, {}, "package: ", plain)
//       F(uint32_t, peer_gid, {}, "peer_gid: ", plain)
//
// (each line but the last continued with a backslash)
//
// F(type, name, initializer, dump label, print), the initializer in braces
// ({} for the type's default), with print one of
//   plain   the line "label" + value form (nested dumps one level deeper)
//   secret  the label alone: the value is never printed
//   masked  the label and "***": the value is never printed
//   hidden  nothing at all
//   bare    the value form alone, without indentation or label
// A field that the table of secrets (common/secrets.h) names is never
// printed, whatever its row says: plain and bare print it masked.
//
// KV_RECORD(ns, Name, FIELDS) then defines the struct ns::Name (members
// with their defaults, value copies, equality) and queues::codec<ns::Name>
// (writer, reader and dump in table order, and visit(record, f) calling f
// on each field). KV_RECORD_CHECKED adds a check
// `check(record, queues::record_use)` that runs before a write or dump and
// after a read. KV_EMPTY_RECORD defines a record without fields: nothing on
// the stream, nothing in the dump.
#pragma once

#include <ostream>
#include <string_view>

#include "common/secrets.h"
#include "queues/codec.h"

namespace queues {

enum class record_use { output, input };

namespace detail {

enum class print { plain, secret, masked, hidden, bare };

// The form of a field: its row's, unless that would print a secret.
constexpr print formOf(print how, bool secret) {
    return secret && (how == print::plain || how == print::bare) ? print::masked : how;
}

template <typename T>
void dumpField(std::ostream& os, const T& v, unsigned depth, const char* label, print how) {
    switch (how) {
        case print::plain:
            os << indentation(depth) << label;
            codec<T>::dump(os, v, depth + 1);
            break;
        case print::secret:
            os << indentation(depth) << label << '\n';
            break;
        case print::masked:
            os << indentation(depth) << label << secrets::kMask << '\n';
            break;
        case print::hidden:
            break;
        case print::bare:
            codec<T>::dump(os, v, depth + 1);
            break;
    }
}

}  // namespace detail
}  // namespace queues

#define KV_RECORD_MEMBER(type, name, init, label, how) type name init;
#define KV_RECORD_WRITE(type, name, init, label, how) ::queues::codec<type>::write(w, r.name);
#define KV_RECORD_READ(type, name, init, label, how) ::queues::codec<type>::read(rd, r.name);
// In a dump function that names its record kvRecordName.
#define KV_RECORD_DUMP(type, name, init, label, how)           \
    ::queues::detail::dumpField(                               \
        os, r.name, depth, label,                              \
        ::queues::detail::formOf(::queues::detail::print::how, \
                                 ::secrets::isSecretField(kvRecordName, #name)));
#define KV_RECORD_WIRE(type, name, init, label, how) +::queues::codec<type>::minWire
#define KV_RECORD_VISIT(type, name, init, label, how) visitor(r.name);

#define KV_RECORD_STRUCT(ns, Name, FIELDS)                          \
    namespace ns {                                                  \
    struct Name {                                                   \
        FIELDS(KV_RECORD_MEMBER)                                    \
        friend bool operator==(const Name&, const Name&) = default; \
    };                                                              \
    }

#define KV_RECORD_CODEC(ns, Name, FIELDS, CHECK_OUT, CHECK_IN)                  \
    template <>                                                                 \
    struct queues::codec<ns::Name> {                                            \
        static constexpr std::size_t minWire = 0 FIELDS(KV_RECORD_WIRE);        \
        static void write(fdio& w, const ns::Name& r) {                         \
            CHECK_OUT;                                                          \
            FIELDS(KV_RECORD_WRITE)                                             \
        }                                                                       \
        static void read(fdio& rd, ns::Name& r) {                               \
            FIELDS(KV_RECORD_READ)                                              \
            CHECK_IN;                                                           \
        }                                                                       \
        static void dump(std::ostream& os, const ns::Name& r, unsigned depth) { \
            CHECK_OUT;                                                          \
            constexpr std::string_view kvRecordName = #ns "::" #Name;           \
            FIELDS(KV_RECORD_DUMP)                                              \
        }                                                                       \
        template <typename V>                                                   \
        static void visit(ns::Name& r, V&& visitor) {                           \
            FIELDS(KV_RECORD_VISIT)                                             \
        }                                                                       \
    };

#define KV_RECORD(ns, Name, FIELDS)    \
    KV_RECORD_STRUCT(ns, Name, FIELDS) \
    KV_RECORD_CODEC(ns, Name, FIELDS, (void)0, (void)0)

#define KV_RECORD_CHECKED(ns, Name, FIELDS, check)                            \
    KV_RECORD_STRUCT(ns, Name, FIELDS)                                        \
    KV_RECORD_CODEC(ns, Name, FIELDS, check(r, ::queues::record_use::output), \
                    check(r, ::queues::record_use::input))

#define KV_EMPTY_RECORD(ns, Name)                                     \
    namespace ns {                                                    \
    struct Name {                                                     \
        friend bool operator==(const Name&, const Name&) = default;   \
    };                                                                \
    }                                                                 \
    template <>                                                       \
    struct queues::codec<ns::Name> {                                  \
        static constexpr std::size_t minWire = 0;                     \
        static void write(fdio&, const ns::Name&) {}                  \
        static void read(fdio&, ns::Name&) {}                         \
        static void dump(std::ostream&, const ns::Name&, unsigned) {} \
        template <typename V>                                         \
        static void visit(ns::Name&, V&&) {}                          \
    };
