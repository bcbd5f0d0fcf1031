// The enumerations whose values objects store: one C++ type per stored
// enumeration (its values are plain unsigned numbers), and one table
// (enumerations.def) that gives each its type code, the name under which
// the meta information publishes it and its value texts. The property
// schemas of enumerated properties check a request's type code against
// it; the meta information publishes the named ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dbms {
enum class agent_type_t : uint32_t {};
enum class path_type : uint32_t {};
}  // namespace dbms
namespace tql {
enum class alert_esterror : uint32_t {};
enum class alert_time : uint32_t {};
enum class enum_status : uint32_t {};
enum class notify_job_type_t : uint32_t {};
enum class recurrence_day : uint32_t {};
enum class report_text_type_t : uint32_t {};
}  // namespace tql
namespace alarms {
enum class alert_strategy_t : uint32_t {};
}
namespace services {
enum class http_version_t : uint32_t {};
enum class servicetype : uint32_t {};
}  // namespace services
namespace logcheck {
enum class log_decision_t : uint32_t {};
enum class rule_status_t : uint32_t {};
enum class separator_inclusion_t : uint32_t {};
}  // namespace logcheck
namespace alert {
enum class min_delay_scope_t : uint32_t {};
}
namespace dbcache {
enum class model_t : uint32_t {};
enum class sigclass_t : uint32_t {};
enum class state_action_t : uint32_t {};
enum class yes_no_default_t : uint32_t {};
}  // namespace dbcache
namespace timeutil {
enum class period_t : uint32_t {};
}
namespace snmp {
enum class protocol_version_t : uint32_t {};
struct Type {
    enum class type_t : uint32_t {};
};
}  // namespace snmp
namespace reporter {
enum class report_nres_type_t : uint32_t {};
enum class report_period_t : uint32_t {};
enum class report_type_t : uint32_t {};
}  // namespace reporter
namespace scan {
enum class rule_type_t : uint32_t {};
}

namespace dbcache {

struct EnumerationValue {
    uint32_t value;
    std::string text;
};

struct EnumerationInfo {
    uint32_t code;
    // The published name; null for an enumeration the meta information
    // does not publish.
    const char* name;
    // Ascending by value; empty when the enumeration has no value table.
    std::vector<EnumerationValue> values;
    // Whether a property of this enumeration stores it.
    bool stored;

    // Whether the value table lists value.
    bool lists(uint32_t value) const;
};

// Every enumeration, ascending by type code.
std::span<const EnumerationInfo> enumerations();
// The enumeration of a type code, or null.
const EnumerationInfo* findEnumeration(uint32_t code);

// The type code of a stored enumeration type.
template <class E>
struct EnumerationCode;

#define KELVUN_STORED_ENUMERATION(Type, code_)  \
    template <>                                 \
    struct EnumerationCode<Type> {              \
        static constexpr uint32_t code = code_; \
    };
#include "server/database/dbcache/stored_enumerations.def"
#undef KELVUN_STORED_ENUMERATION

}  // namespace dbcache
