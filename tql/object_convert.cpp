/*
 * Converts objects and properties between tql records and protocol messages, asking a
 * ReferenceMonitor what the peer may see and change. The rows of tql/wire_types.def drive both
 * directions: each pairs a code and a class with a wire type and a form such as Value or
 * ObjectSet, whose out and in do the work. convert_out_object walks a node and its children;
 * convert_in_properties checks and converts an incoming list. References a peer may not read are
 * withheld on the way out and carried over from the existing values on the way in, so both
 * directions must change together.
 */
#include "tql/object_convert.h"

#include <list>
#include <type_traits>
#include <vector>

#include "common/logging.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "tql/md5.h"
#include "tql/property_helpers.h"
#include "tql/value_codec.h"

namespace objectio {

// By default no text is trusted, so parseObjectReference checks references itself unless a derived
// monitor overrides this.
bool ReferenceMonitor::trustsReferenceText(tql::id_t&, const std::string&) { return false; }

// link_ may be null as long as no reference has to be looked up; parseObjectReference asserts when
// one does.
ObjectConverter::ObjectConverter(ReferenceMonitor* monitor_, tqlutil::dbms_link* link_)
    : monitor(monitor_), link(link_) {
    initNameTables();
}

namespace {

using namespace tql;

// Gives null when the value is of another class, which callers use as a type test.
template <typename P>
const P* as(const property_t& v) {
    return dynamic_cast<const P*>(&v);
}

// Joins the numbers with dots: {1, 3, 6} becomes "1.3.6", and an empty list becomes empty text.
std::string oidText(const std::vector<uint32_t>& oid) {
    std::string text;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (i) text += '.';
        text += std::to_string(oid[i]);
    }
    return text;
}

// The wire type code of a value; 0 for a kind that cannot be sent.
uint32_t codeOf(const property_t& v) {
    switch (v.type()) {
// Each row of the table becomes one case. A class listed twice would not compile, as its case
// label would repeat.
#define KELVUN_WIRE_TYPE(code, Class, WireType, Form) \
    case Class::code_:                                \
        return code;
#include "tql/wire_types.def"
#undef KELVUN_WIRE_TYPE
        case property_enum_t::code_:
            // Enums have no row in the table. Their code is the enum's own number with
            // TYPE_ENUM_BIT set, which convert_in_property tests to recognise them.
            return (static_cast<const property_enum_t&>(v).enum_type & TYPE_CODE_MASK) |
                   TYPE_ENUM_BIT;
        default:
            return 0;
    }
}

// Gives a class's wire code at compile time, for use where there is no value to pass to codeOf; a
// class outside the table gets 0.
template <typename P>
constexpr uint32_t kWireCode = 0;
#define KELVUN_WIRE_TYPE(code, Class, WireType, Form) \
    template <>                                       \
    constexpr uint32_t kWireCode<Class> = code;
#include "tql/wire_types.def"
#undef KELVUN_WIRE_TYPE

std::unique_ptr<property_t> nullOf(std::unique_ptr<property_t> p) {
    p->is_null = true;
    return p;
}

template <typename P>
std::unique_ptr<property_t> make(uint32_t id, int32_t modifiers) {
    auto p = std::make_unique<P>();
    p->name = id;
    p->modifiers = modifiers;
    return p;
}

// V is the type on the wire and may differ from the type P holds, so the value is decoded as V and
// then cast. A null returns before decode is called.
template <typename P, typename V>
std::unique_ptr<property_t> decoded(const protocol::Property& in, uint32_t id, int32_t modifiers) {
    auto p = std::make_unique<P>();
    p->name = id;
    p->modifiers = modifiers;
    if (holdsNull(in)) {
        p->is_null = true;
        return p;
    }
    V v{};
    decode(in, in.type, v);
    p->value = static_cast<typename P::value_type>(v);
    return p;
}

// Sets only the id; the reference's origin keeps its default.
object_ref_t referenceFromText(ObjectConverter& c, const std::string& text) {
    object_ref_t ref;
    ref.id = parseObjectReference(c, text);
    return ref;
}

// The conversions of one row of the wire table, by its form: out writes a
// value that is not null, in reads one (null or not); old is the value the
// object holds now, or null.
template <typename P, typename W>
struct Value {
    static void out(ObjectConverter&, protocol::Property& out, const std::string& name,
                    uint32_t type, const P& v) {
        // A stored date beyond the wire's 32 bits goes out as its low 32
        // bits, so that the object can still be read; only what a peer
        // sends in is refused for not fitting.
        if constexpr (std::is_same_v<P, property_date_t>)
            encode(out, name, type, static_cast<int32_t>(static_cast<uint32_t>(v.value)));
        else
            encode(out, name, type, v.value);
    }
    static std::unique_ptr<property_t> in(ObjectConverter&, const protocol::Property& in,
                                          uint32_t id, int32_t modifiers, const property_t*) {
        return decoded<P, W>(in, id, modifiers);
    }
};

// The wire's form of a list: strings as a list, numbers as they are held.
std::list<std::string> wireList(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }
const std::vector<uint32_t>& wireList(const std::vector<uint32_t>& v) { return v; }

// The wire's container may differ from the one P holds, so in decodes into a W and copies the
// elements across in order.
template <typename P, typename W>
struct List {
    static void out(ObjectConverter&, protocol::Property& out, const std::string& name,
                    uint32_t type, const P& v) {
        encode(out, name, type, wireList(v.value));
    }
    static std::unique_ptr<property_t> in(ObjectConverter&, const protocol::Property& in,
                                          uint32_t id, int32_t modifiers, const property_t*) {
        auto p = std::make_unique<P>(id, typename P::value_type{}, modifiers);
        if (holdsNull(in)) {
            p->is_null = true;
            return p;
        }
        W list;
        decode(in, in.type, list);
        p->value.assign(list.begin(), list.end());
        return p;
    }
};

// Travels as dotted text: oidText joins the numbers, and in splits at the dots and parses each
// field, so "1.3.6" becomes 1, 3, 6.
template <typename P, typename W>
struct Oid {
    static void out(ObjectConverter&, protocol::Property& out, const std::string& name,
                    uint32_t type, const P& v) {
        encode(out, name, type, oidText(v.value));
    }
    static std::unique_ptr<property_t> in(ObjectConverter&, const protocol::Property& in,
                                          uint32_t id, int32_t modifiers, const property_t*) {
        auto p = std::make_unique<P>(id, typename P::value_type{}, modifiers);
        if (holdsNull(in)) {
            p->is_null = true;
            return p;
        }
        W text;
        decode(in, in.type, text);
        std::vector<std::string> fields;
        splitToVector(fields, text, '.', false);
        for (const auto& f : fields) p->value.push_back(static_cast<uint32_t>(parseInt(f)));
        return p;
    }
};

template <typename P, typename W>
struct Action {
    // An action carries no value a peer could read back: inbound actions
    // are always null, so one goes out as null too.
    static void out(ObjectConverter&, protocol::Property& out, const std::string& name,
                    uint32_t type, const P&) {
        encode(out, name, type);
    }
    static std::unique_ptr<property_t> in(ObjectConverter&, const protocol::Property&, uint32_t id,
                                          int32_t modifiers, const property_t*) {
        return nullOf(make<P>(id, modifiers));
    }
};

template <typename P, typename W>
struct Object {
    static void out(ObjectConverter& c, protocol::Property& out, const std::string& name,
                    uint32_t type, const P& v) {
        // A reference the peer may not read goes out looking like a null one. The in side relies
        // on this when the peer sends that null back.
        if (c.monitor->mayRead(v.value))
            encode(out, name, type, tql::id_t::toString(v.value.id));
        else
            encode(out, name, type);
    }
    static std::unique_ptr<property_t> in(ObjectConverter& c, const protocol::Property& in,
                                          uint32_t id, int32_t modifiers, const property_t* old) {
        auto p = std::make_unique<P>();
        p->name = id;
        p->modifiers = modifiers;
        auto* hidden = old ? as<P>(*old) : nullptr;
        // The object now holds a reference this peer may not read, and the peer was shown null. A
        // null coming back means it changed nothing, so the hidden reference is kept; without
        // this, saving an object unchanged would erase it. Any other value is refused, even the
        // same reference.
        if (hidden && !c.monitor->mayRead(hidden->value)) {
            if (holdsNull(in)) {
                p->value = hidden->value;
                return p;
            }
            W text;
            decode(in, in.type, text);
            // The real target is named only in the log; the error raised below carries an empty
            // text.
            log_message("Property " + in.name + " really points to " +
                            tql::id_t::toString(hidden->value.id) + ", tried updating to " + text,
                        0);
            throw errors::tql(15, "");
        }
        if (holdsNull(in)) {
            p->is_null = true;
            return p;
        }
        W text;
        decode(in, in.type, text);
        p->value = referenceFromText(c, text);
        return p;
    }
};

template <typename P, typename W>
struct ObjectSet {
    static void out(ObjectConverter& c, protocol::Property& out, const std::string& name,
                    uint32_t type, const P& v) {
        W ids;
        // Unreadable members are dropped one by one, so the peer gets a shorter set with no sign
        // that others exist.
        for (const auto& ref : v.value)
            if (c.monitor->mayRead(ref)) ids.push_back(tql::id_t::toString(ref.id));
        encode(out, name, type, ids);
    }
    static std::unique_ptr<property_t> in(ObjectConverter& c, const protocol::Property& in,
                                          uint32_t id, int32_t modifiers, const property_t* old) {
        auto p = std::make_unique<P>();
        p->name = id;
        p->modifiers = modifiers;
        // Members the peer could not see are carried over before its own are added. If the object
        // holds A and B, with B hidden, and the peer sends A and C, the result is A, B and C. A
        // null from the peer leaves just the hidden ones.
        if (auto* set = old ? as<P>(*old) : nullptr)
            for (const auto& ref : set->value)
                if (!c.monitor->mayRead(ref)) p->value.insert(ref);
        if (!holdsNull(in)) {
            W texts;
            decode(in, in.type, texts);
            for (const auto& t : texts) p->value.insert(referenceFromText(c, t));
        }
        return p;
    }
};

}  // namespace

// Does not ask whether the property itself may be read; convert_out_properties does that first.
// The code found by codeOf picks both the type word and the form that writes the value.
void convert_out_property(ObjectConverter& c, protocol::Property& out, const property_t& v,
                          bool readOnly) {
    uint32_t code = codeOf(v);
    std::string name = propertyNameOf(v.name);
    if (code == 0)
        throw error::EFatal("Unknown property type encountered in convert_out_property(): " +
                            propertyName(v.name));
    uint32_t type = static_cast<uint32_t>(v.modifiers) | code | (readOnly ? READ_ONLY_BIT : 0);
    // Null is handled here for all kinds, so a form's out sees only values that are not null.
    if (v.is_null) {
        encode(out, name, type);
        return;
    }
    switch (code) {
#define KELVUN_WIRE_TYPE(code, Class, WireType, Form)                  \
    case code:                                                         \
        Form<Class, WireType>::out(c, out, name, type, *as<Class>(v)); \
        return;
#include "tql/wire_types.def"
#undef KELVUN_WIRE_TYPE
        // codeOf returned neither 0 nor a code from the table, so the value is an enum.
        default:
            encode(out, name, type, as<property_enum_t>(v)->value);
            return;
    }
}

// Returns null, after logging, for a type code it does not know; convert_in_properties turns that
// into an error. existing may be null, and then no hidden references are carried over.
std::unique_ptr<property_t> convert_in_property(ObjectConverter& c, const protocol::Property& in,
                                                const property_map* existing) {
    uint32_t id = propertyIdOf(in.name);
    // Bits outside the type code mask are kept as modifiers.
    auto modifiers = static_cast<int32_t>(in.type & ~TYPE_CODE_MASK);
    uint32_t code = typeCode(in.type);
    if (code & TYPE_ENUM_BIT) {
        auto p = std::make_unique<property_enum_t>();
        p->name = id;
        p->modifiers = modifiers;
        p->enum_type = code;
        if (holdsNull(in))
            p->is_null = true;
        else
            decode(in, in.type, p->value);
        return p;
    }
    const property_t* old = nullptr;
    if (existing) {
        auto it = existing->find(id);
        // A stored null counts as no old value, so the forms need not test old for null content.
        if (it != existing->end() && it->second && !it->second->is_null) old = it->second.get();
    }
    switch (code) {
#define KELVUN_WIRE_TYPE(code, Class, WireType, Form) \
    case code:                                        \
        return Form<Class, WireType>::in(c, in, id, modifiers, old);
#include "tql/wire_types.def"
#undef KELVUN_WIRE_TYPE
        default:
            log_message("convert_in_property met property type " + std::to_string(code), 0);
            return nullptr;
    }
}

// Properties the peer may not read are skipped without a trace. out is cleared first, and an
// exception leaves in it what was converted before.
void convert_out_properties(ObjectConverter& c, PropertyList& out, const property_map& properties,
                            const select_result_t* node) {
    out.clear();
    for (const auto& [id, value] : properties) {
        if (!value) continue;
        if (!c.monitor->mayReadProperty(id, node)) continue;
        bool readOnly = !c.monitor->mayWriteProperty(id, node, nullptr);
        auto p = std::make_unique<protocol::Property>();
        // A peer without password rights learns that the property exists but gets no value: the
        // type word is built by hand and encoded with no content.
        if (id == PASSWORD_PROPERTY && !c.monitor->mayHandlePasswords(node, nullptr)) {
            if (!as<property_string_t>(*value))
                throw errors::tql(10, "Out password not of string type, but " + propertyName(id));
            encode(*p, propertyNameOf(id),
                   static_cast<uint32_t>(value->modifiers) | kWireCode<property_string_t> |
                       (readOnly ? READ_ONLY_BIT : 0));
        } else if (id == PASSWORD_PROPERTY) {
            convert_out_property(c, *p, *value, false);
        } else {
            convert_out_property(c, *p, *value, readOnly);
        }
        out.emplace_back(std::move(p));
    }
}

// Returns null when the peer may not read the node. The test comes before the children are
// visited, so an unreadable node hides its whole subtree, even children that would be readable.
std::unique_ptr<protocol::Object> convert_out_object(ObjectConverter& c,
                                                     const select_result_t& node) {
    object_ref_t ref{node.id, node.origin};
    if (!c.monitor->mayRead(ref)) return nullptr;
    auto o = std::make_unique<protocol::Object>();
    o->className = classNameOf(node.class_);
    // Bit 4 tells the peer that it may not change this object.
    o->flags = static_cast<uint32_t>(node.flags) | (c.monitor->mayChange(ref) ? 0u : 4u);
    o->tags.assign(node.tags.begin(), node.tags.end());
    o->id = tql::id_t::toString(node.id);
    o->version = versionToString(node.version);
    convert_out_properties(c, o->properties, node.properties, &node);
    for (const auto& child : node.children) {
        if (!child) continue;
        // An unreadable child comes back null and is left out.
        if (auto co = convert_out_object(c, *child)) o->children.emplace_back(std::move(co));
    }
    return o;
}

// Converts the list in order and stops at the first property refused. existing supplies the values
// hidden from the peer; node and parent are passed on to the monitor, which decides from them.
void convert_in_properties(ObjectConverter& c, property_vector& out, const PropertyList& in,
                           const property_map* existing, const select_result_t* node,
                           const select_result_t* parent) {
    out.clear();
    out.reserve(in.size());
    try {
        for (const auto& p : in) {
            if (!p) continue;
            auto value = convert_in_property(c, *p, existing);
            if (!value) throw errors::tql(9, "Tried to convert unknown type");
            uint32_t id = value->name;
            auto refused = [&] {
                return errors::tql(
                    15, "Tried to update property " + propertyName(id) + " when not authorized");
            };
            // Reading is checked before writing, and both raise the same error, so the peer cannot
            // tell which right it lacks.
            if (!c.monitor->mayReadProperty(id, node)) throw refused();
            if (id == PASSWORD_PROPERTY && !c.monitor->mayHandlePasswords(node, parent)) {
                auto* s = dynamic_cast<property_string_t*>(value.get());
                if (!s) throw errors::tql(10, "In password was not of string type");
                // A peer without password rights sends plain text, and its 32-digit MD5 text takes
                // its place. Null stays null, because a digest would turn no password into a
                // password.
                if (!s->is_null) s->value = security::md5Hex(s->value);
            }
            // A password is written under the same write right as any
            // property, digested or not.
            if (!c.monitor->mayWriteProperty(id, node, parent)) throw refused();
            out.emplace_back(std::move(value));
        }
    } catch (const errors::tql&) {
        // The caller gets all properties or none when errors::tql is raised. An exception of
        // another type bypasses this handler.
        out.clear();
        throw;
    }
}

// Turns reference text into an id the peer may use. An empty id is the answer for empty text, for
// an object that is not found and for one that may not be read, so the last two look alike to the
// peer.
tql::id_t parseObjectReference(ObjectConverter& c, const std::string& text) {
    tql::id_t id;
    // Trusted text skips the lookup and the read check. The id handed to the monitor is not used
    // afterwards.
    if (c.monitor->trustsReferenceText(id, text)) return parseDottedNumbers(text);
    // No text is no reference; any other is read as a client's id, and one
    // not written as ids are is refused rather than taken for the object a
    // lenient reading would find (a sign, a blank, an empty field).
    if (text.empty()) return tql::id_t();
    id = readWrittenId(text);
    // The ids 0.2 and 0.3 are accepted without a lookup, so they work with no link; 0.4 goes on to
    // the database.
    if (id.size() == 2 && id[0] == 0 && (id[1] == 2 || id[1] == 3)) return id;
    if (c.link == nullptr) error::assertFail("parseObjectReference needs a database link");
    auto found = tqlutil::getObjectProperties(id, 13, {}, *c.link);
    // The read check needs the origin as well as the id, and the origin is known only from the
    // object just fetched.
    if (!found || !c.monitor->mayRead(object_ref_t{found->id, found->origin})) return tql::id_t();
    return id;
}

}  // namespace objectio
