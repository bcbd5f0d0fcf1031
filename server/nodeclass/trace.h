// The processing trace of an object skipped because kelvun-dbms reports it
// vanished or changed meanwhile, and the counts of what a pass changed.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.h"
#include "server/nodeclass/model.h"

namespace nodeclass {

// "Processing <subject>, skipping <id>: <error>", only under the trace
// category (the text is not built otherwise).
void log_skip(const Engine& engine, const tql::id_t& id, const errors::tql& e);

struct change_counters_t {
    uint32_t created = 0;
    uint32_t updated = 0;
    uint32_t deleted = 0;
};

// "created 1, deleted 3"; empty when nothing changed.
std::string countersText(const change_counters_t& c);

}  // namespace nodeclass
