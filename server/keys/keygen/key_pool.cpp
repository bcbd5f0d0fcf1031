/*
 * Fills the key pool in passes: each reads the variables afresh, finds the first slot needing a
 * set, generates it and stores it before looking further. The passes end with the first one that
 * generates nothing.
 */
#include "server/keys/keygen/key_pool.h"

#include <string>

#include "common/key_generation.h"
#include "common/logging.h"
#include "common/text_parse.h"

namespace keygen {

namespace {

std::string slotName(const char* prefix, uint32_t slot) { return prefix + std::to_string(slot); }

}  // namespace

void refillKeyPool(uint32_t slots, uint32_t reuse, VariableLink& variables,
                   security::RandomSource& random) {
    bool generated = true;
    while (generated) {
        generated = false;
        const queues::string_map vars = variables.read();
        queues::string_map store;
        for (uint32_t i = 0; i < slots; ++i) {
            const std::string p = slotName("keypool_p", i);
            const std::string g = slotName("keypool_g", i);
            const std::string uses = slotName("keypool_uses_left", i);
            const auto left = vars.find(uses);
            // A count of 0 or below, such as "-1", marks the set as used up, while a missing count
            // does not.
            const bool usedUp = left != vars.end() && parseInt(left->second) <= 0;
            if (vars.count(p) == 0 || vars.count(g) == 0 || usedUp) {
                log_message("Will generate a new key parameter set. This may take some time", 0);
                security::BigNum N, G;
                security::generateGroupParameters(kPoolGroupBits, N, G, random);
                log_message("Key " + std::to_string(i) + " built, storing...", 0);
                store[p] = N.toString();
                store[g] = G.toString();
                store[uses] = std::to_string(reuse);
                generated = true;
                // Ending the pass here stores the slow result at once, and the next pass sees
                // counts that changed during the generation.
                break;
            }
            // This alone does not set generated, so filling in a count causes no further pass.
            if (left == vars.end()) store[uses] = std::to_string(reuse);
        }
        if (!store.empty()) variables.store(store);
    }
}

}  // namespace keygen
