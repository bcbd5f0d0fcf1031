// The refusal of a property name that no class has, said by that name: the
// front end says it of a create, where past its conversion the name would
// be only a number of none, and the object database of an update.
#pragma once

#include <string>

#include "common/errors.h"

namespace errors {

class tql_unknown_property : public tql {
  public:
    explicit tql_unknown_property(const std::string& name)
        : tql(7, "Attempted update of unknown property \"" + name + "\"") {}
};

}  // namespace errors
