// The scanners of the host's basic resources:
//  - "fs": the free space of every file system mounted from a block device
//    that is not removable (the mounts of /proc/self/mountinfo in their
//    order, with /sys/dev/block/<major>:<minor>/removable, or the whole
//    disk's for a partition, 0), by statvfs: free f_bfree * f_frsize of
//    f_blocks * f_frsize;
//  - "mem": free physical memory, swap and commit space of /proc/meminfo;
//  - "system": idle processor time, context switches per second and uptime
//    through the performance counters.
// Values in kB are real numbers with the integer rounded half up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/device_checks.h"

namespace agent {

// The memory status in bytes: total physical (MemTotal), available physical
// (MemAvailable), the commit limit (MemTotal + SwapTotal), available commit
// (MemAvailable + SwapFree), and the process's address space with what is
// not mapped of it.
struct memory_status {
    uint32_t length = 0;
    uint32_t memory_load = 0;  // percent of physical memory in use
    uint64_t total_physical = 0;
    uint64_t available_physical = 0;
    uint64_t total_page_file = 0;
    uint64_t available_page_file = 0;
    uint64_t total_virtual = 0;
    uint64_t available_virtual = 0;
};

// 1 when /proc/meminfo gave the status, else 0.
int get_memory_status(memory_status& status);

error_text scan_fs(devtree& root, check_context& context);
error_text scan_meminfo(devtree& root, check_context& context);
error_text scan_system(devtree& root, check_context& context);

check_outcome check_fs(devnode& node, resnode* result, check_context& context);
check_outcome check_mem(devnode& node, resnode* result, check_context& context);
check_outcome check_system(devnode& node, resnode* result, check_context& context);

// What the scanners share to build their devnodes: a devnode with those
// fields, its range, and a list that each new devnode heads.
using devnode_list = std::vector<std::unique_ptr<devnode>>;
std::unique_ptr<devnode> make_node(const std::string& id, const std::string& name,
                                   const std::string& comment, int32_t type, const char* unit,
                                   int32_t description);
void set_range(devnode& node, double min, double hint, double max);
void push_head(devnode_list& list, std::unique_ptr<devnode> node);

// The conversions of the values: half up, toward zero, and the idle share
// in hundredths of a percent (100 - busy, at least 0, rounded up); each
// kept within the integer's range.
int32_t round_half_up(double value);
int32_t truncate_value(double value);
int32_t idle_hundredths(double busy_percent);

}  // namespace agent
