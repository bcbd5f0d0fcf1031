// Message classes generated from tables.
//
// A family of message classes is written once, as rows of a .def file, and
// the classes are generated from it in three passes (forward declarations,
// class definitions, member definitions), each a header that expands the
// rows of the file named by BER_DEFINITIONS inside namespace protocol:
//
//   // checkin.def
//   BER_UNION_BEGIN(CheckValue)              untagged: by the primitive tag
//     BER_ALT_INT(int32_t, INT32_MIN, INT32_MAX)
//     BER_ALT_NULL()
//     BER_ALT_REAL()
//     BER_ALT_STRING(65536)
//   BER_UNION_END(CheckValue)
//
//   BER_CLASS(CheckinReq, BER_TOP(10), 1, PLAIN)
//     BER_LIST(results, ListOfCheckResult)
//   BER_END(CheckinReq)
//
//   BER_CLASS(CheckResult, BER_SEQ_NAMED(CHECK_RESULT), 5, COUNTED)
//     BER_INT(checkTime, int32_t, INT32_MIN, INT32_MAX)
//     BER_STRING(comment, 128)
//     BER_ENUM(status, CheckStatus)
//     BER_LIST(path, ListOfString128)
//     BER_UNION(value, CheckValue)
//     BER_STRING(objectId, 32)
//   BER_END(CheckResult)
//
//   // checkin.h, inside namespace protocol:
//   #define BER_DEFINITIONS "protocol/checkin.def"
//   #include "protocol/ber_generate_forward.h"
//   #include "protocol/ber_generate_declare.h"
//
//   // checkin.cpp, inside namespace protocol:
//   #include "protocol/ber_generate_define.h"
//
// Class rows: BER_CLASS(name, tags, minimum element count, PLAIN|COUNTED),
// the fields in element order, BER_END(name). COUNTED classes have optional
// trailing elements and carry fieldsRead, the index of the last element
// handed out on reading plus one (copied by clone, never written or
// compared). Tags:
//   BER_TOP(n)            top-level message n: n*8+3 in both forms
//   BER_ALT(i)            alternative i of a tagged union: i*8+3 / i*8+5
//   BER_SEQ               a sequence: 1 / 129, "BE_SEQ_LEGACY" / "BE_SEQ_CURRENT"
//   BER_SEQ_NAMED(X)      a list element class: 1 / 129, "BE_X_LEGACY" / "BE_X_CURRENT"
//
// Field rows (member type; element tag):
//   BER_INT(name, T, min, max)       T in int32_t, uint32_t, int64_t, uint64_t; BE_INTEGER;
//                                    the range is enforced on writing and reading
//   BER_BOOL(name)                   bool; BE_BOOLEAN
//   BER_REAL(name)                   double; BE_REAL
//   BER_STRING(name, max)            std::string of at most max octets; the form's string tag
//   BER_ENUM(name, EnumClass)        int32_t; BE_ENUMERATED
//   BER_LIST(name, ListClass)        ListClass::Container; the list's sequence or set tag
//   BER_NESTED(name, Class)          Owned<Class>; the class's tags; must be set to write
//   BER_UNION(name, Union)           Owned<BerValue>; the tag picks the alternative; must be
//                                    set to write
//   BER_NULL_OR_INT(name, has, T, min, max)
//                                    T name and bool has: BE_NULL when absent, else BE_INTEGER
//   BER_BIGNUM(name)                 security::BigNum, at most 1040 octets; BE_INTEGER
// A class row may add, after the field it names:
//   BER_CONSTRUCTOR_FROM(Name, field)
//                                    a constructor from the value of that field,
//                                    the others keeping their defaults
// A field is a public member of its name, so a field may not be named like
// a member function of the value interface (a field "tag" is spelt nodeTag,
// say).
// Union rows: BER_UNION_BEGIN(name), alternatives, BER_UNION_END(name), with
//   BER_ALT_CLASS(Class)             a constructed class, by its own tags
//   BER_ALT_INT(T, min, max), BER_ALT_NULL(), BER_ALT_REAL(), BER_ALT_STRING(max)
//                                    owning primitive values, by their tags
//
// Every class also has checkComplete(), which raises EBer "this-><field> is
// NULL during BER write" for the first absent union or nested value of its
// tree (and "(*it) is NULL during BER write" for an absent list element).
// The outermost write() of a message runs it before writing, so a message
// that lacks an owned value (one read without its optional unions, say)
// is refused before any octet reaches the sink: the data may come from a
// peer, and a peer must never be able to end the process.
//
// Reading follows the common rule: element i is field i; its tag must be the
// field's tag in the reader's form ("Tag mismatch, got <tag> expected
// <name>"); a union tag that names no alternative raises "Unexpected tag
// <tag> received in Union <Class>.this-><field>"; elements beyond the last
// field are skipped. Writing writes every field. Comparisons: isEqual when
// every field is equal; isLess (isGreater) when every field is less
// (greater), a conjunction, not an order; a class without fields answers
// true for any value of its class.
//
// A protocol's factory is MessageTable<its top-level classes...>. The
// element classes of the object lists in ber_lists.def are declared there;
// the tables define them with BER_SEQ_NAMED(<their BE_ name>).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/type_name.h"
#include "protocol/ber_list.h"
#include "protocol/ber_owned.h"
#include "protocol/ber_protocol.h"
#include "protocol/ber_value.h"

namespace protocol {

#define BER_TOP(n) \
    (::protocol::TagPair{(n)*8 + 3, (n)*8 + 3, "[APPLICATION " #n "]", "[APPLICATION " #n "]"})
#define BER_ALT(i) (::protocol::TagPair{(i)*8 + 3, (i)*8 + 5, "[APPLICATION " #i "]", "[" #i "]"})
#define BER_SEQ (::protocol::kSeqTags)
#define BER_SEQ_NAMED(X)                                                        \
    (::protocol::TagPair{::protocol::BE_SEQ_LEGACY, ::protocol::BE_SEQ_CURRENT, \
                         "BE_" #X "_LEGACY", "BE_" #X "_CURRENT"})

// A message factory over the top-level classes it lists.
template <typename... Messages>
class MessageTable final : public BerProtocol {
  public:
    std::unique_ptr<BerValue> create(int tag, bool legacy) const override {
        std::unique_ptr<BerValue> message;
        ((tag == Messages::kTags.of(legacy) && !message
              ? (void)(chargeBuilt(sizeof(Messages)), message = std::make_unique<Messages>())
              : (void)0),
         ...);
        if (!message) throwUnknownTag(tag);
        return message;
    }
};

namespace gen {

// The kinds of fields, as the rows name them.
template <typename T>
struct IntKind {
    T minimum;
    T maximum;
    const char* name;
};
struct BoolKind {
    const char* name;
};
struct RealKind {
    const char* name;
};
struct StringKind {
    std::size_t maximum;
    const char* name;
};
template <typename E>
struct EnumKind {
    const char* name;
};
struct BigNumKind {
    const char* name;
};
template <typename L>
struct ListKind {
    const char* name;
};
template <typename C>
struct NestedKind {
    const char* name;
};
template <typename U>
struct UnionKind {
    const char* className;
    const char* name;
};
template <typename T>
struct NullOrIntKind {
    T minimum;
    T maximum;
    const char* name;
};
// A value with its presence flag.
template <typename T, typename B>
struct NullOrInt {
    T& value;
    B& present;
};
template <typename T, typename B>
NullOrInt<T, B> nullOrInt(T& value, B& present) {
    return {value, present};
}

// A field held by pointer that is absent when its message is written.
[[noreturn]] void throwMissingField(const char* name);
// An element of an object list that is absent when its list is written.
[[noreturn]] void throwMissingElement();
[[noreturn]] void throwUnexpectedTag(int tag, const char* className, const char* field);

// Marks the writes in progress on this thread, so that only the outermost
// one checks the tree before it writes.
class WriteScope {
  public:
    WriteScope();
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    bool outermost() const { return outermost_; }

  private:
    bool outermost_;
};

template <typename E>
struct ObjectElements : std::false_type {};
template <typename T>
struct ObjectElements<list_element::Object<T>> : std::true_type {};

// Finds absent owned values in a tree: nested values, union alternatives
// and the elements of object lists.
struct Completeness {
    template <typename K, typename F>
    void operator()(const K&, const F&) {}
    template <typename C, typename F>
    void operator()(const NestedKind<C>& k, const F& v) {
        if (!v) throwMissingField(k.name);
        v->checkComplete();
    }
    template <typename U, typename F>
    void operator()(const UnionKind<U>& k, const F& v) {
        if (!v) throwMissingField(k.name);
        U::checkComplete(*v);
    }
    template <typename L, typename F>
    void operator()(const ListKind<L>&, const F& v) {
        if constexpr (ObjectElements<typename L::Element>::value) {
            for (const auto& element : v) {
                if (!element) throwMissingElement();
                element->checkComplete();
            }
        }
    }
};

struct Writer {
    BasicIo& io;
    bool legacy;

    template <typename T>
    void operator()(const IntKind<T>& k, const T& v) {
        BerIntegerTemplate<T>::encode(io, BE_INTEGER, v, k.minimum, k.maximum);
    }
    void operator()(const BoolKind&, const bool& v) { BerBoolean::encode(io, BE_BOOLEAN, v); }
    void operator()(const RealKind&, const double& v) { BerReal::encode(io, BE_REAL, v); }
    void operator()(const StringKind& k, const std::string& v) {
        BerString::encode(io, kStringTags.of(legacy), v, k.maximum);
    }
    template <typename E>
    void operator()(const EnumKind<E>&, const int32_t& v) {
        io.writeEnumerated(static_cast<unsigned>(v));
    }
    void operator()(const BigNumKind&, const security::BigNum& v) {
        BerBigNum::encode(io, BE_INTEGER, v);
    }
    template <typename L>
    void operator()(const ListKind<L>&, const typename L::Container& v) {
        L::write(io, legacy, v);
    }
    template <typename C>
    void operator()(const NestedKind<C>& k, const Owned<C>& v) {
        if (!v) throwMissingField(k.name);
        v->write(io, legacy);
    }
    template <typename U>
    void operator()(const UnionKind<U>& k, const Owned<BerValue>& v) {
        if (!v) throwMissingField(k.name);
        v->write(io, legacy);
    }
    template <typename T, typename V, typename B>
    void operator()(const NullOrIntKind<T>& k, NullOrInt<V, B> v) {
        if (v.present) {
            BerIntegerTemplate<T>::encode(io, BE_INTEGER, v.value, k.minimum, k.maximum);
        } else {
            BerNull::encode(io, BE_NULL);
        }
    }
};

// Makes the value object for the element at index.
struct ChildMaker {
    unsigned index;
    int tag;
    bool legacy;
    const char* className;
    unsigned at = 0;
    BerValue* result = nullptr;

    template <typename K, typename... F>
    void operator()(const K& kind, F&&... field) {
        if (at++ == index) result = make(kind, field...);
    }

    void expect(int expected, const char* name) const {
        if (tag != expected) throwTagMismatch(tag, name);
    }
    template <typename T>
    BerValue* make(const IntKind<T>& k, T& v) {
        expect(BE_INTEGER, "BE_INTEGER");
        return new BerIntegerTemplate<T>(&v, k.minimum, k.maximum, BE_INTEGER);
    }
    BerValue* make(const BoolKind&, bool& v) {
        expect(BE_BOOLEAN, "BE_BOOLEAN");
        return new BerBoolean(&v, BE_BOOLEAN);
    }
    BerValue* make(const RealKind&, double& v) {
        expect(BE_REAL, "BE_REAL");
        return new BerReal(&v, BE_REAL);
    }
    BerValue* make(const StringKind& k, std::string& v) {
        expect(kStringTags.of(legacy), kStringTags.nameOf(legacy));
        return new BerString(&v, k.maximum, tag);
    }
    template <typename E>
    BerValue* make(const EnumKind<E>&, int32_t& v) {
        expect(BE_ENUMERATED, "BE_ENUMERATED");
        return new E(&v);
    }
    BerValue* make(const BigNumKind&, security::BigNum& v) {
        expect(BE_INTEGER, "BE_INTEGER");
        return new BerBigNum(&v, BE_INTEGER);
    }
    template <typename L>
    BerValue* make(const ListKind<L>&, typename L::Container& v) {
        expect(L::tags().of(legacy), L::tags().nameOf(legacy));
        return new L(&v);
    }
    template <typename C>
    BerValue* make(const NestedKind<C>&, Owned<C>& v) {
        expect(C::kTags.of(legacy), C::kTags.nameOf(legacy));
        chargeBuilt(sizeof(C));
        v.reset(new C());
        return v.get();
    }
    template <typename U>
    BerValue* make(const UnionKind<U>& k, Owned<BerValue>& v) {
        BerValue* alternative = U::create(tag, legacy);
        if (alternative == nullptr) throwUnexpectedTag(tag, k.className, k.name);
        v.reset(alternative);
        return alternative;
    }
    template <typename T>
    BerValue* make(const NullOrIntKind<T>& k, NullOrInt<T, bool> v) {
        if (tag == BE_NULL) {
            v.present = false;
            return new BerNull(BE_NULL, false);
        }
        expect(BE_INTEGER, "BE_INTEGER");
        v.present = true;
        return new BerIntegerTemplate<T>(&v.value, k.minimum, k.maximum, BE_INTEGER);
    }
};

// Field comparisons: Mode 0 equal, 1 less, 2 greater. Less and greater are
// conjunctions over the fields.
template <int Mode>
struct Comparer {
    bool result = true;

    template <typename A>
    static bool plain(const A& a, const A& b) {
        if constexpr (Mode == 0) return a == b;
        if constexpr (Mode == 1) return a < b;
        if constexpr (Mode == 2) return a > b;
    }
    template <typename P>
    static bool pointer(const P& a, const P& b) {
        if constexpr (Mode == 0) {
            if (!a || !b) return !a && !b;
            return a.get() == b.get() || a->isEqual(*b);
        }
        if constexpr (Mode == 1) return (!a && b) || (a && b && a->isLess(*b));
        if constexpr (Mode == 2) return (a && !b) || (a && b && a->isGreater(*b));
    }

    template <typename T>
    void operator()(const IntKind<T>&, const T& a, const T& b) {
        result = result && plain(a, b);
    }
    void operator()(const BoolKind&, const bool& a, const bool& b) {
        result = result && plain(a, b);
    }
    void operator()(const RealKind&, const double& a, const double& b) {
        result = result && plain(a, b);
    }
    void operator()(const StringKind&, const std::string& a, const std::string& b) {
        result = result && plain(a, b);
    }
    template <typename E>
    void operator()(const EnumKind<E>&, const int32_t& a, const int32_t& b) {
        result = result && plain(a, b);
    }
    void operator()(const BigNumKind&, const security::BigNum& a, const security::BigNum& b) {
        result = result && plain(a, b);
    }
    template <typename L>
    void operator()(const ListKind<L>&, const typename L::Container& a,
                    const typename L::Container& b) {
        if constexpr (Mode == 0) result = result && L::equal(a, b);
        if constexpr (Mode == 1) result = result && L::less(a, b);
        if constexpr (Mode == 2) result = result && L::less(b, a);
    }
    template <typename C>
    void operator()(const NestedKind<C>&, const Owned<C>& a, const Owned<C>& b) {
        result = result && pointer(a, b);
    }
    template <typename U>
    void operator()(const UnionKind<U>&, const Owned<BerValue>& a, const Owned<BerValue>& b) {
        result = result && pointer(a, b);
    }
    template <typename T, typename V, typename B>
    void operator()(const NullOrIntKind<T>&, NullOrInt<V, B> a, NullOrInt<V, B> b) {
        bool r;
        if constexpr (Mode == 0) {
            r = a.present == b.present && (!a.present || a.value == b.value);
        } else if constexpr (Mode == 1) {
            r = (!a.present && b.present) || (a.present && b.present && a.value < b.value);
        } else {
            r = (a.present && !b.present) || (a.present && b.present && a.value > b.value);
        }
        result = result && r;
    }
};

template <typename C>
void write(const C& self, BasicIo& io, bool legacy) {
    WriteScope scope;
    if (scope.outermost()) self.checkComplete();
    io.writeTag(C::kTags.of(legacy));
    io.beginConstructed();
    Writer writer{io, legacy};
    C::visit(writer, self);
    io.endConstructed();
}

template <typename C>
BerValue* newChild(C& self, unsigned index, int tag, bool legacy) {
    if constexpr (C::kCounted) self.fieldsRead = static_cast<int32_t>(index + 1);
    ChildMaker maker{index, tag, legacy, C::kName};
    C::visit(maker, self);
    if (maker.result != nullptr) return maker.result;
    return makeSkipper(tag);
}

// Reads an element class whole from octets that already hold all of it,
// with no value object made and freed for each of its elements: an agent's
// check-in is a list of hundreds of such elements, and the element-by-element
// reading spent most of its time on that. It takes the form this protocol's
// writers make (constructed values of indefinite length, primitives of short
// or two-octet length, primitive fields, unions of primitives, lists of
// primitives) and reads each primitive through the same value class as the
// element-by-element reading does. Anything else gives up, as does a value
// class that refuses its contents (the caller catches EBer): the element is
// then read the ordinary way, which refuses it with its path.
struct WholeReader {
    struct Header {
        int tag;
        std::size_t length;
        bool indefinite;
    };

    const uint8_t* at;
    const uint8_t* end;
    bool legacy;
    unsigned fields = 0;
    bool failed = false;
    // The end-of-contents came before this field.
    bool closed = false;

    [[gnu::always_inline]] bool endOfContents() const {
        return end - at >= 2 && at[0] == 0 && at[1] == 0;
    }

    // The next identifier and length: a primitive's contents must be here
    // too, a constructed value must be of indefinite length.
    [[gnu::always_inline]] bool header(Header& h) {
        if (end - at < 2) return false;
        const uint8_t identifier = at[0];
        if ((identifier & 0x1F) == 0x1F || identifier == 0x00 || identifier == 0x19) return false;
        h.tag = (identifier % 32) * 8 + identifier / 32;
        const uint8_t first = at[1];
        std::size_t octets = 2;
        h.length = 0;
        h.indefinite = first == 0x80;
        if (first < 0x80) {
            h.length = first;
        } else if (first == 0x81 || first == 0x82) {
            octets += first - 0x80u;
            if (static_cast<std::size_t>(end - at) < octets) return false;
            for (std::size_t i = 2; i < octets; ++i) h.length = (h.length << 8) | at[i];
        } else if (!h.indefinite) {
            return false;
        }
        at += octets;
        if (h.tag & 1) return h.indefinite;
        return !h.indefinite && h.length <= static_cast<std::size_t>(end - at);
    }
    [[gnu::always_inline]] bool primitive(BerPrimitive& value, const Header& h) {
        if (h.tag & 1) return false;
        value.readBegin(h.length);
        if (h.length > 0) value.readData(at, h.length);
        value.readDone();
        at += h.length;
        return true;
    }

    template <typename K, typename... F>
    void operator()(const K& kind, F&&... field) {
        if (failed || closed) return;
        if (endOfContents()) {
            closed = true;
            return;
        }
        Header h;
        if (!header(h) || !read(kind, h, field...)) {
            failed = true;
            return;
        }
        ++fields;
    }

    template <typename T>
    bool read(const IntKind<T>& k, const Header& h, T& v) {
        if (h.tag != BE_INTEGER) return false;
        BerIntegerTemplate<T> value(&v, k.minimum, k.maximum, BE_INTEGER);
        return primitive(value, h);
    }
    bool read(const BoolKind&, const Header& h, bool& v) {
        if (h.tag != BE_BOOLEAN) return false;
        BerBoolean value(&v, BE_BOOLEAN);
        return primitive(value, h);
    }
    bool read(const RealKind&, const Header& h, double& v) {
        if (h.tag != BE_REAL) return false;
        BerReal value(&v, BE_REAL);
        return primitive(value, h);
    }
    bool read(const StringKind& k, const Header& h, std::string& v) {
        if (h.tag != kStringTags.of(legacy)) return false;
        BerString value(&v, k.maximum, h.tag);
        return primitive(value, h);
    }
    template <typename E>
    bool read(const EnumKind<E>&, const Header& h, int32_t& v) {
        if (h.tag != BE_ENUMERATED) return false;
        E value(&v);
        return primitive(value, h);
    }
    template <typename L>
    bool read(const ListKind<L>&, const Header& h, typename L::Container& v) {
        using Element = typename L::Element;
        if constexpr (ObjectElements<Element>::value) {
            return false;
        } else {
            if (h.tag != L::tags().of(legacy)) return false;
            while (!endOfContents()) {
                Header e;
                if (!header(e) || (e.tag & 1)) return false;
                const std::unique_ptr<BerValue> value(Element::read(v, e.tag, legacy));
                if (!primitive(static_cast<BerPrimitive&>(*value), e)) return false;
            }
            at += 2;
            return true;
        }
    }
    template <typename U>
    bool read(const UnionKind<U>&, const Header& h, Owned<BerValue>& v) {
        if (h.tag & 1) return false;
        BerValue* alternative = U::create(h.tag, legacy);
        if (alternative == nullptr) return false;
        v.reset(alternative);
        if (alternative->isConstructed()) return false;
        return primitive(static_cast<BerPrimitive&>(*alternative), h);
    }
    // Nested classes, null-or-integer fields and big numbers go the
    // ordinary way.
    template <typename K, typename... F>
    bool read(const K&, const Header&, F&&...) {
        return false;
    }
};

template <typename C>
std::size_t readWhole(C& self, const uint8_t* data, std::size_t count, bool legacy) {
    WholeReader reader{data, data + count, legacy};
    C::visit(reader, self);
    // Elements past the class's own are skipped by the ordinary reading.
    if (reader.failed || !reader.endOfContents()) return 0;
    if (reader.fields < static_cast<unsigned>(C::kMinimum)) return 0;
    if constexpr (C::kCounted) self.fieldsRead = static_cast<int32_t>(reader.fields);
    return static_cast<std::size_t>(reader.at + 2 - data);
}

template <int Mode, typename C>
bool compare(const C& self, const BerValue& other) {
    if (typeid(other) != typeid(C)) return false;
    Comparer<Mode> comparer;
    C::visit(comparer, self, static_cast<const C&>(other));
    return comparer.result;
}

}  // namespace gen
}  // namespace protocol
