/*
 * Loads and saves the database's own information record, and holds the process-wide version
 * counter and default layouts. Reading tries the stored record first; only when there is none does
 * it call the server-variable callback, parse its text and save the outcome. Reading does not
 * advance the ring sequence or start the counter: both are left to the caller.
 */
#include "server/database/dbms/database_info.h"

#include <charconv>

#include "common/logging.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/system_record.h"

namespace dbms {

namespace {

constexpr uint32_t kLogDbmsDebug = 2;

mdb::SystemRecord recordOf(const DatabaseInfo& info) {
    mdb::SystemRecord r;
    r.id = kDatabaseInfo;
    r.lastInstalledSeq = info.ringSequence;
    r.formatLevel = info.formatNumber;
    return r;
}

tsdb::time_series_layout_t layout(uint32_t type, bool incident, uint32_t records) {
    // Each level pairs a record count with a period in seconds: 2880 records of 900 seconds span
    // 30 days. An incident layout has one level, and only there does the records argument count.
    tsdb::time_series_layout_t l;
    l.data_type = type;
    if (incident) {
        l.levels = {{records, 1}};
    } else {
        // Seven days of minutes, 30 days of quarter hours, 60 days of half
        // hours, 360 days of hours, 1080 days of three-hour periods.
        l.levels = {{10080, 60}, {2880, 900}, {2880, 1800}, {8640, 3600}, {8640, 10800}};
    }
    return l;
}

}  // namespace

std::optional<uint64_t> lastRingSequence(const control::Server_Variable_Fields& vars) {
    auto it = vars.vars.find("last_ring_seq");
    if (it == vars.vars.end()) return std::nullopt;
    const std::string& text = it->second;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters: "12a" parses as 12 but stops before the "a".
    // Signs, leading blanks and values beyond 64 bits fail through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        log_message(
            "Ignoring the server variable last_ring_seq: \"" + text + "\" is not a decimal number",
            0);
        return std::nullopt;
    }
    return value;
}

DatabaseInfo readDatabaseInfo(const ServerVariables& ask) {
    DatabaseInfo info;
    mdb::SystemRecord r;
    r.id = kDatabaseInfo;
    r.formatLevel = info.formatNumber;
    try {
        mdb::loadSystemRecord(mdb::indexStore(), r);
        info.ringSequence = r.lastInstalledSeq;
        info.formatNumber = r.formatLevel;
        if (logEnabled(kLogDbmsDebug))
            log_message("Read ring sequence: " + std::to_string(info.ringSequence), kLogDbmsDebug);
    } catch (const mdb::error_nomatch&) {
        // Without a usable variable the sequence stays 0, and that is what gets saved.
        if (std::optional<uint64_t> seq = lastRingSequence(ask())) info.ringSequence = *seq;
        info.formatNumber = kCurrentFormat;
        writeDatabaseInfo(info);
    }
    return info;
}

void writeDatabaseInfo(const DatabaseInfo& info) {
    mdb::saveSystemRecord(mdb::indexStore(), recordOf(info));
}

VersionCounter& versionCounter() {
    static VersionCounter counter;
    return counter;
}

const DefaultLayouts& defaultLayouts() {
    static const DefaultLayouts layouts{layout(1, false, 0), layout(2, false, 0),
                                        layout(3, false, 0), layout(4, true, 102400),
                                        layout(4, true, 1048576)};
    return layouts;
}

}  // namespace dbms
