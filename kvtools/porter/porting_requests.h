// The create and update requests of kelvun-importer: a refusal raises
// errors::tql with the server's code and a text naming the object, out of
// the session's wait, so that the importer's handlers report it where it
// struck.
#pragma once

#include <string>

#include "cgi/query_requests.h"

namespace porter {

class PortingCreate : public tqlquery::Create {
  public:
    PortingCreate(std::string parentId, std::string className, tqlquery::PropertyList properties)
        : Create(parentId, className, std::move(properties)),
          parent_(std::move(parentId)),
          class_(std::move(className)) {}

    // "Error creating <class> child of <parent>: <text>, ..."
    void onError(int32_t code, const std::list<std::string>& texts) override;
    const std::string& errorText() const { return error_; }

  private:
    std::string parent_;
    std::string class_;
    std::string error_;
};

class PortingUpdate : public tqlquery::Update {
  public:
    PortingUpdate(std::string id, std::string version, tqlquery::PropertyList properties)
        : Update(id, std::move(version), std::move(properties)), id_(std::move(id)) {}

    // "Error updating <id>: <text>, ..."
    void onError(int32_t code, const std::list<std::string>& texts) override;
    const std::string& errorText() const { return error_; }

  private:
    std::string id_;
    std::string error_;
};

// Awaits the request; when its answer raised, the session lets go of it
// before the error travels on.
int32_t awaitRequest(comquery::Session& session, comquery::Request& request);

}  // namespace porter
