// The scanners of network interfaces and physical disks, through the
// performance counters:
//  - "ifthrough" and "ifevents": per interface of "Network Interface" (the
//    names of /proc/net/dev) its "Bytes..." counters in kB/s, with the
//    interface's bandwidth (/sys/class/net/<if>/speed) as the range, and its
//    "Packets..." counters; the "ifthrough" scan lists both rows;
//  - "block": per disk of "PhysicalDisk" (the block devices of /sys/block
//    with a device, measured by /proc/diskstats) thirteen activity counters.
// The checks keep their counter as the devnode's check state, so that a
// rate covers the time between two checks.
#pragma once

#include <string>

#include "client/device_checks.h"

namespace agent {

error_text scan_ifthroughput(devtree& root, check_context& context);
check_outcome check_ifthrough(devnode& node, resnode* result, check_context& context);

error_text scan_block(devtree& root, check_context& context);
// With a root: adds the devnodes of every disk. With a wanted disk number:
// copies that disk's instance name (at most 511 characters) into out, which
// stays empty when no disk has the number; a wanted text that is no
// decimal number gives none at once.
error_text scan_block_devices(devtree* root, const std::string* wanted, std::string* out);
// Creates the disk's 13 devnodes, and the "block" group and the class group
// when the caller has none yet.
void add_block_device(devtree& root, devtree*& block_group, devtree*& class_group,
                      const std::string& class_name, const std::string& class_label,
                      const std::string& device_name, const std::string& device_label);
check_outcome check_block_device(devnode& node, resnode* result, check_context& context);

}  // namespace agent
