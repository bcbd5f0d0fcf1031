// The SAF-TE enclosure scanner ("safte"): the enclosure processors among
// the SCSI devices that no upper driver has bound, and checks of their disk
// slots, fans, power supplies and temperature sensors by INQUIRY and READ
// BUFFER commands. Ports are the SCSI hosts of /sys/class/scsi_host in
// ascending number; the devices are those of /sys/class/scsi_generic, by
// their host:channel:target:lun, and a device is claimed when a disk, tape
// or changer driver is bound to it. Commands go through SG_IO on the
// device's sg node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/device_checks.h"

namespace agent {

// The walk over the devices of every port.
struct scsi_scan {
    struct entry {
        int bus = 0;
        int target = 0;
        int lun = 0;
        bool claimed = false;
    };
    std::string name;        // the current device name
    std::vector<int> ports;  // the host numbers, ascending
    std::size_t port_index = 0;
    int port = -1;
    bool end = false;
    std::vector<entry> entries;  // the current port's devices in order
    std::size_t current = 0;
};

struct scsi_device {
    int port = 0;
    int bus = 0;
    int target = 0;
    int lun = 0;
    int fd = -1;
};

error_text scan_safte(devtree& root, check_context& context);
check_outcome check_safte(devnode& node, resnode* result, check_context& context);

std::optional<std::string> find_first_scsi_dev(scsi_scan*& scan);
std::optional<std::string> find_next_scsi_dev(scsi_scan& scan);
std::optional<std::string> find_next_scsi_dev_impl(scsi_scan& scan);
void close_scsi_scan(scsi_scan* scan);
// Opens the scan's next port (the first when none is open yet) and reads
// its devices; the end flag is set when no port is left.
error_text open_scsi_port(scsi_scan& scan);

error_text open_scsi_dev(scsi_device*& device, const std::string& name);
void close_scsi_dev(scsi_device* device);

// Sends the CDB (the device's logical unit in bits 5 to 7 of byte 1) and
// reads output_length bytes, at most 516; a failed command is sent once
// more after a wait of a second that a wake-up event ends early.
error_text gen_scsi_cmd(const scsi_device& device, const uint8_t* cdb, std::size_t cdb_length,
                        std::size_t input_length, uint8_t* output, std::size_t output_length);
error_text safte_read_config(const scsi_device& device, uint8_t (&config)[64]);

}  // namespace agent
