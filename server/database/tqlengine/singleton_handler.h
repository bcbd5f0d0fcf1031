// Computed objects of which one instance exists per class (ClusterInfo,
// MetaInfo). They are found by class number in singleton_handlers, not
// through a resolver; the table keeps their creation reference, so they
// live until the process ends or the engine's tables start afresh.
#pragma once

#include <cstdint>

#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class TqlSingletonHandler : public TqlObjectHandler {
  public:
    explicit TqlSingletonHandler(uint32_t classNumber) : TqlObjectHandler(classNumber) {}

    // Empty identifier and version; flags 0; kind 0 with the class number.
    tql::id_t id() const override;
    tql::version_t tqlVersion() const override;
    TqlInternalId tqlInternalId() const override;
    void tqlAddRef() override;
    // Nothing: the table's reference outlives every other holder.
    void releaseHook() override;

    // Enters this handler, made with new, at its class number; the table
    // takes over the handler with its creation reference and deletes the
    // one it replaces.
    void registerSingleton();
};

// The registered singleton of a class number, or null.
TqlSingletonHandler* singleton_handlers(uint32_t classNumber);
// Deletes every registered singleton and empties the table.
void clearSingletonHandlers();

}  // namespace tqlengine
