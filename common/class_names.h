// The names of the object classes of the object database, shared by every
// program that names classes in query texts or compares the class names of
// fetched objects, and their fixed class ids. The table itself is in
// class_names.def.
#pragma once

#include <cstdint>
#include <string>

// classname::Node is "Node"; classname::Dot is the class spelt ".".
namespace classname {
#define KELVUN_CLASS(id, ident, text) inline const std::string ident = text;
#include "common/class_names.def"
#undef KELVUN_CLASS
}  // namespace classname

// classid::Node is 4.
namespace classid {
#define KELVUN_CLASS(id, ident, text) inline constexpr uint32_t ident = id;
#include "common/class_names.def"
#undef KELVUN_CLASS
}  // namespace classid

struct class_name_entry_t {
    uint32_t id;
    const char* name;
};

// Every class in id order; ids without a class are absent.
inline constexpr class_name_entry_t classNameTable[] = {
#define KELVUN_CLASS(id, ident, text) {id, text},
#include "common/class_names.def"
#undef KELVUN_CLASS
};
