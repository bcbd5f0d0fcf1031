/*
 * Sends requests to sibling processes and returns the payload of their answers, and fills buffers
 * with random bytes mixed from the supervisor's answer and the kernel's generator. Both fill
 * functions run through supervisorFill and differ only in the entropy preference they pass. The
 * function that asks the supervisor sits in one static and can be replaced; while it is empty,
 * askSupervisor does the work.
 */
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

namespace {

PseudoRandomRequest& randomRequest() {
    static PseudoRandomRequest r;
    return r;
}

std::string askSupervisor(int32_t bytes, bool preferPureEntropy) {
    control::Get_Pseudo_Random_Data request;
    request.bytes = bytes;
    request.prefer_pure_entropy = preferPureEntropy;
    return requestPseudoRandom(request);
}

}  // namespace

void setPseudoRandomRequest(PseudoRandomRequest request) { randomRequest() = std::move(request); }

}  // namespace tql

namespace {

// The supervisor's bytes, each XORed with a byte of the kernel's generator.
void supervisorFill(uint8_t* destination, std::size_t count, bool preferPureEntropy) {
    // The request carries the count as an int32_t, so the range is checked before the casts below.
    if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw error::ERange("Too many random bytes asked of the supervisor: " +
                            std::to_string(count));
    const tql::PseudoRandomRequest& ask = tql::randomRequest();
    std::string remote = ask ? ask(static_cast<int32_t>(count), preferPureEntropy)
                             : tql::askSupervisor(static_cast<int32_t>(count), preferPureEntropy);
    // Checked before the first write to destination. A longer answer is accepted and its surplus
    // bytes are ignored.
    if (remote.size() < count)
        throw error::ESystemError("Supervisor answered " + std::to_string(remote.size()) +
                                  " random bytes for " + std::to_string(count));
    std::vector<uint8_t> own(count);
    // For a count of 0 the vector's data pointer may be null, so the generator is not called.
    if (count != 0) platform::randomBytes(own.data(), count);
    // With a remote byte 0x5A and an own byte 0x0F, the result is 0x55.
    for (std::size_t i = 0; i < count; ++i)
        destination[i] = static_cast<uint8_t>(static_cast<uint8_t>(remote[i]) ^ own[i]);
    std::fill(own.begin(), own.end(), uint8_t{0});
    std::fill(remote.begin(), remote.end(), '\0');
}

}  // namespace

void daemon_fill(uint8_t* destination, std::size_t count) {
    supervisorFill(destination, count, false);
}

void daemonRandomBytes(uint8_t* destination, std::size_t count) {
    supervisorFill(destination, count, true);
}
