/*
 * Prefixes trace lines and hands them to a sink held in a function-local static, so it exists
 * whenever it is first used.
 */
#include "server/database/mdb/trace.h"

#include <utility>

namespace mdb {

namespace detail {
uint32_t traceMask = 0;
}

namespace {
TraceSink& sink() {
    static TraceSink s;
    return s;
}
}  // namespace

void setTraceMask(uint32_t mask) { detail::traceMask = mask; }

void setTraceSink(TraceSink s) { sink() = std::move(s); }

void trace(const std::string& text) {
    if (sink()) sink()("MDB: " + text);
}

}  // namespace mdb
