// The result and explanation texts of a check's summary: what the latest
// result measured (a response time, a value in the check's display unit,
// the agent's comment) and how it was judged. Each rule reads the check's
// configuration through the check's handler, as a client would see it, and
// for an SNMP check the MIB object it reads through the MIB object cache.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/property.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

// The two texts a rule fills; both start empty.
struct Explanation {
    std::string result;
    std::string explanation;
};

// "No data present", the text of both when there is no result to judge.
extern const char* const kNoDataPresent;

// The values of an object's properties as its encoding gives them; a
// property that is missing or null reads as none.
class EncodedValues {
  public:
    EncodedValues(tqlengine::TqlObjectHandler& object, const std::set<uint32_t>& ids);

    // The non-null value, or null.
    const tql::property_t* find(uint32_t id) const;
    // The value of an enumeration, boolean, number, text or blob property
    // (any of the number kinds for a number); none when missing, null or
    // of another kind.
    std::optional<uint32_t> enumeration(uint32_t id) const;
    std::optional<bool> boolean(uint32_t id) const;
    std::optional<int64_t> number(uint32_t id) const;
    std::optional<std::string> text(uint32_t id) const;
    std::optional<std::string> blob(uint32_t id) const;

  private:
    tql::property_map values_;
};

// Network checks: the response time and the result code's text; for a
// check not probed for its stored port, the text names that port.
Explanation explainNetResult(tqlengine::TqlObjectHandler& check, const NetCheckResult* result);
// SNMP checks: by the kind of value of the MIB object the check reads, the
// enumeration value's text and judgement, or the value in the display
// unit with its judgement. A stored unit that does not parse is
// errors::tql code 14.
Explanation explainSnmpResult(tqlengine::TqlObjectHandler& check, const SnmpCheckResult* result);
// Agent checks: the comment, or for continuous checks the value in the
// display unit; the explanation is the check's description of the status.
// A continuous check without a series and a stored unit that does not
// parse are errors::tql code 14.
Explanation explainAgentResult(tqlengine::TqlObjectHandler& check, const AgentCheckResult* result);

}  // namespace dbcache
