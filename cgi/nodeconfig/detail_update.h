// The update that the discarding of overridden settings sends for each
// check: it remembers the object it updates and keeps the server's
// messages of a refusal with itself, so that a page can send one per check,
// await them all afterwards and still tell each check's reason.
#pragma once

#include <list>
#include <string>

#include "cgi/query_requests.h"

namespace nodeconfig {

class DetailUpdate : public tqlquery::Update {
  public:
    DetailUpdate(std::string id, std::string version, tqlquery::PropertyList properties);

    // Appends the server's messages, in its order.
    void onError(int32_t code, const std::list<std::string>& texts) override;

    const std::string& objectId() const { return objectId_; }
    // Empty until a refusal arrived.
    const std::list<std::string>& messages() const { return messages_; }

  private:
    std::string objectId_;
    std::list<std::string> messages_;
};

}  // namespace nodeconfig
