// The database server's own metric groups: the object cache ("objcache"),
// the event timing ("event", with its tables "proc", "subscr" and "type"),
// and the storage engine's counters ("journal", "index", "buffercache",
// "alloc"), read from the engine's plain counters when asked. They are
// static objects, published with the rest of the tree at start-up.
#pragma once

namespace dbms {

// Links the metric groups into the program (their objects live in this
// file's translation unit).
void linkMetrics();

}  // namespace dbms
