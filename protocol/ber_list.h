// Lists and sets (SEQUENCE OF, SET OF) and the skippers of unexpected
// elements.
//
// A list class adapts a list member of a message (a std::list of strings,
// unsigned integers, doubles, enumeration codes or owned element objects) to
// the value interface; it holds no elements itself. A set differs from a list
// only in its tag: it is stored and written in list order, duplicates
// included. Lists are written as their tag, 0x80, the elements, 00 00:
//
//   ["ab", ""] (current)  30 80 04 02 61 62 04 00 00 00
//   ["ab", ""] (legacy)   20 80 16 02 61 62 16 00 00 00
//   set {1, 300}          31 80 02 01 01 02 02 01 2C 00 00
//
// The list classes themselves are the rows of ber_lists.def.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <type_traits>

#include "protocol/ber_owned.h"
#include "protocol/ber_value.h"

namespace protocol {

// A skipper for an element that no class expects: a primitive skipper drops
// the contents, a constructed one makes skippers for every child.
[[nodiscard]] BerValue* makeSkipper(int tag);

class BerPrimitiveSkipper final : public BerPrimitive {
  public:
    explicit BerPrimitiveSkipper(int tag) : BerPrimitive(false), tag_(tag) {}
    BerPrimitiveSkipper(const BerPrimitiveSkipper& other) : BerPrimitive(false), tag_(other.tag_) {}

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    void readBegin(std::size_t) override {}
    void readData(const uint8_t*, std::size_t) override {}
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    void write(BasicIo& io, bool legacy) const override;

  private:
    int tag_;
};

class BerConstructedSkipper final : public BerConstructed {
  public:
    explicit BerConstructedSkipper(int tag) : tag_(tag) {}

    std::unique_ptr<BerValue> clone() const override;
    int tag(bool) const override { return tag_; }
    bool isEqual(const BerValue& other) const override;
    bool isLess(const BerValue& other) const override;
    bool isGreater(const BerValue& other) const override;
    void write(BasicIo& io, bool legacy) const override;
    BerValue* newChild(unsigned index, int tag, bool legacy) override;
    int childCount() const override { return 0; }
    bool isList() const override { return true; }

  private:
    int tag_;
};

// How the elements of one kind of list are read, written and compared.
namespace list_element {

template <std::size_t Maximum>
struct String {
    using Value = std::string;
    static void write(BasicIo& io, bool legacy, const Value& v) {
        BerString::encode(io, kStringTags.of(legacy), v, Maximum);
    }
    static BerValue* read(std::list<Value>& list, int tag, bool legacy) {
        chargeBuilt(listNodeBytes<Value>());
        Value& v = list.emplace_back();
        if (tag != kStringTags.of(legacy)) throwTagMismatch(tag, kStringTags.nameOf(legacy));
        return new BerString(&v, Maximum, tag);
    }
    static bool equal(const Value& a, const Value& b) { return a == b; }
    static bool less(const Value& a, const Value& b) { return a < b; }
};

struct Unsigned {
    using Value = uint32_t;
    static void write(BasicIo& io, bool, const Value& v) {
        BerIntegerTemplate<uint32_t>::encode(io, BE_INTEGER, v, 0,
                                             std::numeric_limits<uint32_t>::max());
    }
    static BerValue* read(std::list<Value>& list, int tag, bool) {
        chargeBuilt(listNodeBytes<Value>());
        Value& v = list.emplace_back(0);
        if (tag != BE_INTEGER) throwTagMismatch(tag, "BE_INTEGER");
        return new BerIntegerTemplate<uint32_t>(&v, 0, std::numeric_limits<uint32_t>::max(),
                                                BE_INTEGER);
    }
    static bool equal(Value a, Value b) { return a == b; }
    static bool less(Value a, Value b) { return a < b; }
};

struct Real {
    using Value = double;
    static void write(BasicIo& io, bool, const Value& v) { BerReal::encode(io, BE_REAL, v); }
    static BerValue* read(std::list<Value>& list, int tag, bool) {
        chargeBuilt(listNodeBytes<Value>());
        Value& v = list.emplace_back(0.0);
        if (tag != BE_REAL) throwTagMismatch(tag, "BE_REAL");
        return new BerReal(&v, BE_REAL);
    }
    static bool equal(Value a, Value b) { return a == b; }
    static bool less(Value a, Value b) { return a < b; }
};

template <typename Enumeration>
struct Enum {
    using Value = int32_t;
    static void write(BasicIo& io, bool, const Value& v) {
        io.writeEnumerated(static_cast<unsigned>(v));
    }
    static BerValue* read(std::list<Value>& list, int tag, bool) {
        chargeBuilt(listNodeBytes<Value>());
        Value& v = list.emplace_back(0);
        if (tag != BE_ENUMERATED) throwTagMismatch(tag, "BE_ENUMERATED");
        return new Enumeration(&v);
    }
    static bool equal(Value a, Value b) { return a == b; }
    static bool less(Value a, Value b) { return a < b; }
};

// Owned element objects; T is a constructed class with a static kTags.
template <typename T>
struct Object {
    using Value = Owned<T>;
    static void write(BasicIo& io, bool legacy, const Value& v) {
        if (!v) error::assertFail("(*it) is NULL during BER write");
        v->write(io, legacy);
    }
    static BerValue* read(std::list<Value>& list, int tag, bool legacy) {
        chargeBuilt(listNodeBytes<Value>());
        Value& v = list.emplace_back();
        if (tag != T::kTags.of(legacy)) throwTagMismatch(tag, T::kTags.nameOf(legacy));
        chargeBuilt(sizeof(T));
        v.reset(new T());
        return v.get();
    }
    // The element read whole, charged as read would charge it; appended
    // only once all of it was read.
    static std::size_t readWhole(std::list<Value>& list, int tag, const uint8_t* data,
                                 std::size_t count, bool legacy) {
        if (tag != T::kTags.of(legacy)) return 0;
        chargeBuilt(listNodeBytes<Value>());
        chargeBuilt(sizeof(T));
        Value element(new T());
        const std::size_t used = element->readWhole(data, count, legacy);
        if (used != 0) list.push_back(std::move(element));
        return used;
    }
};

}  // namespace list_element

// The adaptor. Traits give Element (one of list_element), kSet and kName.
template <typename Traits>
class BerList final : public BerConstructed {
  public:
    using Element = typename Traits::Element;
    using Value = typename Element::Value;
    using Container = std::list<Value>;

    explicit BerList(Container* target) : target_(target) {}

    // An adaptor is never copied.
    std::unique_ptr<BerValue> clone() const override {
        throw EBer(std::string("Copy constructor of ") + Traits::kName + " invoked");
    }
    int tag(bool legacy) const override { return tags().of(legacy); }
    bool isEqual(const BerValue& other) const override {
        const auto* o = dynamic_cast<const BerList*>(&other);
        return o != nullptr && equal(*target_, *o->target_);
    }
    bool isLess(const BerValue& other) const override {
        const auto* o = dynamic_cast<const BerList*>(&other);
        return o != nullptr && less(*target_, *o->target_);
    }
    bool isGreater(const BerValue& other) const override {
        const auto* o = dynamic_cast<const BerList*>(&other);
        return o != nullptr && less(*o->target_, *target_);
    }
    void write(BasicIo& io, bool legacy) const override { write(io, legacy, *target_); }
    // Every element, however many, belongs to the list.
    BerValue* newChild(unsigned, int tag, bool legacy) override {
        return Element::read(*target_, tag, legacy);
    }
    int childCount() const override { return 0; }
    bool isList() const override { return true; }
    std::size_t readElementWhole(int tag, const uint8_t* data, std::size_t count,
                                 bool legacy) override {
        if constexpr (kObjects) {
            return Element::readWhole(*target_, tag, data, count, legacy);
        } else {
            return 0;
        }
    }

    static constexpr const TagPair& tags() { return Traits::kSet ? kSetTags : kSeqTags; }

    // The operations on a list member, without an adaptor.
    static void write(BasicIo& io, bool legacy, const Container& list) {
        io.writeTag(tags().of(legacy));
        io.beginConstructed();
        for (const Value& v : list) Element::write(io, legacy, v);
        io.endConstructed();
    }
    static bool equal(const Container& a, const Container& b) {
        if (a.size() != b.size()) return false;
        auto j = b.begin();
        for (auto i = a.begin(); i != a.end(); ++i, ++j) {
            if (!elementEqual(*i, *j)) return false;
        }
        return true;
    }
    // Values: lexicographic, a proper prefix first. Element objects: a
    // shorter list first; for equal sizes the first pair that is ordered
    // decides.
    static bool less(const Container& a, const Container& b) {
        if constexpr (kObjects) {
            if (a.size() != b.size()) return a.size() < b.size();
            auto j = b.begin();
            for (auto i = a.begin(); i != a.end(); ++i, ++j) {
                if (elementGreater(*i, *j)) return false;
                if (elementLess(*i, *j)) return true;
            }
            return false;
        } else {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                &Element::less);
        }
    }

  private:
    static constexpr bool kObjects =
        !std::is_arithmetic_v<Value> && !std::is_same_v<Value, std::string>;

    static bool elementEqual(const Value& a, const Value& b) {
        if constexpr (kObjects) {
            if (!a || !b) return !a && !b;
            return a.get() == b.get() || a->isEqual(*b);
        } else {
            return Element::equal(a, b);
        }
    }
    // For element objects: a present element is greater than an absent one.
    static bool elementGreater(const Value& a, const Value& b) {
        if (!a || !b) return a && !b;
        return a->isGreater(*b);
    }
    static bool elementLess(const Value& a, const Value& b) {
        if (!a || !b) return !a && b;
        return a->isLess(*b);
    }

    Container* target_;
};

// The list classes of ber_lists.def. Element classes are declared here and
// defined with the messages.
#define BER_LIST_TRAITS(Name, SetOrSeq, ...)                     \
    struct Name##Traits {                                        \
        using Element = __VA_ARGS__;                             \
        static constexpr bool kSet = BER_LIST_IS_SET_##SetOrSeq; \
        static constexpr const char* kName = #Name;              \
    };                                                           \
    using Name = BerList<Name##Traits>;
#define BER_LIST_IS_SET_SET true
#define BER_LIST_IS_SET_SEQ false
#define BER_STRING_LIST(Name, SetOrSeq, Maximum) \
    BER_LIST_TRAITS(Name, SetOrSeq, list_element::String<Maximum>)
#define BER_UINT_LIST(Name, SetOrSeq) BER_LIST_TRAITS(Name, SetOrSeq, list_element::Unsigned)
#define BER_REAL_LIST(Name, SetOrSeq) BER_LIST_TRAITS(Name, SetOrSeq, list_element::Real)
#define BER_ENUM_LIST(Name, SetOrSeq, Enumeration) \
    BER_LIST_TRAITS(Name, SetOrSeq, list_element::Enum<Enumeration>)
#define BER_OBJECT_LIST(Name, ElementClass) \
    class ElementClass;                     \
    BER_LIST_TRAITS(Name, SEQ, list_element::Object<ElementClass>)
#include "protocol/ber_lists.def"
#undef BER_STRING_LIST
#undef BER_UINT_LIST
#undef BER_REAL_LIST
#undef BER_ENUM_LIST
#undef BER_OBJECT_LIST

}  // namespace protocol
