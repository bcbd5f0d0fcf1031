// The scanners of what runs on the host:
//  - "proc": the processes of /proc (below the host sources' root), each by
//    the base name of its exe link, or by its comm where that link cannot
//    be read (kernel threads, other users' processes); one devnode per
//    process, so a program that runs several times is listed as often. With
//    the setting use_psapi the narrower method is used: at most 4096
//    processes, by their exe link only, the unreadable ones left out.
//  - "scm": the systemd service units, by the systemctl found on PATH:
//    every unit of "list-units --type=service --all" with its description,
//    and a unit's ActiveState of "show" as the service state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/device_checks.h"

namespace agent {

error_text scan_processes(devtree& root, check_context& context);
check_outcome check_process(devnode& node, resnode* result, check_context& context);
error_text scan_processes_old(devtree& root, check_context& context);
check_outcome check_process_old(devnode& node, resnode* result, check_context& context);

// The process identifiers in ascending order, at most 4096; false when
// /proc cannot be listed.
bool get_pid_table(std::vector<uint32_t>& pids);
// The base name of the process's exe link, or none.
std::optional<std::string> get_pid_name(uint32_t pid);

// Service states: 1 stopped (inactive, failed), 2 starting (activating),
// 3 stopping (deactivating), 4 running (active, reloading); 5 to 7
// (continuing, pausing, paused) have no unit state of their own.
int32_t service_state_of(const std::string& active_state);
// "The service is stopped" ... "The service is paused", or "Unknown service
// state".
std::string service_state_text(int32_t state);

error_text scan_services(devtree& root, check_context& context);
check_outcome check_service(devnode& node, resnode* result, check_context& context);

}  // namespace agent
