#include "tql/sibling_requests.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "platform/random.h"

namespace tql {

std::string requestPseudoRandom(const control::Get_Pseudo_Random_Data& request) {
    return queues::qdialog<queues::GET_PSEUDO_RANDOM>(request);
}

queues::string_list requestClassNames() {
    return queues::qdialog<queues::GET_TQL_CLASS_NAMES>(0).names;
}

std::vector<dbms::Tql_Property_Name> requestPropertyNames() {
    return queues::qdialog<queues::GET_TQL_PROPERTY_NAMES>(0).names;
}

control::Server_Variable_Fields requestServerVariables(queues::childqueue& q) {
    return queues::qdialog<queues::REQUEST_SERVER_VARIABLE_FIELDS>(0, q);
}

}  // namespace tql

void daemon_fill(uint8_t* destination, std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw error::ERange("Too many random bytes asked of the supervisor: " +
                            std::to_string(count));
    control::Get_Pseudo_Random_Data request;
    request.bytes = static_cast<int32_t>(count);
    request.prefer_pure_entropy = false;
    const std::string remote = tql::requestPseudoRandom(request);
    // The kernel's bytes first: a short answer leaves the rest no less
    // random.
    platform::randomBytes(destination, count);
    const std::size_t n = std::min(count, remote.size());
    for (std::size_t i = 0; i < n; ++i) destination[i] ^= static_cast<uint8_t>(remote[i]);
}
