#include "server/database/schemas/settings.h"

#include <utility>

namespace schemas {

namespace {

SchemaSettings& current() {
    static SchemaSettings settings{3241, "public", ""};
    return settings;
}

}  // namespace

void setSchemaSettings(SchemaSettings settings) { current() = std::move(settings); }

const SchemaSettings& schemaSettings() { return current(); }

}  // namespace schemas
