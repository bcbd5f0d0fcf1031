// The agent check class: its own property rows and children from its
// table, its hooks from dbcache::AgentCheckSchema.
#include <memory>
#include <span>

#include "server/database/dbcache/agent_check_schema.h"
#include "server/database/schemas/hooks.h"
#include "server/database/schemas/kinds.h"

namespace schemas {

namespace {

// Agent checks alert at once unless the check says otherwise.
constexpr uint32_t kImmediate = 0;

dbcache::PropertyRegistrations ownProperties(std::span<const Row> rows) {
    dbcache::PropertyRegistrations out;
    for (const Row& row : rows)
        if (row.type == RowType::prop)
            out.push_back({makeProperty(row), row.subtype, row.marker == 1});
    return out;
}

class AgentCheckTableSchema : public dbcache::AgentCheckSchema, public TableBacked {
  public:
    explicit AgentCheckTableSchema(std::span<const Row> rows)
        : AgentCheckSchema(checkBaseProperties(kImmediate), ownProperties(rows)), table_(rows) {
        for (const Row& row : rows)
            if (row.type == RowType::child) addChildClass(row.id, row.nodeType);
    }
    const ClassTable& table() const override { return table_; }

  private:
    ClassTable table_;
};

}  // namespace

std::unique_ptr<dbcache::NodetypeSchema> buildAgentCheck(std::span<const Row> rows) {
    return std::make_unique<AgentCheckTableSchema>(rows);
}

}  // namespace schemas
