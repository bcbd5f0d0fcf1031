/*
 * Keeps the class names and numbers in one static pair of tables, which stay empty until
 * initEngine fills them from the class-name table.
 */
#include "server/database/tqlengine/engine.h"

#include "common/class_names.h"
#include "common/property.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/singleton_handler.h"

namespace tqlengine {

namespace {

struct Tables {
    std::vector<std::string> names;
    std::map<std::string, uint32_t> numbers;
};

Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

void initEngine() {
    Tables& t = tables();
    // Numbers without a class (78) keep the empty name and stay out of the
    // map.
    t.names.assign(kClassCount, std::string());
    t.numbers.clear();
    for (const class_name_entry_t& e : classNameTable) {
        // An id past the end would write outside names, so the entry is skipped.
        if (e.id >= kClassCount) continue;
        t.names[e.id] = e.name;
        // emplace keeps the first number when two entries share a name.
        t.numbers.emplace(e.name, e.id);
    }
    clearSingletonHandlers();
}

const std::vector<std::string>& class_names() { return tables().names; }

const std::map<std::string, uint32_t>& class_numbers() { return tables().numbers; }

void copyClassNames(std::vector<std::string>& names) { names = tables().names; }

void copyPropertyNames(std::vector<std::pair<uint32_t, std::string>>& names) {
    names.clear();
    for (size_t i = 0; i < tql::propertyNameTableSize; ++i) {
        const tql::property_name_entry_t& e = tql::propertyNameTable[i];
        // A null name ends the list, even before the table's size is reached.
        if (e.name == nullptr) break;
        names.emplace_back(e.id, e.name);
    }
}

}  // namespace tqlengine
