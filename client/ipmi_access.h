// The agent's way to the host's baseboard management controller (BMC):
// the OpenIPMI device node of the kernel, tried as /dev/ipmi0, /dev/ipmi/0
// and /dev/ipmidev/0 in that order. A request goes to the system interface
// (the BMC channel) and the answer is read back from the same node; data
// octet 0 of the answer is the completion code. The exchange is replaceable
// so that tests answer with recorded replies instead of a BMC. The state is
// program-wide and used on the thread that runs the scanners only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentwire/error_text.h"

namespace agent {

struct ipmi_request {
    uint32_t network_function = 0;
    uint8_t lun = 0;
    uint8_t command = 0;
    std::vector<uint8_t> data;
};

struct ipmi_response {
    uint32_t network_function = 0;  // the request's with bit 0 set
    uint8_t lun = 0;
    uint8_t command = 0;
    uint32_t completion_code = 0;
    std::vector<uint8_t> data;  // without the completion code
};

struct bmc_record {
    std::string path;  // the device node
    int fd = -1;
};

struct ipmi_transport {
    // Opens the node: 0 with the descriptor, or the errno.
    std::function<int(const std::string& path, int& fd)> open;
    // Sends the request and waits for its answer: 0 with the answer's
    // octets (completion code first) in reply, or the errno.
    std::function<int(int fd, const ipmi_request& request, std::vector<uint8_t>& reply)> exchange;
    std::function<void(int fd)> close;
};

// The transport in use; reset_ipmi_transport gives back the kernel's.
ipmi_transport& ipmi_io();
void reset_ipmi_transport();

// Opens the first device node that answers; does nothing when already
// initialised. "No IPMI interface found" when no node exists.
error_text ipmi_init();
// ipmi_init, then logs "No BMCs available" or "Initialized %i BMCs".
error_text ipmi_init_bmcs();
// Closes the BMC and forgets it.
void ipmi_release();
// The BMCs found (at most one); empty while uninitialised.
std::vector<bmc_record>& ipmi_bmcs();

// Sends one request. When the device went away (ENODEV, EBADF) the module
// is released and initialised again, and the failure is still the result:
// the request is not repeated.
error_text ipmi_command(bmc_record& bmc, ipmi_response& response, const ipmi_request& request);

std::string wbem_error_text(uint32_t code);
std::string completion_code_text(uint32_t code);

}  // namespace agent
