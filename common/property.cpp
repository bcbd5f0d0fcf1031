/*
 * Implements comparison, display text, copying, equality and checked reading for the typed values.
 * Most per-kind bodies come from including property_kinds.def again and again, each time with
 * another meaning of KELVUN_PROPERTY; the enumeration kind stands outside that list and is written
 * by hand beside each expansion. A comparison runs from a class's compare through compareKind,
 * where bothPresent settles nulls, order ranks two present values from -2 to 2, and holds turns
 * the rank into the operator's answer; object sets have their own path for the set operators. The
 * getters go through one check of null and class before they copy a value out. Error texts take
 * their names from maps that are built once and then only read.
 */
#include "common/property.h"

#include <algorithm>
#include <bit>
#include <map>
#include <type_traits>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/type_name.h"

namespace tql {

// A kind added to the list gets its type name, clone, compare, factory case and equality case from
// the expansions in this file, but its valueText has to be written by hand below.
#define KELVUN_PROPERTY(code, Class, ValueType, word) \
    KELVUN_TYPE_NAME(Class, "struct tql::" #Class);
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY
// The base class and the enumeration are not in the kind list, so they are named separately.
KELVUN_TYPE_NAME(property_t, "struct tql::property_t");
KELVUN_TYPE_NAME(property_enum_t, "struct tql::property_enum_t");

// The list uses two macros: ordinary entries carry a text, the closing one a null pointer. Loops
// over the table therefore have to test name before using it.
const property_name_entry_t propertyNameTable[] = {
#define KELVUN_PROPERTY_NAME(id, text) {id, text},
#define KELVUN_PROPERTY_NAME_END(id) {id, nullptr},
#include "common/property_names.def"
#undef KELVUN_PROPERTY_NAME_END
#undef KELVUN_PROPERTY_NAME
};
const std::size_t propertyNameTableSize = std::size(propertyNameTable);

namespace {

// The class and property name maps, filled together on first use.
struct name_maps {
    std::map<uint32_t, std::string> classes;
    std::map<uint32_t, std::string> properties;

    // emplace keeps the entry already present, so if an id occurred twice in a table, its first
    // name would win.
    name_maps() {
        for (const class_name_entry_t& e : classNameTable) classes.emplace(e.id, e.name);
        // The null test drops the closing entry; building a std::string from a null pointer is
        // undefined behaviour.
        for (const property_name_entry_t& e : propertyNameTable)
            if (e.name != nullptr) properties.emplace(e.id, e.name);
    }
};

const name_maps& nameMaps() {
    // A function-local static is initialised once, even if several threads arrive together. The
    // maps are const from then on, so lookups take no lock.
    static const name_maps maps;
    return maps;
}

// Ids are shown as signed numbers in messages: 0xffffffff appears as -1.
std::string signedText(uint32_t v) { return int2str(static_cast<int32_t>(v)); }

// [[noreturn]] lets callers such as holds end a branch here without returning a value.
[[noreturn]] void unknownOperator() { throw errors::tql_incomparable("Unknown relative operator"); }

// `word` describes the kind that was expected; the other side is identified by its property name,
// not by its kind or value.
[[noreturn]] void mismatch(const char* word, const property_t& other) {
    throw errors::tql_incomparable(std::string("Type mismatch, ") + word + " != type of " +
                                   propertyName(other.name));
}

// The boolean of a relational operator 1 to 8 over the ordering result r.
bool holds(int32_t rel_op, int r) {
    // The rank has five levels: -2 and 2 for a real difference, -1 and 1 for texts that differ
    // only in ASCII case, 0 for equal. "Abc" against "abc" ranks -1, so REL_LT, REL_NE and REL_IEQ
    // all hold while REL_EQ does not.
    switch (rel_op) {
        case REL_EQ:
            return r == 0;
        case REL_GT:
            return r > 0;
        case REL_LT:
            return r < 0;
        case REL_GE:
            return r >= 0;
        case REL_LE:
            return r <= 0;
        case REL_NE:
            return r != 0;
        case REL_IEQ:
            return r >= -1 && r <= 1;
        case REL_INE:
            return r < -1 || r > 1;
        // Operators 9 to 14 end here unless compareKind or compareObjectSet has handled them
        // before, as does any code outside the enumeration.
        default:
            unknownOperator();
    }
}

// Null sorts before every value and equals only null.
bool bothPresent(const property_t& a, const property_t& b, int& r) {
    // Writes r only when it returns false; on true the caller must compute r itself. The rank for
    // one null is ±2, not ±1, so a null is not REL_IEQ to a value: null against 5 gives -2, and
    // REL_LT, REL_LE, REL_NE and REL_INE hold.
    if (a.is_null || b.is_null) {
        r = a.is_null && b.is_null ? 0 : a.is_null ? -2 : 2;
        return false;
    }
    return true;
}

// The fallback for kinds with a plain operator<; the non-template overloads below are preferred
// for versions, number lists and texts. It yields no ±1, so for these kinds REL_IEQ answers as
// REL_EQ does and REL_INE as REL_NE.
template <typename V>
int order(const V& a, const V& b) {
    return a < b ? -2 : b < a ? 2 : 0;
}

int order(const version_t& a, const version_t& b) {
    return versionLess(a, b) ? -2 : versionLess(b, a) ? 2 : 0;
}

// GID and number lists: the shorter list first, whatever it holds.
int order(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // Length decides before content: {9} sorts before {1, 2}, where std::vector's own operator<
    // would put it after.
    if (a.size() != b.size()) return a.size() < b.size() ? -2 : 2;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -2 : 2;
    }
    return 0;
}

bool asciiEqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded. Other bytes must match exactly, so accented letters in UTF-8
        // that differ in case count as different.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Texts byte-wise (unsigned bytes); ±1 instead of ±2 when the two differ
// only in the case of ASCII letters.
int order(const std::string& a, const std::string& b) {
    // The sign comes from the unfolded bytes, and folding only changes the size of the rank. "B"
    // against "a" gives -2, because 66 is below 97, although b follows a in the alphabet.
    int c = a.compare(b);
    if (c == 0) return 0;
    bool folded = asciiEqualIgnoringCase(a, b);
    if (c > 0) return folded ? 1 : 2;
    return folded ? -1 : -2;
}

// Comparing bits makes a NaN equal to an identical NaN and keeps 0.0 apart from -0.0, which order
// ranks as equal.
bool sameValue(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}
bool sameValue(const object_ref_t& a, const object_ref_t& b) {
    return a.id == b.id && a.origin.domain_id == b.origin.domain_id &&
           a.origin.user_id == b.origin.user_id && a.origin.type == b.origin.type;
}
bool sameValue(const object_set_t& a, const object_set_t& b) {
    // Both sets are sorted, so comparing position by position is enough; the four-iterator form
    // also returns false when the sizes differ.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const object_ref_t& x, const object_ref_t& y) { return sameValue(x, y); });
}
bool sameValue(const version_t& a, const version_t& b) { return versionEqual(a, b); }
template <typename V>
bool sameValue(const V& a, const V& b) {
    return a == b;
}

template <typename P>
bool compareObjectSet(const P& self, int32_t rel_op, const P& other) {
    const object_set_t& a = self.value;
    const object_set_t& b = other.value;
    switch (rel_op) {
        case REL_INTERSECTS: {
            if (self.is_null || other.is_null) return false;
            // Walks both sorted sets side by side, always advancing the one with the smaller
            // element, and stops at the first common one. For {1, 3, 5} and {2, 3} it passes 1,
            // then 2, then meets 3 on both sides. An empty set ends the loop at once with false.
            auto i = a.begin();
            auto j = b.begin();
            while (i != a.end() && j != b.end()) {
                if (*i < *j) {
                    ++i;
                } else if (*j < *i) {
                    ++j;
                } else {
                    return true;
                }
            }
            return false;
        }
        case REL_SUPERSETOF:
            // The order of the two null tests matters: everything, null included, is a superset of
            // null, while a null set is a superset of nothing but null.
            if (other.is_null) return true;
            if (self.is_null) return false;
            return std::includes(a.begin(), a.end(), b.begin(), b.end());
        case REL_SUBSETOF:
            // Mirrors the case above with the sides swapped: null is a subset of everything, and
            // only null is a subset of null.
            if (self.is_null) return true;
            if (other.is_null) return false;
            return std::includes(b.begin(), b.end(), a.begin(), a.end());
        default: {
            // Sets are only equal or unequal; an unequal pair counts as
            // "greater".
            int r;
            // With both sides present, unequal sets rank 2 whichever side they stand on, so REL_GT
            // holds in both directions and REL_LT in neither.
            if (bothPresent(self, other, r))
                r = std::equal(a.begin(), a.end(), b.begin(), b.end()) ? 0 : 2;
            // Operators without a meaning for sets, such as REL_IN, are rejected here, even if one
            // side is null.
            return holds(rel_op, r);
        }
    }
}

template <typename P>
bool compareKind(const P& self, int32_t rel_op, const property_t& base, const char* word) {
    // if constexpr keeps this branch out of the other kinds, for which looking up self.value in an
    // object set would not compile.
    if constexpr (std::is_same_v<P, property_object_t>) {
        // "in" takes an object set on the other side, not another object.
        if (rel_op == REL_IN) {
            const auto* set = dynamic_cast<const property_object_set_t*>(&base);
            if (set == nullptr) mismatch("object_set", base);
            // A null on either side gives false here and does not throw; a wrong class on the
            // other side has already thrown.
            return !self.is_null && !set->is_null && set->value.count(self.value) != 0;
        }
    }
    // The class is checked before nulls are, so a null value of another kind is still a mismatch
    // and not merely unequal.
    const P* other = dynamic_cast<const P*>(&base);
    if (other == nullptr) mismatch(word, base);
    if constexpr (std::is_same_v<P, property_object_set_t>) {
        return compareObjectSet(self, rel_op, *other);
    } else {
        if constexpr (std::is_same_v<P, property_string_t>) {
            // Looks for the other text inside this one: "Workspace" against "SPACE" is true, the
            // reverse false, and an empty other text is found in every text. Here a null on either
            // side throws instead of giving an answer.
            if (rel_op == REL_ISUBSTR) {
                if (self.is_null || other->is_null) unknownOperator();
                return toLower(self.value).find(toLower(other->value)) != std::string::npos;
            }
        }
        int r;
        if (bothPresent(self, *other, r)) r = order(self.value, other->value);
        return holds(rel_op, r);
    }
}

// The common check of the getters. Null is tested first, so a null of the wrong kind is reported
// as null. The result refers into p and lives no longer than p does; since the throw comes before
// the getter's assignment, `out` keeps its old value on failure.
template <typename P>
const P& typed(const property_t& p, const char* word) {
    if (p.is_null) {
        throw errors::tql(9, std::string("Null given for ") + word + ": " + propertyName(p.name));
    }
    const P* q = dynamic_cast<const P*>(&p);
    if (q == nullptr) {
        throw errors::tql(9,
                          std::string("Type mismatch for ") + word + ": " + propertyName(p.name));
    }
    return *q;
}

// Adds only the outer quotes; quotes inside the text are not escaped, so the result is for display
// and not for parsing back.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string gidListText(const std::vector<uint32_t>& v) {
    std::string text;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) text += ", ";
        text += gidToString(v[i]);
    }
    return text;
}

}  // namespace

property_t::~property_t() = default;

// clone goes through the concrete class's copy constructor and so carries over name, null flag and
// modifiers along with the value. compare passes the kind's `word` on for the mismatch message.
#define KELVUN_PROPERTY(code, Class, ValueType, word)                                           \
    std::unique_ptr<property_t> Class::clone() const { return std::make_unique<Class>(*this); } \
    bool Class::compare(int32_t rel_op, const property_t& other) const {                        \
        return compareKind(*this, rel_op, other, word);                                         \
    }
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY

std::string property_string_t::valueText() const { return quoted(value); }

std::string property_string_list_t::valueText() const {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ", ";
        text += quoted(value[i]);
    }
    return text;
}

std::string property_object_set_t::valueText() const {
    std::string text = "{";
    bool first = true;
    // Follows the set's own order, so equal sets print alike whatever order they were filled in.
    // Only the ids appear, not the origins; an empty set prints as {}.
    for (const object_ref_t& ref : value) {
        if (!first) text += ", ";
        first = false;
        text += quoted(id_t::toString(ref.id));
    }
    return text + "}";
}

std::string property_object_t::valueText() const { return quoted(id_t::toString(value.id)); }
std::string property_version_t::valueText() const { return quoted(versionToString(value)); }
// A present action prints the same text as a null value, so the text cannot tell the two apart.
std::string property_action_t::valueText() const { return "(null)"; }
std::string property_real_t::valueText() const { return double2str(value, -1, 6); }
std::string property_bignum_t::valueText() const { return value.toString(); }
std::string property_gid_t::valueText() const { return gidToString(value); }
std::string property_gid_list_t::valueText() const { return gidListText(value); }
// Only the low 32 bits, read as a signed number.
std::string property_date_t::valueText() const {
    // For example, 4294967301 (2^32 + 5) prints as 5, and 2147483648 as -2147483648. getDate
    // returns the full 64 bits.
    return int2str(static_cast<int32_t>(static_cast<uint32_t>(value)));
}
std::string property_index_t::valueText() const { return uint2str(value); }
std::string property_int_t::valueText() const { return int2str(value); }
std::string property_uint_t::valueText() const { return uint2str(value); }
std::string property_boolean_t::valueText() const { return value ? "true" : "false"; }
// Blobs and lobs print a fixed word, so neither their content nor their size reaches the text.
std::string property_blob_t::valueText() const { return "BLOB"; }
std::string property_lob_t::valueText() const { return "LOB"; }
std::string property_oid_t::valueText() const { return gidListText(value); }

std::unique_ptr<property_t> property_enum_t::clone() const {
    return std::make_unique<property_enum_t>(*this);
}

std::string property_enum_t::valueText() const {
    return "enum(" + uint2str(enum_type) + ", " + uint2str(value) + ")";
}

bool property_enum_t::compare(int32_t rel_op, const property_t& base) const {
    const auto* other = dynamic_cast<const property_enum_t*>(&base);
    if (other == nullptr) mismatch("int", base);
    // The whole type words are compared, including bits above ENUM_TYPE_MASK: 0x20005 and 0x5 are
    // a mismatch here, though getEnum reads both as type 5. The test precedes the null handling,
    // so null enumerations of different types throw too.
    if (other->enum_type != enum_type) {
        throw errors::tql_incomparable("Type mismatch, enum (" + signedText(enum_type) +
                                       ") != enum (" + signedText(other->enum_type) + ") of " +
                                       propertyName(base.name));
    }
    int r;
    if (bothPresent(*this, *other, r)) r = order(value, other->value);
    return holds(rel_op, r);
}

// The new object has name 0, no modifiers and is_null false; the caller fills these in. Two kinds
// with the same code would produce duplicate case labels, so such a clash in the list stops the
// build.
std::unique_ptr<property_t> newPropertyOfType(int32_t type) {
    switch (type) {
#define KELVUN_PROPERTY(code, Class, ValueType, word) \
    case code:                                        \
        return std::make_unique<Class>();
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY
        case property_enum_t::code_:
            return std::make_unique<property_enum_t>();
        default:
            return nullptr;
    }
}

bool operator==(const property_t& a, const property_t& b) {
    // Equal type codes are what permit the static_casts below, so this test must come first.
    // Unlike compare, a different kind gives false and no exception. The values are compared even
    // when both sides are null, so two nulls holding different leftover values are unequal.
    if (a.type() != b.type() || a.name != b.name || a.is_null != b.is_null ||
        a.modifiers != b.modifiers) {
        return false;
    }
    switch (a.type()) {
#define KELVUN_PROPERTY(code, Class, ValueType, word) \
    case code:                                        \
        return sameValue(static_cast<const Class&>(a).value, static_cast<const Class&>(b).value);
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY
        case property_enum_t::code_: {
            const auto& x = static_cast<const property_enum_t&>(a);
            const auto& y = static_cast<const property_enum_t&>(b);
            return x.enum_type == y.enum_type && x.value == y.value;
        }
        default:
            return false;
    }
}

std::string property_t::toString() const { return is_null ? "(null)" : valueText(); }

void property_t::getString(std::string& out) const {
    out = typed<property_string_t>(*this, "property_string_t").value;
}

void property_t::getObject(object_ref_t& out) const {
    out = typed<property_object_t>(*this, "property_object_t").value;
}

void property_t::getObjectSet(object_set_t& out) const {
    out = typed<property_object_set_t>(*this, "property_object_set_t").value;
}

void property_t::getReal(double& out) const {
    out = typed<property_real_t>(*this, "property_real_t").value;
}

int64_t property_t::getDate(int64_t& out) const {
    out = typed<property_date_t>(*this, "property_date_t").value;
    return out;
}

void property_t::getUint(uint32_t& out) const {
    out = typed<property_uint_t>(*this, "property_uint_t").value;
}

// Tests the three accepted classes one by one, since typed handles a single class. A 32-bit
// integer fits a double without loss. Dates, booleans and enumerations are refused.
void property_t::getScalar(double& out) const {
    if (is_null)
        throw errors::tql(9, "Null given for decode scalar property: " + propertyName(name));
    if (const auto* u = dynamic_cast<const property_uint_t*>(this)) {
        out = u->value;
    } else if (const auto* r = dynamic_cast<const property_real_t*>(this)) {
        out = r->value;
    } else if (const auto* i = dynamic_cast<const property_int_t*>(this)) {
        out = i->value;
    } else {
        throw errors::tql(9,
                          "Type mismatch for property_uint_t, property_int_t or property_real_t: " +
                              propertyName(name));
    }
}

bool property_t::getBoolean(bool& out) const {
    out = typed<property_boolean_t>(*this, "property_boolean_t").value;
    return out;
}

void property_t::getBlob(blob_t& out) const {
    out = typed<property_blob_t>(*this, "property_blob_t").value;
}

void property_t::getEnum(uint32_t& out, uint32_t expected_type) const {
    if (is_null) throw errors::tql(9, "Null given for property_t: " + propertyName(name));
    const auto* e = dynamic_cast<const property_enum_t*>(this);
    std::string head = "Type mismatch for property_t: " + propertyName(name) +
                       " [exp:" + signedText(expected_type) + ",actual:";
    if (e == nullptr) throw errors::tql(9, head + " non-enum");
    // Only the actual type is masked. A stored 0x20005 becomes 5 and matches an expected_type of
    // 5, whereas an expected_type with bits above the mask can never match.
    uint32_t actual = e->enum_type & ENUM_TYPE_MASK;
    if (actual != expected_type) throw errors::tql(9, head + signedText(actual));
    out = e->value;
}

std::string propertyValueText(const property_t* value) {
    // A null is reported before the secret test, so an unset secret shows as "null" and not as the
    // mask.
    if (value == nullptr || value->is_null) return "null";
    // Has to stay ahead of toString, which masks nothing: code that prints values which may be
    // secret needs this function, not toString.
    if (secrets::isSecretProperty(value->name)) return std::string(secrets::kMask);
    return value->toString();
}

// The text is taken by value and moved on, so passing a temporary avoids a copy. The vector owns
// the new value; nothing checks whether the id is already in it.
void appendStringProperty(property_vector& v, uint32_t name, std::string text, int32_t modifiers) {
    v.emplace_back(property_string_t::create(name, std::move(text), modifiers));
}

void addObjectProperty(property_vector& v, uint32_t name, const object_ref_t& ref,
                       int32_t modifiers) {
    v.emplace_back(property_object_t::create(name, ref, modifiers));
}

// Built field by field because create and the three-argument constructor leave is_null false.
void addNullObjectProperty(property_vector& v, uint32_t name, int32_t modifiers) {
    auto p = std::make_unique<property_object_t>();
    p->name = name;
    p->modifiers = modifiers;
    p->is_null = true;
    v.emplace_back(std::move(p));
}

void addNullObjectSetProperty(property_vector& v, uint32_t name, int32_t modifiers) {
    auto p = std::make_unique<property_object_set_t>();
    p->name = name;
    p->modifiers = modifiers;
    p->is_null = true;
    v.emplace_back(std::move(p));
}

void addRealProperty(property_vector& v, uint32_t name, double value, int32_t modifiers) {
    v.emplace_back(property_real_t::create(name, value, modifiers));
}

void addDateProperty(property_vector& v, uint32_t name, int64_t value, int32_t modifiers) {
    v.emplace_back(property_date_t::create(name, value, modifiers));
}

void addIntProperty(property_vector& v, uint32_t name, int32_t value, int32_t modifiers) {
    v.emplace_back(property_int_t::create(name, value, modifiers));
}

void addBooleanProperty(property_vector& v, uint32_t name, bool value, int32_t modifiers) {
    v.emplace_back(property_boolean_t::create(name, value, modifiers));
}

void addBlobProperty(property_vector& v, uint32_t name, blob_t value, int32_t modifiers) {
    v.emplace_back(property_blob_t::create(name, std::move(value), modifiers));
}

// The value comes before the type, and both are uint32_t, so swapped arguments compile without
// complaint. The type word is stored unmasked, which matters to compare.
void addEnumProperty(property_vector& v, uint32_t name, uint32_t value, uint32_t enum_type,
                     int32_t modifiers) {
    v.emplace_back(std::make_unique<property_enum_t>(name, value, enum_type, modifiers));
}

// An unnamed id is printed as signed: 0xfffffffe gives "<unknown class: -2>".
std::string className(uint32_t class_id) {
    const auto& classes = nameMaps().classes;
    auto it = classes.find(class_id);
    if (it == classes.end()) return "<unknown class: " + signedText(class_id) + ">";
    return it->second;
}

// An unknown id yields a placeholder instead of an exception, which lets mismatch, typed and the
// getters name any property while they build their own errors.
std::string propertyName(uint32_t property_id) {
    const auto& properties = nameMaps().properties;
    auto it = properties.find(property_id);
    if (it == properties.end()) return "<unknown property: " + signedText(property_id) + ">";
    return it->second;
}

}  // namespace tql
