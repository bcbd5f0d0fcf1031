/*
 * Keeps one owned handler per class number in a table that is created on first use.
 * registerSingleton fills a slot, singleton_handlers looks it up, and clearSingletonHandlers
 * deletes them all, after which pointers obtained earlier dangle.
 */
#include "server/database/tqlengine/singleton_handler.h"

#include <array>
#include <memory>

#include "common/errors.h"

namespace tqlengine {

namespace {

std::array<std::unique_ptr<TqlSingletonHandler>, kClassCount>& table() {
    static std::array<std::unique_ptr<TqlSingletonHandler>, kClassCount> handlers;
    return handlers;
}

}  // namespace

tql::id_t TqlSingletonHandler::id() const { return {}; }

tql::version_t TqlSingletonHandler::tqlVersion() const { return {}; }

TqlInternalId TqlSingletonHandler::tqlInternalId() const {
    return TqlInternalId::computed(classNumber());
}

void TqlSingletonHandler::tqlAddRef() {}

void TqlSingletonHandler::releaseHook() {}

void TqlSingletonHandler::registerSingleton() {
    if (classNumber() >= kClassCount)
        error::assertFail("registerSingleton: class number " + std::to_string(classNumber()) +
                          " out of range");
    std::unique_ptr<TqlSingletonHandler>& slot = table()[classNumber()];
    // Registering the same handler again must do nothing, because resetting a unique_ptr to the
    // pointer it already owns would delete the handler.
    if (slot.get() != this) slot.reset(this);
}

TqlSingletonHandler* singleton_handlers(uint32_t classNumber) {
    // Numbers outside the table are answered with null here, whereas registerSingleton treats them
    // as a failed assertion.
    if (classNumber >= kClassCount) return nullptr;
    return table()[classNumber].get();
}

void clearSingletonHandlers() {
    for (auto& slot : table()) slot.reset();
}

}  // namespace tqlengine
