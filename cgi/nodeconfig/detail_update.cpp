/*
 * Carries one check's id and refusal texts inside the request, where they can still be read after
 * the answer was awaited.
 */
#include "cgi/nodeconfig/detail_update.h"

namespace nodeconfig {

// The base copies the id before objectId_ takes it by move.
DetailUpdate::DetailUpdate(std::string id, std::string version, tqlquery::PropertyList properties)
    : tqlquery::Update(id, std::move(version), std::move(properties)), objectId_(std::move(id)) {}

void DetailUpdate::onError(int32_t code, const std::list<std::string>& texts) {
    (void)code;
    messages_.insert(messages_.end(), texts.begin(), texts.end());
}

}  // namespace nodeconfig
