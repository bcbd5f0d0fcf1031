// The layouts of the series that the object model creates for objects: the
// server builds them at start from its layout configuration, before the
// first object is written. A layout that was never set is none: a class
// that needs it then stops at its first allocation (allocateIf).
#pragma once

#include <optional>

#include "queues/tsdb_payloads.h"

namespace dbcache {

struct StandardLayouts {
    std::optional<tsdb::time_series_layout_t> continuous;  // kind 1, measurements
    std::optional<tsdb::time_series_layout_t> state;       // kind 2
    std::optional<tsdb::time_series_layout_t> uptime;      // kind 3
    std::optional<tsdb::time_series_layout_t> incident;    // kind 4, incident logs
    // The second incident layout, with other levels.
    std::optional<tsdb::time_series_layout_t> incidentOther;
};

// The process's layouts.
inline StandardLayouts& standardLayouts() {
    static StandardLayouts layouts;
    return layouts;
}

}  // namespace dbcache
