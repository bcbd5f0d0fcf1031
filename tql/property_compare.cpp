#include "tql/property_compare.h"

#include <cmath>
#include <list>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "tql/value_codec.h"

namespace tql {

namespace {

constexpr uint32_t kTypeMask = 0x1FFFF;
constexpr uint32_t kEnumerationBit = 0x10000;

enum class Kind {
    equality,
    unsignedOrder,
    signedOrder,
    realOrder,
    text,
    objectRef,
    objectSet,
    bigNumber,
    none
};

Kind kindOf(uint32_t type) {
    if ((type & kEnumerationBit) != 0) return Kind::equality;
    switch (type) {
        case 1:
            return Kind::equality;
        case 2:
        case 10:
        case 13:
            return Kind::unsignedOrder;
        case 3:
        case 5:
            return Kind::signedOrder;
        case 4:
            return Kind::realOrder;
        case 6:
        case 15:
            return Kind::text;
        case 7:
            return Kind::objectRef;
        case 8:
            return Kind::objectSet;
        case 18:
            return Kind::bigNumber;
        default:
            return Kind::none;
    }
}

std::string named(const protocol::Property& p) { return "Property \"" + p.name + "\""; }

[[noreturn]] void refuse(const protocol::Property& p, uint32_t type, const char* tail) {
    throw errors::tql_incomparable(named(p) + " (" + std::to_string(type) + ") " + tail);
}

template <class T>
int order(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

template <class V>
const V* both(const protocol::Property& left, const protocol::Property& right, const V*& other) {
    const auto* a = dynamic_cast<const V*>(left.data.get());
    other = dynamic_cast<const V*>(right.data.get());
    return other == nullptr ? nullptr : a;
}

int textOrder(const std::string& a, const std::string& b) {
    const int lowered = natural_compare(toLower(a), toLower(b));
    if (lowered != 0) return lowered;
    return natural_compare(a, b);
}

// The signed difference of two non-null values of one type.
int difference(const protocol::Property& left, const protocol::Property& right, uint32_t type,
               bool ordered) {
    switch (kindOf(type)) {
        case Kind::equality: {
            if ((type & kEnumerationBit) != 0) {
                const protocol::UnsignedIntProp* b;
                const auto* a = both(left, right, b);
                if (a == nullptr) refuse(left, type, "is not comparable");
                return a->value == b->value ? 0 : 1;
            }
            if (ordered) throw errors::tql_incomparable(named(left) + " is not ordered");
            const protocol::BooleanProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not comparable");
            return a->value == b->value ? 0 : 1;
        }
        case Kind::objectRef: {
            if (ordered) throw errors::tql_incomparable(named(left) + " is not ordered");
            const protocol::StringProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not comparable");
            return a->value == b->value ? 0 : 1;
        }
        case Kind::objectSet: {
            const protocol::StringListProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not comparable");
            if (a->values.size() != b->values.size()) return 1;
            auto j = b->values.begin();
            for (const auto& id : a->values) {
                if (!(id == *j)) return 1;
                ++j;
            }
            return 0;
        }
        case Kind::unsignedOrder: {
            const protocol::UnsignedIntProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not ord_comparable");
            return order(a->value, b->value);
        }
        case Kind::signedOrder: {
            const protocol::SignedIntProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not ord_comparable");
            return order(a->value, b->value);
        }
        case Kind::realOrder: {
            const protocol::RealProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not ord_comparable");
            // NaN is neither less nor greater, so equal to everything.
            return order(a->value, b->value);
        }
        case Kind::bigNumber: {
            const protocol::BigNumProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not ord_comparable");
            return order(a->value, b->value);
        }
        case Kind::text: {
            const protocol::StringProp* b;
            const auto* a = both(left, right, b);
            if (a == nullptr) refuse(left, type, "is not string ord_comparable");
            const int d = textOrder(a->value, b->value);
            return d < 0 ? -1 : (d > 0 ? 1 : 0);
        }
        case Kind::none:
            break;
    }
    refuse(left, type, "is not comparable");
}

}  // namespace

bool compare(const protocol::Property& left, int32_t relOp, const protocol::Property& right) {
    const uint32_t type = left.type & kTypeMask;
    if (type != (right.type & kTypeMask)) throw errors::tql_incomparable("Type mismatch");
    const bool ordered = relOp != kEqual && relOp != kNotEqual;
    const bool leftNull = holdsNull(left);
    const bool rightNull = holdsNull(right);
    int d;
    if (leftNull || rightNull)
        d = leftNull && rightNull ? 0 : (leftNull ? -1 : 1);
    else
        d = difference(left, right, type, ordered);
    switch (relOp) {
        case kEqual:
            return d == 0;
        case kGreater:
            return d > 0;
        case kLess:
            return d < 0;
        case kGreaterEqual:
            return d >= 0;
        case kLessEqual:
            return d <= 0;
        case kNotEqual:
            return d != 0;
        default:
            throw errors::tql_incomparable("Unknown relative operator");
    }
}

void decodeIdSet(const protocol::Property& property, uint32_t expected,
                 std::set<std::string>& ids) {
    std::list<std::string> values;
    decode(property, expected, values);
    ids.clear();
    ids.insert(values.begin(), values.end());
}

}  // namespace tql
