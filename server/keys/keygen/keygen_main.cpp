/*
 * Runs the key generator once from start to end: it takes the configuration, reports ready,
 * refills the pool, makes the station's keys and shuts down. All traffic with the daemon and the
 * database goes through the one queue owned by KeyProcess. Exceptions not handled here leave the
 * body and become exit code 1 in runKeyProgram.
 */
#include "server/keys/keygen/keygen_main.h"

#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/keys/key_process.h"
#include "server/keys/keygen/key_pool.h"
#include "server/keys/keygen/station_keys.h"
#include "tql/sibling_requests.h"

namespace keygen {

namespace {

constexpr queues::queue_t kKeygenQueue = 11;
constexpr queues::queue_t kDbmsQueue = 2;

// An RSA modulus of an odd bit count can never be found: the key length
// is raised to the next even number.
uint32_t evenKeyLength(uint32_t bits) {
    if (bits % 2 == 0) return bits;
    log_message(
        "ssec_keylength " + std::to_string(bits) + " is odd, using " + std::to_string(bits + 1), 0);
    return bits + 1;
}

}  // namespace

int keygen_main() {
    return keys::runKeyProgram([] {
        keys::KeyProcess process(kKeygenQueue);
        queues::childqueue& q = process.queue();
        log_message("Keygen process is alive", 0);
        // Comes before the work because the key length, the pool size and the reuse count are all
        // taken from this record.
        const control::Server_Configuration_Fields config = process.configure();
        process.initOk({kDbmsQueue});
        const uint32_t keyBits = evenKeyLength(config.ssec_keylength);

        tql::DaemonRandomSource random;
        // The two lambdas hold q by reference, which is valid because process is declared earlier
        // and so is destroyed after them.
        VariableLink variables{[&q] { return tql::requestServerVariables(q).vars; },
                               [&q](const queues::string_map& vars) {
                                   control::Server_Variable_Fields store;
                                   store.vars = vars;
                                   q.send(queues::event_of<queues::STORE_SERVER_VARIABLE_FIELDS>(
                                       0, q.nextSerial(), store));
                               }};
        refillKeyPool(config.spare_keypool_size, config.keypool_reuse, variables, random);

        tqlutil::dbms_link dbms = tqlutil::queueLink(q);
        StationKeys station(dbms, random, keyBits);
        for (;;) {
            try {
                // Code 3 is the one error that repeats the call; there is no limit on the
                // repetitions.
                station.generateStationKeys();
                break;
            } catch (const errors::tql& e) {
                // The station object changed under the key update: the
                // whole procedure starts again on the new version.
                if (e.code() != 3) throw;
            }
        }
        log_message("Process exiting", 0);
        // Exit code 1 here means the daemon's stream ended without acknowledging the shutdown,
        // even though the keys were already handled.
        return process.shutDown() ? 0 : 1;
    });
}

}  // namespace keygen
