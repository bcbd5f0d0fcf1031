/*
 * Turns a server's refusal of a create or update into an exception that leaves through
 * awaitRequest, which first takes the request off the session.
 */
#include "kvtools/porter/porting_requests.h"

#include "common/errors.h"

namespace porter {

void PortingCreate::onError(int32_t code, const std::list<std::string>& texts) {
    error_ = "Error creating " + class_ + " child of " + parent_ + ": ";
    for (const std::string& text : texts) error_ += text + ", ";
    throw errors::tql(code, error_);
}

void PortingUpdate::onError(int32_t code, const std::list<std::string>& texts) {
    error_ = "Error updating " + id_ + ": ";
    for (const std::string& text : texts) error_ += text + ", ";
    throw errors::tql(code, error_);
}

int32_t awaitRequest(comquery::Session& session, comquery::Request& request) {
    try {
        return session.await(request);
    } catch (...) {
        // The caller may destroy the request during unwinding, so the session must not keep it.
        if (session.holds(request)) session.forget(request);
        throw;
    }
}

}  // namespace porter
