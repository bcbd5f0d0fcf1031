// Typed property values of the object database: what a select fetches,
// what a create or update sends and what a where clause compares.
//
// A value knows its property id (`name`), whether it is null, a flag word
// that travels with it unchanged (`modifiers`), and a value of one of
// nineteen kinds. Values live on the heap and are handled by pointer; the
// containers below own them and copy them deeply. The typed getters refuse
// nulls and other kinds with errors::tql code 9; `compare` evaluates the
// query language's relational operators.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/deep_ptr.h"
#include "common/identifiers.h"

namespace tql {

using object_set_t = std::set<object_ref_t>;
using blob_t = std::vector<uint8_t>;

// Relational operator codes of `compare`.
enum rel_op_code : int32_t {
    REL_EQ = 1,           // "=", "=="
    REL_GT = 2,           // ">"
    REL_LT = 3,           // "<"
    REL_GE = 4,           // ">="
    REL_LE = 5,           // "<="
    REL_NE = 6,           // "<>", "!="
    REL_IEQ = 7,          // "~=": equal ignoring case
    REL_INE = 8,          // "!~"
    REL_SUBSETOF = 9,     // object sets only
    REL_SUPERSETOF = 10,  // object sets only
    REL_INTERSECTS = 11,  // object sets only
    REL_IN = 12,          // an object against an object set
    REL_CONTAINS = 13,    // evaluated by the query engine, never here
    REL_ISUBSTR = 14,     // texts only, ignoring case
};

// Enumeration types are numbered in the low 17 bits of their type word.
constexpr uint32_t ENUM_TYPE_MASK = 0x1ffff;

struct property_t {
    uint32_t name = 0;
    bool is_null = false;
    int32_t modifiers = 0;

    property_t() = default;
    property_t(uint32_t name_, int32_t modifiers_) : name(name_), modifiers(modifiers_) {}

    // The kind's type code, 7 to 25.
    virtual int32_t type() const = 0;
    virtual ~property_t();
    // An independent copy of the same class, owned by the caller.
    virtual std::unique_ptr<property_t> clone() const = 0;
    // The display text of a non-null value.
    virtual std::string valueText() const = 0;
    // Whether this value stands in relation rel_op to other. Another class
    // is errors::tql_incomparable "Type mismatch, ..."; an operator the
    // class does not evaluate is errors::tql_incomparable "Unknown relative
    // operator".
    virtual bool compare(int32_t rel_op, const property_t& other) const = 0;

    // "(null)" for a null value, else valueText().
    std::string toString() const;

    // Typed getters: a null value or another class is errors::tql code 9.
    void getString(std::string& out) const;
    void getObject(object_ref_t& out) const;
    void getObjectSet(object_set_t& out) const;
    void getReal(double& out) const;
    int64_t getDate(int64_t& out) const;
    void getUint(uint32_t& out) const;
    // A uint, real or int value as a double.
    void getScalar(double& out) const;
    bool getBoolean(bool& out) const;
    void getBlob(blob_t& out) const;
    // Only an enumeration whose type word, masked with ENUM_TYPE_MASK,
    // equals expected_type.
    void getEnum(uint32_t& out, uint32_t expected_type) const;

    // Same class, header and value (reals bit for bit). Not an operator of
    // the query language: what copies and round trips are checked by.
    friend bool operator==(const property_t& a, const property_t& b);

  protected:
    property_t(const property_t&) = default;
    property_t& operator=(const property_t&) = default;
};

// The kinds with one value field. Each has the constructor (name, value,
// modifiers), which sets is_null false, and a default constructor leaving
// the value empty or zero.
#define KELVUN_PROPERTY(code, Class, ValueType, word)                             \
    struct Class final : property_t {                                             \
        static constexpr int32_t code_ = code;                                    \
        using value_type = ValueType;                                             \
        value_type value{};                                                       \
                                                                                  \
        Class() = default;                                                        \
        Class(uint32_t name_, value_type value_, int32_t modifiers_ = 0)          \
            : property_t(name_, modifiers_), value(std::move(value_)) {}          \
        Class(const Class&) = default;                                            \
        Class& operator=(const Class&) = default;                                 \
                                                                                  \
        int32_t type() const override { return code; }                            \
        std::unique_ptr<property_t> clone() const override;                       \
        std::string valueText() const override;                                   \
        bool compare(int32_t rel_op, const property_t& other) const override;     \
        static std::unique_ptr<Class> create(uint32_t name_, value_type value_,   \
                                             int32_t modifiers_ = 0) {            \
            return std::make_unique<Class>(name_, std::move(value_), modifiers_); \
        }                                                                         \
    };
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY

// An enumeration value: the enumeration type word and the value.
struct property_enum_t final : property_t {
    static constexpr int32_t code_ = 25;
    uint32_t enum_type = 0;
    uint32_t value = 0;

    property_enum_t() = default;
    property_enum_t(uint32_t name_, uint32_t value_, uint32_t enum_type_, int32_t modifiers_ = 0)
        : property_t(name_, modifiers_), enum_type(enum_type_), value(value_) {}
    property_enum_t(const property_enum_t&) = default;
    property_enum_t& operator=(const property_enum_t&) = default;

    int32_t type() const override { return code_; }
    std::unique_ptr<property_t> clone() const override;
    std::string valueText() const override;
    bool compare(int32_t rel_op, const property_t& other) const override;
};

// A new, empty value of the kind with the given type code, or null for a
// code that is not a kind (0 to 6, 26 and above).
std::unique_ptr<property_t> newPropertyOfType(int32_t type);

// An owned value; copies are clones, a null slot stays null.
using property_ptr = deep_ptr<property_t>;
// Values in insertion order; one id may appear more than once.
using property_vector = std::vector<property_ptr>;
// One value per property id.
using property_map = std::map<uint32_t, property_ptr>;

// One condition of a where clause: a value (may be null) and a relational
// operator code.
struct condition_t {
    property_ptr prop;
    int32_t rel_op = 0;
    friend bool operator==(const condition_t&, const condition_t&) = default;
};

// "null" for a null value (or no value object), "***" for a value of a
// secret property (common/secrets.h), else toString().
std::string propertyValueText(const property_t* value);

// Append a new non-null value to a property vector.
void appendStringProperty(property_vector& v, uint32_t name, std::string text,
                          int32_t modifiers = 0);
void addObjectProperty(property_vector& v, uint32_t name, const object_ref_t& ref,
                       int32_t modifiers = 0);
void addRealProperty(property_vector& v, uint32_t name, double value, int32_t modifiers = 0);
void addDateProperty(property_vector& v, uint32_t name, int64_t value, int32_t modifiers = 0);
void addIntProperty(property_vector& v, uint32_t name, int32_t value, int32_t modifiers = 0);
void addBooleanProperty(property_vector& v, uint32_t name, bool value, int32_t modifiers = 0);
void addBlobProperty(property_vector& v, uint32_t name, blob_t value, int32_t modifiers = 0);
void addEnumProperty(property_vector& v, uint32_t name, uint32_t value, uint32_t enum_type,
                     int32_t modifiers = 0);
// Append a reference or an object set marked null, with no reference and an
// empty set: an update that is to clear a reference, or make it inherited
// again, sends one of these.
void addNullObjectProperty(property_vector& v, uint32_t name, int32_t modifiers = 0);
void addNullObjectSetProperty(property_vector& v, uint32_t name, int32_t modifiers = 0);

// The name of an object class; "<unknown class: " + id + ">" for an id
// without one.
std::string className(uint32_t class_id);
// The name of a property; "<unknown property: " + id + ">" for an id
// without one.
std::string propertyName(uint32_t property_id);

struct property_name_entry_t {
    uint32_t id;
    const char* name;  // null in the closing entry only
};
// Every named property in ascending id order, then the closing entry (id
// 16383, no name): it names no property and never goes into a list of
// names. The size counts the closing entry.
extern const property_name_entry_t propertyNameTable[];
extern const std::size_t propertyNameTableSize;

}  // namespace tql
