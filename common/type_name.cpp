/*
 * Keeps a process-wide map from runtime types to registered names and demangles the compiler's
 * name for the rest.
 */
#include "common/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace kvtype {
namespace {

std::map<std::type_index, const char*>& table() {
    // A local static, so registrars running during static initialisation find the map built.
    static std::map<std::type_index, const char*> names;
    return names;
}

}  // namespace

void registerName(const std::type_info& type, const char* name) {
    // emplace keeps the first name registered for a type.
    table().emplace(std::type_index(type), name);
}

std::string nameOf(const std::type_info& type) {
    auto it = table().find(std::type_index(type));
    if (it != table().end()) return it->second;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return std::string("class ") + (status == 0 ? demangled.get() : type.name());
}

}  // namespace kvtype
