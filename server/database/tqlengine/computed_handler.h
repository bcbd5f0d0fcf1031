// The base of computed objects (summaries, score and status information,
// enumerations, layouts): no identifier, no version, no stored state and no
// writes. A computed handler is made for the moment it is needed, with its
// holder's reference, and deletes itself at the last release. A derived
// class supplies its parent, its origin and its properties.
#pragma once

#include <cstdint>

#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class TqlComputedObjectHandler : public TqlObjectHandler {
  public:
    explicit TqlComputedObjectHandler(uint32_t classNumber) : TqlObjectHandler(classNumber) {}

    tql::id_t id() const override;
    tql::version_t tqlVersion() const override;
    uint32_t tqlFlags() const override;
    // Kind 0 with the class number; classes with several instances under
    // one parent override it.
    TqlInternalId tqlInternalId() const override;
    // errors::tql code 13 with "Cannot create children of computed
    // objects", "Cannot update computed objects", "Cannot delete computed
    // objects".
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override;
    void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                   int32_t flags) override;
    void tqlAddRef() override;
    // Deletes the handler.
    void releaseHook() override;
};

}  // namespace tqlengine
