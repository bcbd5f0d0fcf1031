#include "server/nodeclass/subobjects.h"

#include "common/logging.h"

namespace nodeclass {

bool hasInheritsOf(const tql::select_result_t& o) {
    const tql::property_t& p = o.getProperty(prop::hasInherits);
    return !p.is_null && fetched_cast<tql::property_boolean_t>(p).value;
}

bool vanishedOrChanged(const errors::tql& e) { return e.code() == 1 || e.code() == 3; }

void trace(const std::string& text) {
    if (tracing()) log_message(text, kTrace);
}

bool sameValue(const tql::property_t& a, const tql::property_t& b) {
    try {
        return a.compare(tql::REL_EQ, b);
    } catch (const errors::tql_incomparable&) {
        return false;
    }
}

}  // namespace nodeclass
