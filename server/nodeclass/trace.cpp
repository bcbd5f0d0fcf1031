#include "server/nodeclass/trace.h"

#include "common/logging.h"

namespace nodeclass {

void log_skip(const Engine& engine, const tql::id_t& id, const errors::tql& e) {
    if (!tracing()) return;
    log_message("Processing " + engine.processing_subject + ", skipping " +
                    tql::id_t::toString(id) + ": " + e.text(),
                kTrace);
}

std::string countersText(const change_counters_t& c) {
    std::string text;
    const auto add = [&text](const char* word, uint32_t n) {
        if (n == 0) return;
        if (!text.empty()) text += ", ";
        text += word + std::to_string(n);
    };
    add("created ", c.created);
    add("updated ", c.updated);
    add("deleted ", c.deleted);
    return text;
}

}  // namespace nodeclass
