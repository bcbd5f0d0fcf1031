#include "queues/tql_codec.h"

#include <memory>
#include <string_view>
#include <type_traits>

#include "common/errors.h"

namespace queues {

namespace {

template <typename T>
void put(fdio& w, const T& v) {
    codec<T>::write(w, v);
}

template <typename T>
void get(fdio& r, T& v) {
    codec<T>::read(r, v);
}

// The value fields of each kind, in stream order.
template <typename P>
void writeValue(fdio& w, const P& p) {
    put(w, p.value);
}
template <typename P>
void readValue(fdio& r, P& p) {
    get(r, p.value);
}

void writeValue(fdio& w, const tql::property_object_set_t& p) {
    w.writeUint32(static_cast<uint32_t>(p.value.size()));
    for (const tql::object_ref_t& ref : p.value) put(w, ref);
}
void readValue(fdio& r, tql::property_object_set_t& p) {
    p.value.clear();
    uint32_t n = detail::readCount(r, codec<tql::object_ref_t>::minWire, "object set");
    for (uint32_t i = 0; i < n; ++i) {
        tql::object_ref_t ref;
        get(r, ref);
        p.value.insert(std::move(ref));
    }
}

void writeBytes(fdio& w, const tql::blob_t& bytes) {
    w.writeUint64(bytes.size());
    if (!bytes.empty()) w.writeBytes(bytes.size(), bytes.data());
}
void readBytes(fdio& r, tql::blob_t& bytes) {
    uint64_t n = r.readUint64();
    r.checkCount(n, 1, "byte block");
    bytes.assign(static_cast<std::size_t>(n), 0);
    if (n != 0) r.readBytes(static_cast<std::size_t>(n), bytes.data());
}
void writeValue(fdio& w, const tql::property_blob_t& p) { writeBytes(w, p.value); }
void readValue(fdio& r, tql::property_blob_t& p) { readBytes(r, p.value); }
void writeValue(fdio& w, const tql::property_lob_t& p) { writeBytes(w, p.value); }
void readValue(fdio& r, tql::property_lob_t& p) { readBytes(r, p.value); }

void writeValue(fdio& w, const tql::property_enum_t& p) {
    w.writeUint32(p.enum_type);
    w.writeUint32(p.value);
}
void readValue(fdio& r, tql::property_enum_t& p) {
    p.enum_type = r.readUint32();
    p.value = r.readUint32();
}

void writeAnyValue(fdio& w, const tql::property_t& p) {
    switch (p.type()) {
#define KELVUN_PROPERTY(code, Class, ValueType, word) \
    case code:                                        \
        return writeValue(w, static_cast<const tql::Class&>(p));
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY
        case tql::property_enum_t::code_:
            return writeValue(w, static_cast<const tql::property_enum_t&>(p));
        default:
            error::assertFail("Unknown property type " + std::to_string(p.type()));
    }
}

void readAnyValue(fdio& r, tql::property_t& p) {
    switch (p.type()) {
#define KELVUN_PROPERTY(code, Class, ValueType, word) \
    case code:                                        \
        return readValue(r, static_cast<tql::Class&>(p));
#include "common/property_kinds.def"
#undef KELVUN_PROPERTY
        case tql::property_enum_t::code_:
            return readValue(r, static_cast<tql::property_enum_t&>(p));
        default:
            error::assertFail("Unknown property type " + std::to_string(p.type()));
    }
}

void writeNode(fdio& w, const tql::select_node_t& n);
void writeNodes(fdio& w, const tql::select_node_list& nodes) {
    w.writeUint32(static_cast<uint32_t>(nodes.size()));
    for (const auto& n : nodes) {
        if (!n) error::assertFail("Writing a null select node");
        writeNode(w, *n);
    }
}

void writeNode(fdio& w, const tql::select_node_t& n) {
    put(w, n.class_);
    put(w, n.flags);
    put(w, n.tag);
    writeNodes(w, n.next);
    writeNodes(w, n.cond_next);
    put(w, n.where);
    put(w, n.wanted_properties);
}

[[noreturn]] void tooDeep() {
    throw error::EParseError("Select tree nested deeper than " +
                             std::to_string(MAX_SELECT_TREE_DEPTH));
}

void readNode(fdio& r, tql::select_node_t& n, int depth);
void readNodes(fdio& r, tql::select_node_list& nodes, int depth) {
    uint32_t count =
        detail::readCount(r, codec<deep_ptr<tql::select_node_t>>::minWire, "select node list");
    nodes.clear();
    nodes.resize(count);
    for (auto& slot : nodes) {
        slot = deep_ptr<tql::select_node_t>(std::make_unique<tql::select_node_t>());
        readNode(r, *slot, depth + 1);
    }
}

void readNode(fdio& r, tql::select_node_t& n, int depth) {
    if (depth >= MAX_SELECT_TREE_DEPTH) tooDeep();
    get(r, n.class_);
    get(r, n.flags);
    get(r, n.tag);
    readNodes(r, n.next, depth);
    readNodes(r, n.cond_next, depth);
    get(r, n.where);
    get(r, n.wanted_properties);
}

void dumpNode(std::ostream& os, const tql::select_node_t& n, unsigned depth) {
    std::string ind = indentation(depth);
    os << ind << "class_: " << n.class_ << '\n';
    os << ind << "flags: " << n.flags << '\n';
    os << ind << "tag: " << n.tag << '\n';
    os << ind << "next: ";
    codec<tql::select_node_list>::dump(os, n.next, depth + 1);
    os << ind << "cond_next: ";
    codec<tql::select_node_list>::dump(os, n.cond_next, depth + 1);
    os << ind << "where: ";
    codec<tql::condition_list>::dump(os, n.where, depth + 1);
    os << ind << "wanted_properties: ";
    codec<std::set<uint32_t>>::dump(os, n.wanted_properties, depth + 1);
}

void writeResult(fdio& w, const tql::select_result_t& n) {
    put(w, n.class_);
    put(w, n.flags);
    put(w, n.tags);
    put(w, n.id);
    put(w, n.version);
    put(w, n.properties);
    w.writeUint32(static_cast<uint32_t>(n.children.size()));
    for (const auto& c : n.children) {
        if (!c) error::assertFail("Writing a null select result");
        writeResult(w, *c);
    }
    put(w, n.origin);
}

void readResult(fdio& r, tql::select_result_t& n, int depth) {
    if (depth >= MAX_SELECT_TREE_DEPTH) tooDeep();
    get(r, n.class_);
    get(r, n.flags);
    get(r, n.tags);
    get(r, n.id);
    get(r, n.version);
    get(r, n.properties);
    uint32_t count =
        detail::readCount(r, codec<deep_ptr<tql::select_result_t>>::minWire, "select result list");
    n.children.clear();
    n.children.resize(count);
    for (auto& slot : n.children) {
        slot = deep_ptr<tql::select_result_t>(std::make_unique<tql::select_result_t>());
        readResult(r, *slot, depth + 1);
    }
    get(r, n.origin);
}

void dumpResult(std::ostream& os, const tql::select_result_t& n, unsigned depth) {
    std::string ind = indentation(depth);
    os << ind << "class_: " << n.class_ << '\n';
    os << ind << "flags: " << n.flags << '\n';
    os << ind << "tags: ";
    codec<std::set<uint32_t>>::dump(os, n.tags, depth + 1);
    os << ind << "id: ";
    codec<tql::id_t>::dump(os, n.id, depth + 1);
    os << ind << "version: ";
    codec<tql::version_t>::dump(os, n.version, depth + 1);
    os << ind << "properties: ";
    codec<tql::property_map>::dump(os, n.properties, depth + 1);
    os << ind << "children: ";
    codec<tql::select_result_list>::dump(os, n.children, depth + 1);
    os << ind << "origin: ";
    codec<tql::origin_t>::dump(os, n.origin, depth + 1);
}

// Both select trees go by pointer: a null one is never written, a read one
// is made fresh, and a null one dumps as "(null)".
template <typename T, typename W>
void writeTree(fdio& w, const deep_ptr<T>& v, std::string_view what, W writeOne) {
    if (!v) error::assertFail(what);
    writeOne(w, *v);
}

template <typename T, typename R>
void readTree(fdio& r, deep_ptr<T>& v, R readOne) {
    auto tree = std::make_unique<T>();
    readOne(r, *tree, 0);
    v = deep_ptr<T>(std::move(tree));
}

template <typename T, typename D>
void dumpTree(std::ostream& os, const deep_ptr<T>& v, unsigned depth, D dumpOne) {
    if (!v) {
        os << "(null)\n";
        return;
    }
    dumpOne(os, *v, depth);
}

}  // namespace

void codec<tql::origin_t>::write(fdio& w, const tql::origin_t& v) {
    put(w, v.domain_id);
    put(w, v.user_id);
    put(w, v.type);
}

void codec<tql::origin_t>::read(fdio& r, tql::origin_t& v) {
    get(r, v.domain_id);
    get(r, v.user_id);
    get(r, v.type);
}

void codec<tql::origin_t>::dump(std::ostream& os, const tql::origin_t& v, unsigned depth) {
    std::string ind = indentation(depth);
    os << ind << "domain_id: ";
    codec<tql::id_t>::dump(os, v.domain_id, depth + 1);
    os << ind << "user_id: ";
    codec<tql::id_t>::dump(os, v.user_id, depth + 1);
    os << ind << "type: " << v.type << '\n';
}

void codec<tql::object_ref_t>::write(fdio& w, const tql::object_ref_t& v) {
    put(w, v.id);
    put(w, v.origin);
}

void codec<tql::object_ref_t>::read(fdio& r, tql::object_ref_t& v) {
    get(r, v.id);
    get(r, v.origin);
}

void codec<tql::object_ref_t>::dump(std::ostream& os, const tql::object_ref_t& v, unsigned depth) {
    std::string ind = indentation(depth);
    os << ind << "id: ";
    codec<tql::id_t>::dump(os, v.id, depth + 1);
    os << ind << "origin: ";
    codec<tql::origin_t>::dump(os, v.origin, depth + 1);
}

void codec<tql::property_ptr>::write(fdio& w, const tql::property_ptr& v) {
    if (!v) {
        w.writeUint32(0);
        return;
    }
    w.writeUint32(static_cast<uint32_t>(v->type()));
    w.writeUint32(v->name);
    w.writeUint32(v->is_null ? 1 : 0);
    w.writeUint32(static_cast<uint32_t>(v->modifiers));
    writeAnyValue(w, *v);
}

void codec<tql::property_ptr>::read(fdio& r, tql::property_ptr& v) {
    int32_t code = static_cast<int32_t>(r.readUint32());
    std::unique_ptr<tql::property_t> p = tql::newPropertyOfType(code);
    if (!p) {
        v = nullptr;
        return;
    }
    p->name = r.readUint32();
    p->is_null = r.readUint32() != 0;
    p->modifiers = static_cast<int32_t>(r.readUint32());
    readAnyValue(r, *p);
    v = tql::property_ptr(std::move(p));
}

void codec<tql::property_ptr>::dump(std::ostream& os, const tql::property_ptr& v, unsigned depth) {
    if (!v) {
        os << "(null)\n";
        return;
    }
    std::string ind = indentation(depth);
    os << ind << "name: " << v->name << '\n';
    os << ind << "is_null: " << (v->is_null ? "true" : "false") << '\n';
    os << ind << "modifiers: " << v->modifiers << '\n';
}

void codec<tql::condition_t>::write(fdio& w, const tql::condition_t& v) {
    put(w, v.prop);
    put(w, v.rel_op);
}

void codec<tql::condition_t>::read(fdio& r, tql::condition_t& v) {
    get(r, v.prop);
    get(r, v.rel_op);
}

void codec<tql::condition_t>::dump(std::ostream& os, const tql::condition_t& v, unsigned depth) {
    std::string ind = indentation(depth);
    os << ind << "prop: ";
    codec<tql::property_ptr>::dump(os, v.prop, depth + 1);
    os << ind << "rel_op: " << v.rel_op << '\n';
}

void codec<deep_ptr<tql::select_node_t>>::write(fdio& w, const deep_ptr<tql::select_node_t>& v) {
    writeTree(w, v, "Writing a null select node", writeNode);
}

void codec<deep_ptr<tql::select_node_t>>::read(fdio& r, deep_ptr<tql::select_node_t>& v) {
    readTree(r, v, readNode);
}

void codec<deep_ptr<tql::select_node_t>>::dump(std::ostream& os,
                                               const deep_ptr<tql::select_node_t>& v,
                                               unsigned depth) {
    dumpTree(os, v, depth, dumpNode);
}

void codec<deep_ptr<tql::select_result_t>>::write(fdio& w,
                                                  const deep_ptr<tql::select_result_t>& v) {
    writeTree(w, v, "Writing a null select result", writeResult);
}

void codec<deep_ptr<tql::select_result_t>>::read(fdio& r, deep_ptr<tql::select_result_t>& v) {
    readTree(r, v, readResult);
}

void codec<deep_ptr<tql::select_result_t>>::dump(std::ostream& os,
                                                 const deep_ptr<tql::select_result_t>& v,
                                                 unsigned depth) {
    dumpTree(os, v, depth, dumpResult);
}

}  // namespace queues

namespace tql {

std::vector<std::string> messageTexts(const message_list& details) {
    std::vector<std::string> texts;
    texts.reserve(details.size());
    for (const message_t& m : details) texts.push_back(m.msg);
    return texts;
}

}  // namespace tql
