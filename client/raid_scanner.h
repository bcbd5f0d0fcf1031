// The array controller scanner ("csmiplus"): the logical volumes of the
// Smart Array controllers that the hpsa driver (a SCSI host whose
// proc_name is "hpsa", reached through its controller's sg node) or the
// older cciss driver (/dev/cciss/c*d0) serves, with one status check per
// volume. Commands are BMIC commands sent through the CCISS_PASSTHRU
// ioctl; the passthrough is replaceable so that tests answer with
// recorded replies instead of a controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/device_checks.h"

namespace agent {

struct raid_io {
    // Opens the node for reading and writing: 0 with the descriptor, or
    // the errno.
    std::function<int(const std::string& path, int& fd)> open;
    // Sends the 10-octet CDB and reads up to length octets into data: 0
    // with the controller's command status, or the errno of the call.
    std::function<int(int fd, const uint8_t (&cdb)[10], uint8_t* data, std::size_t length,
                      uint32_t& status)>
        passthru;
    std::function<void(int fd)> close;
};

raid_io& raid_devices();
void reset_raid_io();

struct raid_controller {
    int fd = -1;
    std::string path;
    int kind = 1;  // 1: Compaq legacy CISS
};

// The controllers of the last scan, in the order found.
std::vector<raid_controller>& raid_controllers();
// Closes the controllers of the last scan, last first.
void close_raid_controllers();

error_text csmi_scan(devtree& root, check_context& context);
check_outcome csmi_read(devnode& node, resnode* reading, check_context& context);
error_text csmi_add_volume_node(devtree& root, unsigned controller, unsigned volume,
                                const std::string& name);

// The nodes to probe: the hpsa hosts' controller nodes, then the cciss
// controllers, each once.
std::vector<std::string> raid_candidates();

std::string volume_state_text(unsigned state);

}  // namespace agent
