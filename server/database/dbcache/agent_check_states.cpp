/*
 * Keeps the state names of each check type in one map and answers two questions: whether a type
 * has a given state, and whether an object's unit measures data. initAgentCheckStateTexts fills
 * the map and has to run before the lookups; until then validCheckState returns false for every
 * type. The unit question leaves the map alone and reads the object's stored record.
 */
#include "server/database/dbcache/agent_check_states.h"

#include "common/errors.h"
#include "common/units.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"

namespace dbcache {

namespace {

constexpr uint32_t kLogCheck = 6;
constexpr uint32_t kUnit = 2300;

// Only a stored value of the wrong type leads to the second read, as text. A missing unit or one
// that does not parse is not caught here; unitMeasuresData turns both into false.
units::Unit storedUnit(InheritanceChain& chain) {
    mdb::PropertyBlob blob(kUnit);
    try {
        blob.load(chain.level(0));
        return units::Unit::fromBlob(std::string(blob.value.begin(), blob.value.end()));
    } catch (const mdb::error_wrongtype&) {
    }
    mdb::PropertyString text(kUnit);
    text.load(chain.level(0));
    return units::Unit(text.value);
}

std::map<uint32_t, std::vector<std::string>>& table() {
    static std::map<uint32_t, std::vector<std::string>> t;
    return t;
}

}  // namespace

void initAgentCheckStateTexts() {
    auto& t = table();
    if (!t.empty()) return;
    t[1] = {"Not present", "Present"};
    // The empty name keeps the later states at their numbers: validCheckState refuses state 1,
    // while state 2 is still "Running degraded" and state 3 "Failed".
    t[2] = {"Array ok", "", "Running degraded", "Failed"};
    t[3] = {"Check false", "Check true"};
    t[5] = {"Drive ok", "Prefailure", "Failure"};
    t[6] = {};
    t[8] = {};
    t[10] = {"No error", "Rebuilding",  "Predicted fault", "Failed",
             "Inactive", "Not present", "Not in RAID",     "Other"};
    t[11] = {"Operational", "Malfunctioning", "Not present"};
    t[12] = {"Operational and on",
             "Operational and off",
             "Malfunctioning, should be on",
             "Malfunctioning, should be off",
             "Present, failures not detectable",
             "Not present"};
    t[13] = {"Logical device OK",
             "Logical device failing",
             "Logical device not configured",
             "Logical device in interim recovery",
             "Logical device ready for recovery",
             "Logical device recovering",
             "Wrong physical device replaced",
             "Improperly connected physical device",
             "Hardware is overheating",
             "Hardware has overheated",
             "Logical device is expanding",
             "Logical device not available",
             "Logical device queued for expansion"};
    t[14] = {"Logical device OK",     "Logical device degraded",  "Logical device rebuilding",
             "Logical device failed", "Logical device off line",  "Logical device transforming",
             "Queued for rebuild",    "Queued for transformation"};
    t[15] = {"Offline", "Removed", "Faulted", "Unavail", "Degraded", "Online", "Unknown"};
}

const std::map<uint32_t, std::vector<std::string>>& agentCheckStateTexts() { return table(); }

bool validCheckState(uint32_t checkType, uint32_t position) {
    if (checkType == kLogCheck) return false;
    const auto it = table().find(checkType);
    // The size is compared before the name is indexed below. Type 10 has eight names, so position
    // 7 passes and 8 is refused; type 8 with its empty list refuses even position 0.
    if (it == table().end() || position >= it->second.size()) return false;
    return !it->second[position].empty();
}

bool unitMeasuresData(InheritanceChain& chain) {
    if (!chain.stored()) return false;
    try {
        return storedUnit(chain).isData();
    } catch (const mdb::error_nullprop&) {
        return false;
    } catch (const error::EParseError&) {
        return false;
    }
}

}  // namespace dbcache
