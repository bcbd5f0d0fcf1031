// The refusal of a delete: a class whose object must not go updates it
// instead and raises this, so that the engine answers success, keeps the
// object and tells its watchers of an update.
#pragma once

#include <string>

#include "common/errors.h"

namespace errors {

class tql_dont_delete : public error::Exception {
  public:
    std::string message() const override { return "ETqlDontDelete"; }
};

}  // namespace errors
