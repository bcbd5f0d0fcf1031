// The stream forms and dumps of the query-language values that payloads
// carry: origins, object references, property values, conditions, select
// trees and results, reply messages.
//
// A property value on the stream:
//   int32 type code (7 to 25), or 0 for no value object and nothing after it
//   int32 name, int32 is_null (0 or 1), int32 modifiers
//   the value, also when is_null is set (a reader ignores nothing)
// A code that is not a kind reads as no value object.
//
// A select node: class_, flags, tag, next (count, nodes), cond_next (count,
// nodes), where (count, then per condition its value and rel_op),
// wanted_properties (count, ids ascending). A select result: class_, flags,
// tags, id, version, properties (count, then id and value ascending by id),
// children (count, results), origin.
#pragma once

#include <concepts>
#include <ostream>
#include <type_traits>
#include <vector>

#include "common/property.h"
#include "common/select_tree.h"
#include "queues/codec.h"
#include "queues/record.h"

namespace queues {

// Trees deeper than this are refused when read: nesting is bounded on
// every decoder of peer bytes.
constexpr int MAX_SELECT_TREE_DEPTH = detail::kMaxNesting;

namespace detail {

// The list of nodes below a tree node. Its reader passes the parent's depth
// on, so that nesting stays bounded; `what` names the list in a refused
// count.
template <typename List>
struct Below {
    List& list;
    const char* what;
};

template <typename List>
Below<List> below(List& list, const char* what) {
    return Below<List>{list, what};
}

template <typename T>
constexpr bool isBelow = false;
template <typename List>
constexpr bool isBelow<Below<List>> = true;

template <typename T, typename Of>
concept FieldsOf = std::same_as<std::remove_const_t<T>, Of>;

// The fields of the values below, in stream order with their dump labels:
// f(label, field) for each. One table serves the writer, the reader, the
// dump and the samples' visit.
template <FieldsOf<tql::origin_t> T, typename F>
void eachField(T& v, F&& f) {
    f("domain_id: ", v.domain_id);
    f("user_id: ", v.user_id);
    f("type: ", v.type);
}

template <FieldsOf<tql::object_ref_t> T, typename F>
void eachField(T& v, F&& f) {
    f("id: ", v.id);
    f("origin: ", v.origin);
}

template <FieldsOf<tql::condition_t> T, typename F>
void eachField(T& v, F&& f) {
    f("prop: ", v.prop);
    f("rel_op: ", v.rel_op);
}

template <FieldsOf<tql::select_node_t> T, typename F>
void eachField(T& v, F&& f) {
    f("class_: ", v.class_);
    f("flags: ", v.flags);
    f("tag: ", v.tag);
    f("next: ", below(v.next, "select node list"));
    f("cond_next: ", below(v.cond_next, "select node list"));
    f("where: ", v.where);
    f("wanted_properties: ", v.wanted_properties);
}

template <FieldsOf<tql::select_result_t> T, typename F>
void eachField(T& v, F&& f) {
    f("class_: ", v.class_);
    f("flags: ", v.flags);
    f("tags: ", v.tags);
    f("id: ", v.id);
    f("version: ", v.version);
    f("properties: ", v.properties);
    f("children: ", below(v.children, "select result list"));
    f("origin: ", v.origin);
}

// f on each field of the value itself, the lists of nodes below it left out.
template <typename T, typename F>
void visitOwnFields(T& v, F&& f) {
    eachField(v, [&](const char*, auto&& field) {
        if constexpr (!isBelow<std::remove_cvref_t<decltype(field)>>) f(field);
    });
}

}  // namespace detail

// Vectors dump as "vector {" ... "}" (lists dump as "list {").
template <typename T>
struct vector_codec {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const std::vector<T>& v) {
        w.writeUint32(static_cast<uint32_t>(v.size()));
        for (const T& e : v) codec<T>::write(w, e);
    }
    static void read(fdio& r, std::vector<T>& v) {
        v.clear();
        uint32_t n = detail::readCount(r, codec<T>::minWire, "vector");
        v.resize(n);
        for (uint32_t i = 0; i < n; ++i) codec<T>::read(r, v[i]);
    }
    static void dump(std::ostream& os, const std::vector<T>& v, unsigned depth) {
        os << "vector {\n";
        for (const T& e : v) detail::dumpElement(os, e, depth);
        os << indentation(depth) << "}\n";
    }
};

// A std::vector that dumps as a vector.
template <typename T>
struct vector_of : std::vector<T> {
    using std::vector<T>::vector;
    vector_of() = default;
    vector_of(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: plain vectors convert
};

template <typename T>
struct codec<vector_of<T>> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const vector_of<T>& v) { vector_codec<T>::write(w, v); }
    static void read(fdio& r, vector_of<T>& v) { vector_codec<T>::read(r, v); }
    static void dump(std::ostream& os, const vector_of<T>& v, unsigned depth) {
        vector_codec<T>::dump(os, v, depth);
    }
};

// domain_id, user_id and type.
template <>
struct codec<tql::origin_t> {
    static constexpr std::size_t minWire = 12;
    static void write(fdio& w, const tql::origin_t& v);
    static void read(fdio& r, tql::origin_t& v);
    static void dump(std::ostream& os, const tql::origin_t& v, unsigned depth);
    template <typename V>
    static void visit(tql::origin_t& v, V&& f) {
        detail::visitOwnFields(v, f);
    }
};

template <>
struct codec<tql::object_ref_t> {
    static constexpr std::size_t minWire = 16;
    static void write(fdio& w, const tql::object_ref_t& v);
    static void read(fdio& r, tql::object_ref_t& v);
    static void dump(std::ostream& os, const tql::object_ref_t& v, unsigned depth);
};

// A property value, or none. The dump shows the header only: "name: ",
// "is_null: ", "modifiers: ".
template <>
struct codec<tql::property_ptr> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const tql::property_ptr& v);
    static void read(fdio& r, tql::property_ptr& v);
    static void dump(std::ostream& os, const tql::property_ptr& v, unsigned depth);
    // A missing value becomes a text value, so that samples carry one.
    template <typename V>
    static void visit(tql::property_ptr& v, V&& f) {
        if (!v) v = tql::property_ptr(std::make_unique<tql::property_string_t>());
        f(v->name);
        f(v->modifiers);
        if (auto* s = dynamic_cast<tql::property_string_t*>(v.get())) f(s->value);
    }
};

template <>
struct codec<tql::property_vector> : vector_codec<tql::property_ptr> {};

// "prop: " and "rel_op: ".
template <>
struct codec<tql::condition_t> {
    static constexpr std::size_t minWire = 8;
    static void write(fdio& w, const tql::condition_t& v);
    static void read(fdio& r, tql::condition_t& v);
    static void dump(std::ostream& os, const tql::condition_t& v, unsigned depth);
    template <typename V>
    static void visit(tql::condition_t& v, V&& f) {
        detail::visitOwnFields(v, f);
    }
};

// A select tree held by pointer; a null pointer is never written.
template <>
struct codec<deep_ptr<tql::select_node_t>> {
    static constexpr std::size_t minWire = 28;
    static void write(fdio& w, const deep_ptr<tql::select_node_t>& v);
    static void read(fdio& r, deep_ptr<tql::select_node_t>& v);
    static void dump(std::ostream& os, const deep_ptr<tql::select_node_t>& v, unsigned depth);
    // The node's own fields; the nodes below it stay as they are.
    template <typename V>
    static void visit(deep_ptr<tql::select_node_t>& v, V&& f) {
        if (!v) v = deep_ptr<tql::select_node_t>(std::make_unique<tql::select_node_t>());
        detail::visitOwnFields(*v, f);
    }
};

template <>
struct codec<tql::select_node_list> : vector_codec<deep_ptr<tql::select_node_t>> {};

template <>
struct codec<deep_ptr<tql::select_result_t>> {
    static constexpr std::size_t minWire = 52;
    static void write(fdio& w, const deep_ptr<tql::select_result_t>& v);
    static void read(fdio& r, deep_ptr<tql::select_result_t>& v);
    static void dump(std::ostream& os, const deep_ptr<tql::select_result_t>& v, unsigned depth);
    // The result's own fields; the results below it stay as they are.
    template <typename V>
    static void visit(deep_ptr<tql::select_result_t>& v, V&& f) {
        if (!v) v = deep_ptr<tql::select_result_t>(std::make_unique<tql::select_result_t>());
        detail::visitOwnFields(*v, f);
    }
};

template <>
struct codec<tql::select_result_list> : vector_codec<deep_ptr<tql::select_result_t>> {};

}  // namespace queues

namespace tql {
// A refused request's reasons are a list of these.
#define KV_FIELDS_message_t(F)                     \
    F(int32_t, msg_type, {0}, "msg_type: ", plain) \
    F(std::string, msg, {}, "msg: ", plain)
}  // namespace tql
KV_RECORD(tql, message_t, KV_FIELDS_message_t)

namespace tql {
// The origin of a record nobody set: empty identifiers, type 37.
inline origin_t defaultOrigin() { return origin_t{{}, {}, DEFAULT_ORIGIN_TYPE}; }

using message_list = std::vector<message_t>;

// The msg texts of a reply's details, in order.
std::vector<std::string> messageTexts(const message_list& details);

// One object of a reported operation: its identifier and class.
#define KV_FIELDS_path_entry_t(F)       \
    F(tql::id_t, id, {}, "id: ", plain) \
    F(int32_t, class_, {0}, "class_: ", plain)
}  // namespace tql
KV_RECORD(tql, path_entry_t, KV_FIELDS_path_entry_t)
