/*
 * Gathers the parts of the property schema templates that do not depend on the value type:
 * refusals, the warning for an unloadable value, the test for reading from the parent and the
 * search for duplicate siblings. The refuse functions for a single value throw unconditionally, so
 * the decision lies with their callers. refuseDuplicateSibling decides for itself and returns when
 * it finds no duplicate.
 */
#include "server/database/dbcache/property_template.h"

#include <cstdio>

#include "common/logging.h"
#include "common/type_name.h"
#include "server/database/dbcache/schema_init.h"

namespace dbcache {

namespace {

// Lower-case digits without a prefix: the inherited mark alone prints as 80000000.
std::string hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", word);
    return text;
}

}  // namespace

void refuseInheritance(const PropertySchema& schema) {
    throw errors::tql(10, "Property " + schema.name() + " does not allow inheritance");
}

// what is joined directly to the name, so it must end in a space.
void refuseInheritRequest(const PropertySchema& schema, const char* what) {
    throw errors::tql(10, what + schema.name() + " to be inherited");
}

void refuseNull(const PropertySchema& schema) {
    throw errors::tql(10, "Null given for property " + schema.name());
}

void refuseConstChange(const PropertySchema& schema, uint32_t oldState, uint32_t newState) {
    throw errors::tql(8, "Cannot update const property " + schema.name() + ": " + hex(oldState) +
                             " vs. " + hex(newState));
}

void refuseTooLow(const PropertySchema& schema) {
    throw errors::tql(10, "Value for " + schema.name() + " too low");
}

void refuseTooHigh(const PropertySchema& schema) {
    throw errors::tql(10, "Value for " + schema.name() + " too high");
}

void refuseType(const PropertySchema& schema, const tql::property_t& given,
                const std::type_info& expected) {
    throw errors::tql(9, "Type mismatch for property " + schema.name() + " " +
                             kvtype::nameOf(typeid(given)) + " is not " + kvtype::nameOf(expected));
}

// Call it only from within a catch handler: the bare throw below needs an exception in flight, and
// without one the program terminates. An exception outside error::Exception passes through
// unchanged.
void rethrowWhileUpdating(const PropertySchema& schema) {
    const std::string suffix = ", while updating " + schema.name();
    try {
        throw;
    } catch (error::Exception& e) {
        // A plain refusal keeps its code and carries the whole text as its
        // message, which is what replies show; any other error keeps its
        // class and takes the suffix as context.
        if (typeid(e) == typeid(errors::tql)) {
            // The typeid test matches the exact class, so an error derived from errors::tql takes
            // the other path and keeps its type.
            auto& refusal = static_cast<errors::tql&>(e);
            throw errors::tql(refusal.code(), refusal.text() + suffix);
        }
        // e refers to the exception in flight, so the rethrow carries the new context.
        e.setContext(e.context() + suffix);
        throw;
    }
}

void warnUnloadable(const PropertySchema& schema, const InheritanceChain& chain) {
    log_message("Warning: Unable to load non-null property " + schema.name() + " from " +
                    mdb::toString(chain.ref()) + " - will return default value",
                0);
}

bool readsFromParent(const PropertySchema& schema, InheritanceChain& chain) {
    return !schema.has(pflag::noInherit) && chain.hasInheritanceParent() &&
           !excludedFromInheritance(schema.id());
}

void refuseDuplicateSibling(const PropertySchema& schema, ObjectHandler& h,
                            const std::function<bool(InheritanceChain&)>& holdsSame) {
    tqlengine::TqlObjectHandlerRef parent = h.tqlParentHandler();
    // Without a parent there are no siblings to compare with.
    if (!parent) return;
    tql::select_node_t step;
    step.class_ = h.classNumber();
    tqlengine::TqlObjectHandlerList children;
    parent->tqlChildrenHandlres(children, step);
    for (const tqlengine::TqlObjectHandlerRef& child : children) {
        auto* sibling = dynamic_cast<ObjectHandler*>(child.get());
        // The object itself is among its parent's children and would otherwise count as its own
        // duplicate.
        if (sibling == nullptr || sibling == &h || sibling->classNumber() != h.classNumber())
            continue;
        // A sibling with no stored record has nothing to compare yet.
        if (sibling->storageRef().isNull()) continue;
        InheritanceChain chain(sibling->storageRef());
        // The caller's test gets a chain that starts at the sibling's record; the first match ends
        // the search, and its id goes into both the text and the error.
        if (holdsSame(chain)) {
            tql::id_t id = sibling->id();
            throw errors::tql_exists("EXISTS{" + tql::id_t::toString(id) +
                                         "} Duplicate value given for property " + schema.name(),
                                     id);
        }
    }
}

}  // namespace dbcache
