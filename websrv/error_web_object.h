// The answer of a request that fails: an HTML page that names the status and
// the message, built whole at construction. Every status but 404 closes the
// connection after it.
#pragma once

#include <cstdint>
#include <string>

#include "websrv/web_object.h"

namespace websrv {

class ErrorWebObject : public WebObject {
  public:
    ErrorWebObject(uint32_t status, const std::string& message, WebSelector& selector,
                   ConnectionKey connection);
    ~ErrorWebObject() override;
    void handle(io::Selectable* s) override;

    // The page of a status and message.
    static std::string page(uint32_t status, const std::string& message);

  private:
    bool sendRegistered_ = false;
    bool flushing_ = false;
};

}  // namespace websrv
