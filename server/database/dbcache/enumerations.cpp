#include "server/database/dbcache/enumerations.h"

#include <algorithm>

#include "common/notification_methods.h"
#include "common/service_texts.h"

namespace dbcache {

namespace {

// The notification methods under their names.
std::vector<EnumerationValue> notificationMethodValues() {
    std::vector<EnumerationValue> values;
    auto [first, last] = notificationMethodRange();
    for (uint32_t m = first; m <= last; ++m) values.push_back({m, notificationMethodName(m)});
    return values;
}

// The network check types 1 to 15 under their service names; the generic
// TCP check is published under a name of its own.
std::vector<EnumerationValue> remcheckTypeValues() {
    constexpr uint32_t kGenericTcp = 6;
    std::vector<EnumerationValue> values;
    for (uint32_t t = 1; t <= 15; ++t)
        values.push_back({t, t == kGenericTcp ? std::string("Generic TCP") : serviceName(t)});
    return values;
}

std::vector<EnumerationInfo> buildTable() {
    std::vector<EnumerationInfo> table = {
#define KELVUN_VALUE(value, text) {value, text},
#define KELVUN_ENUMERATION(Type, code, name, ...) {code, name, {__VA_ARGS__}, true},
#define KELVUN_ENUMERATION_FROM(Type, code, name, function) {code, name, function(), true},
#define KELVUN_PUBLISHED_ENUMERATION(code, name, ...) {code, name, {__VA_ARGS__}, false},
#include "server/database/dbcache/enumerations.def"
#undef KELVUN_PUBLISHED_ENUMERATION
#undef KELVUN_ENUMERATION_FROM
#undef KELVUN_ENUMERATION
#undef KELVUN_VALUE
    };
    return table;
}

}  // namespace

bool EnumerationInfo::lists(uint32_t value) const {
    auto it = std::lower_bound(values.begin(), values.end(), value,
                               [](const EnumerationValue& v, uint32_t x) { return v.value < x; });
    return it != values.end() && it->value == value;
}

std::span<const EnumerationInfo> enumerations() {
    static const std::vector<EnumerationInfo> table = buildTable();
    return table;
}

const EnumerationInfo* findEnumeration(uint32_t code) {
    auto all = enumerations();
    auto it = std::lower_bound(all.begin(), all.end(), code,
                               [](const EnumerationInfo& e, uint32_t c) { return e.code < c; });
    return it != all.end() && it->code == code ? &*it : nullptr;
}

}  // namespace dbcache
