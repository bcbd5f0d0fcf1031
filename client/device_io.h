// The agent's way to its devices' own commands: SCSI commands (and ATA
// commands wrapped in ATA PASS-THROUGH) sent through the SG_IO interface
// of a device node. The three operations are replaceable, so that tests
// answer with recorded replies instead of real disks. Used on the agent's
// main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace agent {

enum class transfer { none, from_device };

// One command: the CDB, where the data goes, and what the device answered.
struct device_command {
    const uint8_t* cdb = nullptr;
    std::size_t cdb_length = 0;
    transfer direction = transfer::none;
    uint8_t* data = nullptr;
    std::size_t data_length = 0;
    unsigned timeout_ms = 0;
    // The answer: the SCSI status, the adapter's and the driver's status,
    // and the sense data the device returned.
    uint8_t status = 0;
    uint16_t host_status = 0;
    uint16_t driver_status = 0;
    uint8_t sense[32] = {};
    std::size_t sense_length = 0;

    // Whether the device carried the command out: no status of any layer.
    bool succeeded() const { return status == 0 && host_status == 0 && driver_status == 0; }
};

struct device_io {
    // Opens the node for reading and writing: 0 with the descriptor, or the
    // errno.
    std::function<int(const std::string& path, int& fd)> open;
    // Sends the command: 0 when the system took it (its outcome is in the
    // statuses), or the errno.
    std::function<int(int fd, device_command& command)> send;
    std::function<void(int fd)> close;
};

// The agent's device operations; reset_device_io gives back the system's.
device_io& devices();
void reset_device_io();

}  // namespace agent
