#include "server/database/schemas/settings.h"

#include <utility>

namespace schemas {

namespace {

uint64_t generation = 1;

SchemaSettings& current() {
    static SchemaSettings settings{3241, "public", ""};
    return settings;
}

}  // namespace

void setSchemaSettings(SchemaSettings settings) {
    current() = std::move(settings);
    ++generation;
}

uint64_t schemaSettingsGeneration() { return generation; }

const SchemaSettings& schemaSettings() { return current(); }

}  // namespace schemas
