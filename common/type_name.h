// Printable class names ("class ns::Name", "struct ns::Name") for texts that
// name a class. They come from tables registered by each class family, never
// from typeid().name(), so that texts are the same on every compiler.
#pragma once

#include <string>
#include <typeindex>
#include <typeinfo>

#include "common/errors.h"

namespace kvtype {

// Registers the printable name of a dynamic type; called from static
// registrars (KELVUN_TYPE_NAME) of the family's source file.
void registerName(const std::type_info& type, const char* name);
// The registered name, or the demangled name with "class " in front when the
// type was never registered.
std::string nameOf(const std::type_info& type);

template <typename T>
std::string nameOf() {
    return nameOf(typeid(T));
}

}  // namespace kvtype

#define KELVUN_TYPE_NAME_CAT2(a, b) a##b
#define KELVUN_TYPE_NAME_CAT(a, b) KELVUN_TYPE_NAME_CAT2(a, b)
// Use at namespace scope in a source file: KELVUN_TYPE_NAME(tql::property_int_t, "class tql::property_int_t");
#define KELVUN_TYPE_NAME(Type, Text)                                              \
    static const bool KELVUN_TYPE_NAME_CAT(kelvun_type_name_, __COUNTER__) = [] { \
        ::kvtype::registerName(typeid(Type), Text);                                \
        return true;                                                               \
    }()

// Dynamic down-cast that must succeed; a failure is an assertion:
// "checked_cast failed, <dynamic type or (null)> should have been <T>".
template <typename T, typename B>
T* checked_cast(B* p) {
    T* r = dynamic_cast<T*>(p);
    if (r == nullptr) {
        std::string actual = p == nullptr ? std::string("(null)") : kvtype::nameOf(typeid(*p));
        error::assertFail("checked_cast failed, " + actual + " should have been " +
                          kvtype::nameOf<T>());
    }
    return r;
}
