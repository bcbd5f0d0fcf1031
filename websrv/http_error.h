// The exceptions of the web server's HTTP layer. An invalid_http_error asks
// for an error page of its status; the connection loop answers with it.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.h"

namespace http {

KELVUN_MESSAGE_EXCEPTION(http_error, error::MessageException);

class invalid_http_error : public http_error {
  public:
    invalid_http_error(uint32_t status, std::string message)
        : http_error(std::move(message)), status_(status) {}
    uint32_t status() const { return status_; }

  private:
    uint32_t status_;
};

}  // namespace http
