/*
 * Writes, reads and dumps the values that make up queries and their results: references,
 * conditions, properties and the two select trees. Records with a field table go through
 * writeFields, readFields and dumpFields, which walk it with detail::eachField and so keep one
 * order. Properties are written by hand as a type code, common fields and a value chosen by that
 * code. Trees are written by recursion through the codecs, but read by a recursion of their own
 * that carries the depth.
 */
#include "queues/tql_codec.h"

#include <memory>
#include <string_view>
#include <type_traits>

#include "common/errors.h"

namespace queues {

namespace {

// Finds the codec from the argument's type, so the callers need not name it.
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
    // Serves the property kinds whose value has a codec of its own. Kinds that need another form
    // have plain overloads below, which win over this template; they must stand before
    // writeAnyValue to be found there.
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
    // The reader adds to the set, so elements from an earlier use have to go first.
    p.value.clear();
    uint32_t n = detail::readCount(r, codec<tql::object_ref_t>::minWire, "object set");
    for (uint32_t i = 0; i < n; ++i) {
        tql::object_ref_t ref;
        get(r, ref);
        p.value.insert(std::move(ref));
    }
}

// The length is 64 bits wide, unlike the 32-bit counts of lists and sets; the reader must take the
// same width.
void writeBytes(fdio& w, const tql::blob_t& bytes) {
    w.writeUint64(bytes.size());
    // An empty block is its length alone; data() of an empty container may be null.
    if (!bytes.empty()) w.writeBytes(bytes.size(), bytes.data());
}
void readBytes(fdio& r, tql::blob_t& bytes) {
    uint64_t n = r.readUint64();
    // The length comes from the stream, so it is checked before assign allocates that many bytes.
    r.checkCount(n, 1, "byte block");
    bytes.assign(static_cast<std::size_t>(n), 0);
    if (n != 0) r.readBytes(static_cast<std::size_t>(n), bytes.data());
}
void writeValue(fdio& w, const tql::property_blob_t& p) { writeBytes(w, p.value); }
void readValue(fdio& r, tql::property_blob_t& p) { readBytes(r, p.value); }
void writeValue(fdio& w, const tql::property_lob_t& p) { writeBytes(w, p.value); }
void readValue(fdio& r, tql::property_lob_t& p) { readBytes(r, p.value); }

void writeValue(fdio& w, const tql::property_enum_t& p) {
    // The enumeration's own type goes ahead of the value, and the reader takes them in this order.
    w.writeUint32(p.enum_type);
    w.writeUint32(p.value);
}
void readValue(fdio& r, tql::property_enum_t& p) {
    p.enum_type = r.readUint32();
    p.value = r.readUint32();
}

// The casts rely on type() naming the object's real class. The cases here and in readAnyValue come
// from the same table, so a new row there reaches both switches.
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

// The caller has made p from the code in the stream, so type() already tells which value follows.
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

// The writer, reader and dump of a value by its field table.
template <typename T>
void writeFields(fdio& w, const T& v) {
    detail::eachField(v, [&](const char*, const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        // A list of child nodes goes through the codec of its pointers, which comes back to
        // writeFields for each child: that is how a whole tree gets written.
        if constexpr (detail::isBelow<F>)
            put(w, field.list);
        else
            put(w, field);
    });
}

// A parse error, not an assertion: the depth is set by the input, not by this program.
[[noreturn]] void tooDeep() {
    throw error::EParseError("Select tree nested deeper than " +
                             std::to_string(MAX_SELECT_TREE_DEPTH));
}

// Declared ahead because readBelow and readFields call each other.
template <typename T>
void readFields(fdio& r, T& v, int depth);

// The nodes below a tree node at depth, each one level deeper.
template <typename Node>
void readBelow(fdio& r, detail::Below<std::vector<deep_ptr<Node>>> below, int depth) {
    uint32_t count = detail::readCount(r, codec<deep_ptr<Node>>::minWire, below.what);
    below.list.clear();
    // Resizing leaves null pointers, which the loop fills one by one. A read that throws midway
    // leaves the rest null, but readTree then drops the whole unfinished tree.
    below.list.resize(count);
    for (auto& slot : below.list) {
        // The node is made here and not by its pointer's codec, whose read would start again at
        // depth 0 and so defeat the depth limit.
        slot = deep_ptr<Node>(std::make_unique<Node>());
        readFields(r, *slot, depth + 1);
    }
}

template <typename T>
void readFields(fdio& r, T& v, int depth) {
    // Tested before any field of the node is read, to bound the recursion. The root has depth 0,
    // so a limit of 3 would accept depths 0, 1 and 2 and refuse a node at 3. Other records are not
    // held to the limit.
    if constexpr (std::is_same_v<T, tql::select_node_t> || std::is_same_v<T, tql::select_result_t>)
        if (depth >= MAX_SELECT_TREE_DEPTH) tooDeep();
    detail::eachField(v, [&](const char*, auto&& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (detail::isBelow<F>)
            readBelow(r, field, depth);
        else
            get(r, field);
    });
}

template <typename T>
void dumpFields(std::ostream& os, const T& v, unsigned depth) {
    std::string ind = indentation(depth);
    detail::eachField(v, [&](const char* label, const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        // No line end here: the field's own dump has to finish the line.
        os << ind << label;
        if constexpr (detail::isBelow<F>)
            codec<std::remove_cvref_t<decltype(field.list)>>::dump(os, field.list, depth + 1);
        else
            codec<F>::dump(os, field, depth + 1);
    });
}

// These plain functions fix the node type, since the name of a template such as writeFields could
// not be deduced as an argument of writeTree.
void writeNode(fdio& w, const tql::select_node_t& n) { writeFields(w, n); }
void readNode(fdio& r, tql::select_node_t& n, int depth) { readFields(r, n, depth); }
void dumpNode(std::ostream& os, const tql::select_node_t& n, unsigned depth) {
    dumpFields(os, n, depth);
}
void writeResult(fdio& w, const tql::select_result_t& n) { writeFields(w, n); }
void readResult(fdio& r, tql::select_result_t& n, int depth) { readFields(r, n, depth); }
void dumpResult(std::ostream& os, const tql::select_result_t& n, unsigned depth) {
    dumpFields(os, n, depth);
}

// Both select trees go by pointer: a null one is never written, a read one
// is made fresh, and a null one dumps as "(null)".
template <typename T, typename W>
void writeTree(fdio& w, const deep_ptr<T>& v, std::string_view what, W writeOne) {
    // A null tree has no form on the stream, so writing one is an error of the caller.
    if (!v) error::assertFail(what);
    writeOne(w, *v);
}

template <typename T, typename R>
void readTree(fdio& r, deep_ptr<T>& v, R readOne) {
    // Read into a tree of its own and handed over at the end: if reading throws, the partial tree
    // is freed and v keeps its old value.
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

void codec<tql::origin_t>::write(fdio& w, const tql::origin_t& v) { writeFields(w, v); }

void codec<tql::origin_t>::read(fdio& r, tql::origin_t& v) { readFields(r, v, 0); }

void codec<tql::origin_t>::dump(std::ostream& os, const tql::origin_t& v, unsigned depth) {
    dumpFields(os, v, depth);
}

void codec<tql::object_ref_t>::write(fdio& w, const tql::object_ref_t& v) { writeFields(w, v); }

void codec<tql::object_ref_t>::read(fdio& r, tql::object_ref_t& v) { readFields(r, v, 0); }

void codec<tql::object_ref_t>::dump(std::ostream& os, const tql::object_ref_t& v, unsigned depth) {
    dumpFields(os, v, depth);
}

void codec<tql::property_ptr>::write(fdio& w, const tql::property_ptr& v) {
    // A null property is the code 0 alone; no name, flag or value follows it.
    if (!v) {
        w.writeUint32(0);
        return;
    }
    w.writeUint32(static_cast<uint32_t>(v->type()));
    w.writeUint32(v->name);
    // The flag takes a full 32-bit word, and the reader counts any value but 0 as true.
    w.writeUint32(v->is_null ? 1 : 0);
    // Signed numbers travel as their bit pattern: -1 goes out as 4294967295 and the reader's cast
    // makes it -1 again.
    w.writeUint32(static_cast<uint32_t>(v->modifiers));
    // The value is sent even when is_null is set, and the reader takes it without looking at the
    // flag. Leaving it out on one side would shift everything that follows in the stream.
    writeAnyValue(w, *v);
}

void codec<tql::property_ptr>::read(fdio& r, tql::property_ptr& v) {
    int32_t code = static_cast<int32_t>(r.readUint32());
    // The code decides the class, so the object must exist before its fields can be read into it.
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

// Shows the fields common to the property kinds; neither the type code nor the value is printed.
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

void codec<tql::condition_t>::write(fdio& w, const tql::condition_t& v) { writeFields(w, v); }

void codec<tql::condition_t>::read(fdio& r, tql::condition_t& v) { readFields(r, v, 0); }

void codec<tql::condition_t>::dump(std::ostream& os, const tql::condition_t& v, unsigned depth) {
    dumpFields(os, v, depth);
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

// Copies the msg of each entry in list order, so the result stays valid after details is gone; an
// empty list gives an empty vector.
std::vector<std::string> messageTexts(const message_list& details) {
    std::vector<std::string> texts;
    texts.reserve(details.size());
    for (const message_t& m : details) texts.push_back(m.msg);
    return texts;
}

}  // namespace tql
