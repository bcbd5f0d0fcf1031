// The SMART scanner ("smart"): every physical drive on which SMART can be
// switched on, and a check of its attribute values against their
// thresholds, with the drive's own overall status when the pages cannot be
// read. Drives are the disks of the "PhysicalDisk" numbering
// ("PhysicalDrive0" is disk 0, /dev/<name>); the commands are ATA SMART
// commands in ATA PASS-THROUGH (16) through SG_IO, so a drive without ATA
// pass-through (NVMe) is not SMART-capable.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/device_checks.h"

namespace agent {

using smart_page = std::array<uint8_t, 512>;

error_text scan_smart_ide(devtree& root, check_context& context);
check_outcome check_smart(devnode& node, resnode* result, check_context& context);

error_text smart_enable(int drive);
error_text smart_read_values(int drive, smart_page& page);
error_text smart_read_thresholds(int drive, smart_page& page);
// 0 when the drive reports that no threshold is exceeded, 2 when it
// reports one or the command fails.
void smart_return_status(int drive, int& status);
// 0, or 1 for a crossed attribute, 2 for a crossed pre-failure one.
int smart_evaluate(const smart_page& values, const smart_page& thresholds);

}  // namespace agent
