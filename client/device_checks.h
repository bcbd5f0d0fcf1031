// Scanning the host and running checks: the scanner table (one row per
// top-level group name, with the row's scan and check functions), the
// hardware scan that builds a device tree, check_device, which runs one
// devnode's check and evaluates the value against its thresholds, the
// queueing of its result with the retention limit, and the two simulation
// modes of the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "client/agent_conf.h"
#include "client/device_tree.h"
#include "agentwire/error_text.h"

namespace agent {

class variable_store;

// The simulation modes: "--regression-test" (fake memory devices with
// computed values) and "--fake-results" (every check gives a synthetic
// result).
struct simulation_settings {
    enum class mode { off, regression, fake_results };
    mode active = mode::off;
    // Regression: the number of fake devices, the first simulated time (-1:
    // now), the simulated end time (-1: none) and how many times a due check
    // runs in a row (read by the main loop).
    int32_t fake_devices = 1;
    int64_t first_time = -1;
    int64_t end_time = -1;
    int32_t repeat = 1000;
};

// What scans and checks read beside their devnode: the settings, the
// simulation, and the run state that check_device and the retention keep.
struct check_context {
    const agent_conf* conf = nullptr;
    simulation_settings simulation;
    // The main loop's note that no simulated result has been produced since
    // the last acknowledged check-in; a simulated result clears it.
    bool no_simulated_result = false;
    // When the retention limit last removed results; 0: never.
    int64_t last_discard = 0;
    // The pseudo-random source of the simulation modes; none: the agent's
    // own generator, seeded once from the system's random source.
    std::function<uint32_t()> random;
    // The store of the log checks' positions; none: the agent's own.
    variable_store* vars = nullptr;
    // Seconds since 1970; none: the system's clock.
    std::function<int64_t()> clock;
    // Whether the check-in is due, so that a long read stops; none: never.
    std::function<bool()> checkin_due;
};

// What a check function gives.
struct check_outcome {
    enum class kind { done, failed, no_result };
    kind what = kind::done;
    std::string error;  // the error text when failed

    static check_outcome done() { return {}; }
    static check_outcome failed(std::string text) { return {kind::failed, std::move(text)}; }
    static check_outcome no_result() { return {kind::no_result, {}}; }
};

// A scan function builds its groups under the scan root (children of root
// become the top-level groups); none or an error text.
using scan_function = error_text (*)(devtree& root, check_context& context);
// A check function measures the devnode into the fresh result (none for a
// row that queues its own results).
using check_function = check_outcome (*)(devnode& node, resnode* result, check_context& context);

// Row flags.
constexpr uint32_t kOwnResults = 1u << 0;  // the check queues its own results
constexpr uint32_t kDisabled = 1u << 15;   // disabled by the settings

struct scanner_row {
    const char* name;
    scan_function scan;    // none: the row has no scan of its own
    check_function check;  // none: this agent cannot measure the row's devices
    uint32_t flags;
};

// The rows in order: "fs", "mem", "system", "proc", "smart", "ifthrough",
// "ifevents", "custom", "log", "scm", "perf", "action", "safte", "ipmisens",
// "csmiplus", "block". The disabled bits change with every hardware scan.
std::span<scanner_row> scanner_table();
// The row of that name, or none.
scanner_row* find_scanner(const std::string& name);

// The hardware scan: the top-level groups found on the host.
//  - Regression simulation: the group "mem" ("Free Memory") with one fake
//    memory devnode per fake device.
//  - Fake results: an empty tree.
//  - Otherwise every row in order: when disable_checks is set, its pieces
//    between commas and spaces are compared with the row's name and "*";
//    a match sets the disabled bit ("Scanning of %s disabled by
//    configuration", level 2) and skips the row, else the bit is cleared.
//    A row's scan is logged "Scanning %s" (level -1), its error "scan[%s]:
//    %s" (level 2).
devtree_list hardware_scan(check_context& context);

// Runs the devnode's check at the time now and evaluates it: the result to
// queue, or none (no result this time, a row that queues its own, an agent
// action, the end of a simulation). An error gives status 3 with the values
// 0 and the error as comment unless the check set one (cut to 127 bytes).
std::optional<resnode> check_device(devnode& node, check_context& context, int64_t now);

// Sets the status of a measured result from the devnode's thresholds.
void evaluate_result(const devnode& node, resnode& result);

// check_device, then the result is queued and the retention limit applied:
// with max_data_retention_days D above 0, queued results older than now - D
// days are dropped from the front ("%s: Discarded %d records", level -1),
// with "WARNING: Max data retention time exceeded, discarding data!" (level
// 0) when nothing was dropped in the 3600 seconds before.
void run_check(devnode& node, check_context& context, int64_t now);

}  // namespace agent
