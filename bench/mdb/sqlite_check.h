// The result check of the SQLite calls that the benchmarks make beside our
// own engines: any code other than OK, ROW or DONE ends the run with
// SQLite's message, after what the call was when one is given.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace mdbbench {

inline void check(int rc, sqlite3* db, const char* what = nullptr) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    const std::string message = sqlite3_errmsg(db);
    throw std::runtime_error(what == nullptr ? message : std::string(what) + ": " + message);
}

}  // namespace mdbbench
