/*
 * Resolves class and property names to numbers and back, and moves property values between typed
 * objects and plain C++ values. The name lookups go through built(), which fills one static
 * NameTables on first use, so callers need no set-up step. The getters test for null before they
 * test the class and raise error 9 for either, naming the property. The id parsers report an
 * unreadable text as the empty id, and readWrittenId turns that into an exception.
 */
#include "tql/property_helpers.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace objectio {

namespace {

// Length of classNames. A table entry with an id of 95 or more adds nothing in either direction,
// neither its id nor its name.
constexpr uint32_t kClassCount = 95;
constexpr uint32_t kUnknown = 0xFFFFFFFF;

struct NameTables {
    bool built = false;
    std::vector<std::string> classNames;
    std::map<std::string, uint32_t> classIds;
    std::map<uint32_t, std::string> propertyNames;
    std::map<std::string, uint32_t> propertyIds;
};

NameTables& tables() {
    static NameTables t;
    return t;
}

const NameTables& built() {
    initNameTables();
    return tables();
}

}  // namespace

void initNameTables() {
    NameTables& t = tables();
    // The flag is set as the last step, so a build that an exception cuts short is repeated by the
    // next call.
    if (t.built) return;
    t.classNames.assign(kClassCount, std::string());
    for (const auto& e : classNameTable) {
        if (e.id >= kClassCount) continue;
        // The first entry wins separately for ids and names: after (7, "A") and (7, "B"), id 7
        // gives "A", while both "A" and "B" give 7.
        if (t.classNames[e.id].empty()) t.classNames[e.id] = e.name;
        t.classIds.emplace(e.name, e.id);
    }
    for (std::size_t i = 0; i < tql::propertyNameTableSize; ++i) {
        const auto& e = tql::propertyNameTable[i];
        // A null name ends the table even before its stated size.
        if (e.name == nullptr) break;
        t.propertyNames.emplace(e.id, e.name);
        t.propertyIds.emplace(e.name, e.id);
    }
    t.built = true;
}

std::string classNameOf(uint32_t class_id) {
    const auto& t = built();
    // An id below the limit that no entry names also gives the empty text.
    return class_id < t.classNames.size() ? t.classNames[class_id] : std::string();
}

std::string propertyNameOf(uint32_t property_id) {
    const auto& t = built();
    auto it = t.propertyNames.find(property_id);
    return it == t.propertyNames.end() ? std::string() : it->second;
}

uint32_t classIdOf(const std::string& name) {
    const auto& t = built();
    auto it = t.classIds.find(name);
    return it == t.classIds.end() ? kUnknown : it->second;
}

uint32_t propertyIdOf(const std::string& name) {
    const auto& t = built();
    auto it = t.propertyIds.find(name);
    return it == t.propertyIds.end() ? kUnknown : it->second;
}

}  // namespace objectio

namespace tql {

namespace {

template <typename P>
const P& typed(const property_t& p, const char* kind) {
    // Tested before the cast, so a null of the wrong class is reported as a null, not as a
    // mismatch.
    if (p.is_null)
        throw errors::tql(9, std::string("Null given for ") + kind + ": " + propertyName(p.name));
    // The object's run-time class decides, and the result refers into p, so it must not outlive p.
    auto* q = dynamic_cast<const P*>(&p);
    if (q == nullptr)
        throw errors::tql(9,
                          std::string("Type mismatch for ") + kind + ": " + propertyName(p.name));
    return *q;
}

template <typename P>
void addNull(property_vector& v, uint32_t id, int32_t modifiers) {
    // The null still has its concrete class P, so a typed getter for P reports a null and not a
    // type mismatch.
    auto p = std::make_unique<P>();
    p->name = id;
    p->modifiers = modifiers;
    p->is_null = true;
    v.emplace_back(std::move(p));
}

}  // namespace

int32_t getAction(const property_t& p) {
    return typed<property_action_t>(p, "property_action_t").value;
}
int32_t getIndex(const property_t& p) {
    return static_cast<int32_t>(typed<property_index_t>(p, "property_index_t").value);
}
int32_t getInt(const property_t& p) { return typed<property_int_t>(p, "property_int_t").value; }
uint32_t asGid(const property_t& p) { return typed<property_gid_t>(p, "property_gid_t").value; }
int64_t numberOf(const property_t& p) {
    if (p.is_null) throw errors::tql(9, "Null given for number property: " + propertyName(p.name));
    // The classes are tried in turn and the first that fits gives the number; a value that fits
    // none of them reaches the refusal at the end.
    if (const auto* v = dynamic_cast<const property_int_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_uint_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_gid_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_index_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_date_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_action_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_enum_t*>(&p)) return v->value;
    if (const auto* v = dynamic_cast<const property_boolean_t*>(&p)) return v->value ? 1 : 0;
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (const auto* v = dynamic_cast<const property_real_t*>(&p))
        return static_cast<int64_t>(v->value);
    throw errors::tql(9, "Type mismatch for a number property: " + propertyName(p.name));
}

security::BigNum getBignum(const property_t& p) {
    return typed<property_bignum_t>(p, "property_bignum_t").value;
}

void addString(property_vector& v, uint32_t id, std::string text, int32_t modifiers) {
    v.emplace_back(property_string_t::create(id, std::move(text), modifiers));
}
void addNullString(property_vector& v, uint32_t id, int32_t modifiers) {
    addNull<property_string_t>(v, id, modifiers);
}
void addNullReal(property_vector& v, uint32_t id, int32_t modifiers) {
    addNull<property_real_t>(v, id, modifiers);
}
void addNullUint(property_vector& v, uint32_t id, int32_t modifiers) {
    addNull<property_uint_t>(v, id, modifiers);
}

void setProperties(select_result_t& node, const property_vector& values) {
    for (const auto& value : values) {
        // Empty pointers in the vector are passed over.
        if (!value) continue;
        // The node gets its own copy, so the caller's vector stays intact and can be used again.
        node.properties[value->name] = property_ptr(value->clone());
    }
}

}  // namespace tql

// The fields are views of the text, empty ones skipped: every result of a
// check-in names its check by such a text, and no field is copied out.
tql::id_t parseDottedNumbers(const std::string& text) {
    const std::string_view all(text);
    // The views point into text and are used up before the function returns.
    std::string_view fields[tql::id_t::capacity()];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = all.find('.', start);
        const std::size_t stop = end == std::string_view::npos ? all.size() : end;
        // An empty field takes no slot: "0..1" gives the fields 0 and 1 just as "0.1" does, and a
        // text of dots alone ends as the empty id.
        if (stop > start) {
            // One non-empty field too many refuses the whole text rather than cutting it to the
            // first numbers.
            if (count == std::size(fields)) return tql::id_t();
            fields[count++] = all.substr(start, stop - start);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    tql::id_t id;
    try {
        for (std::size_t i = 0; i < count; ++i) id.push_back(parseUnsigned(fields[i]));
    } catch (const error::EParseError&) {
        // Numbers already pushed are dropped with id, so "0.x" gives the empty id and not 0.
        return tql::id_t();
    }
    return id;
}

tql::id_t parseWrittenId(const std::string& text) {
    return tql::id_t::fromString(text).value_or(tql::id_t());
}

tql::id_t readWrittenId(const std::string& text) {
    const tql::id_t id = parseWrittenId(text);
    // The empty id is the one sign of refusal that parseWrittenId gives, so it can't be passed on
    // here as a valid id.
    if (id.empty()) throw error::EParseError("Bad object id \"" + text + "\"");
    return id;
}

namespace tqlutil {

std::unique_ptr<tql::select_result_t> getObjectProperties(const tql::id_t& id, uint32_t class_id,
                                                          const std::set<uint32_t>& properties,
                                                          dbms_link& link) {
    return selectOne(id, tql::select_node_t::createWithProperties(class_id, properties, 0), 0,
                     link);
}

}  // namespace tqlutil
