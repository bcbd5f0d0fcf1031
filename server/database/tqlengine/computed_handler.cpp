/*
 * Gives computed objects their fixed answers: an empty identifier and version, the computed flag,
 * an exception for each write, and an end of life at the last release.
 */
#include "server/database/tqlengine/computed_handler.h"

#include "common/errors.h"

namespace tqlengine {

namespace {

// The refusals carry code 13, which has no fixed text of its own.
constexpr int32_t kRefusedOnComputed = 13;

}  // namespace

tql::id_t TqlComputedObjectHandler::id() const { return {}; }

tql::version_t TqlComputedObjectHandler::tqlVersion() const { return {}; }

uint32_t TqlComputedObjectHandler::tqlFlags() const { return kComputedObject; }

TqlInternalId TqlComputedObjectHandler::tqlInternalId() const {
    return TqlInternalId::computed(classNumber());
}

int32_t TqlComputedObjectHandler::tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                                            const tql::property_vector&, int32_t) {
    // Thrown before an argument is looked at, so a refused write changes nothing.
    throw errors::tql(kRefusedOnComputed, "Cannot create children of computed objects");
}

int32_t TqlComputedObjectHandler::tqlUpdate(const tql::version_t&, const tql::version_t&,
                                            const tql::property_vector&, int32_t) {
    throw errors::tql(kRefusedOnComputed, "Cannot update computed objects");
}

void TqlComputedObjectHandler::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    throw errors::tql(kRefusedOnComputed, "Cannot delete computed objects");
}

void TqlComputedObjectHandler::tqlAddRef() {}

// Requires a handler made with new. No member may be touched after this call, since the object is
// gone.
void TqlComputedObjectHandler::releaseHook() { delete this; }

}  // namespace tqlengine
