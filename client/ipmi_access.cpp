/*
 * Carries IPMI requests to the BMC and turns the replies into responses or error texts. ipmi_init
 * opens a device node through the transport and stores path and descriptor in the list of
 * ipmi_bmcs; ipmi_command sends through that descriptor and splits the completion code from the
 * data. The list and g_initialised change together: ipmi_init sets them and ipmi_release clears
 * them. When a command finds the device gone, both run again, so that a later command can succeed.
 */
#include "client/ipmi_access.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>

#include "client/agent_log.h"
#include "client/host_sources.h"
#include "common/errors.h"

namespace agent {

namespace {

constexpr const char* kNodes[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
// Applies to each poll, so an interrupted wait or a dropped answer starts the time again.
constexpr int kAnswerTimeoutMs = 5000;

bool g_initialised = false;

int open_node(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

// One request to the system interface; answers to other requests (an
// earlier one that timed out) are read and dropped.
int kernel_exchange(int fd, const ipmi_request& request, std::vector<uint8_t>& reply) {
    // Counts on from call to call, so that an answer can be matched to its own request and not to
    // an earlier one.
    static long next_id = 1;
    ipmi_system_interface_addr address{};
    address.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    address.channel = IPMI_BMC_CHANNEL;
    address.lun = request.lun;
    // The kernel structure takes a pointer to writable data and the request is const, so a copy is
    // sent; it must live until the ioctl below.
    std::vector<uint8_t> data = request.data;
    ipmi_req req{};
    req.addr = reinterpret_cast<unsigned char*>(&address);
    req.addr_len = sizeof address;
    req.msgid = next_id++;
    req.msg.netfn = static_cast<unsigned char>(request.network_function);
    req.msg.cmd = request.command;
    req.msg.data_len = static_cast<unsigned short>(data.size());
    req.msg.data = data.empty() ? nullptr : data.data();
    if (::ioctl(fd, IPMICTL_SEND_COMMAND, &req) < 0) return errno;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        ipmi_addr from{};
        unsigned char buffer[IPMI_MAX_MSG_LENGTH + 1] = {};
        ipmi_recv recv{};
        recv.addr = reinterpret_cast<unsigned char*>(&from);
        recv.addr_len = sizeof from;
        recv.msg.data = buffer;
        recv.msg.data_len = sizeof buffer;
        // EMSGSIZE means that the answer was longer than the buffer and has been cut; the cut
        // answer is still used. EINTR and EAGAIN go back to poll.
        if (::ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0 && errno != EMSGSIZE) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        // The type is tested too, as the same descriptor may deliver messages that are no
        // responses, such as events.
        if (recv.msgid != req.msgid || recv.recv_type != IPMI_RESPONSE_RECV_TYPE) continue;
        const std::size_t n = std::min<std::size_t>(recv.msg.data_len, sizeof buffer);
        reply.assign(buffer, buffer + n);
        return 0;
    }
}

void close_node(int fd) { ::close(fd); }

ipmi_transport kernel_transport() { return {open_node, kernel_exchange, close_node}; }

}  // namespace

// Returned by reference, so that a test can replace single functions. A descriptor is closed
// through whichever transport is in place at that time.
ipmi_transport& ipmi_io() {
    static ipmi_transport transport = kernel_transport();
    return transport;
}

void reset_ipmi_transport() { ipmi_io() = kernel_transport(); }

std::vector<bmc_record>& ipmi_bmcs() {
    static std::vector<bmc_record> bmcs;
    return bmcs;
}

// Tries the nodes in order and stops at the first that opens. Each failure replaces the text in
// remembered, so when none opens the result speaks of the last node tried.
error_text ipmi_init() {
    if (g_initialised) return std::nullopt;
    error_text remembered = std::string("No IPMI interface found");
    for (const char* node : kNodes) {
        const std::string path = source_path(node);
        int fd = -1;
        const int error = ipmi_io().open(path, fd);
        // These three mean that there is no node or no device behind it, and get the plain text;
        // other errors, such as missing rights, name their cause.
        if (error == ENOENT || error == ENXIO || error == ENODEV) {
            log(-1, "No IPMI interface found");
            remembered = "No IPMI interface found";
            continue;
        }
        if (error != 0) {
            remembered = format_message("Unable to enumerate IPMI objects: %s", std::strerror(error));
            log(-1, "%s", remembered->c_str());
            continue;
        }
        log(0, " Found IPMI class in namespace %s", path.c_str());
        // From here the list owns the descriptor, and ipmi_release closes it. assign replaces the
        // contents, so there is at most one record.
        ipmi_bmcs().assign(1, bmc_record{path, fd});
        g_initialised = true;
        return std::nullopt;
    }
    return remembered;
}

// The error is returned unchanged after the count is logged. A repeated call on an initialised
// module logs the count again but opens nothing.
error_text ipmi_init_bmcs() {
    error_text e = ipmi_init();
    if (ipmi_bmcs().empty())
        log(1, "No BMCs available");
    else
        log(1, "Initialized %i BMCs", static_cast<int>(ipmi_bmcs().size()));
    return e;
}

void ipmi_release() {
    // The descriptors are closed before the records go, as the list is where they are kept.
    for (bmc_record& b : ipmi_bmcs())
        if (b.fd >= 0) ipmi_io().close(b.fd);
    ipmi_bmcs().clear();
    g_initialised = false;
}

// A failed exchange gives an error text; an answer with a non-zero completion code does not.
// Callers therefore have to test completion_code themselves before they use the data.
error_text ipmi_command(bmc_record& bmc, ipmi_response& response, const ipmi_request& request) {
    std::vector<uint8_t> reply;
    const int error = ipmi_io().exchange(bmc.fd, request, reply);
    if (error != 0) {
        const std::string failure =
            format_message("Unable to execute method: %s", std::strerror(error));
        // Other errors, ETIMEDOUT for one, leave the device open.
        if (error != ENODEV && error != EBADF) return failure;
        // The device went away (the driver was reloaded): open it again
        // for the next request.
        if (g_initialised) ipmi_release();
        // If reopening fails as well, the text carries both errors; if it works, the first failure
        // is returned all the same.
        if (error_text again = ipmi_init_bmcs())
            return format_message(
                "Failure while initializing bmcs during COM subsystem restart: '%s'. The error "
                "prompting the restart was: '%s'.",
                again->c_str(), failure.c_str());
        return failure;
    }
    // The completion code is octet 0, so an answer without octets has nothing to split.
    if (reply.empty()) return std::string("Must get response data");
    // Taken from the request, not from the reply: network function 0x0A becomes 0x0B.
    response.network_function = request.network_function | 1u;
    response.lun = request.lun;
    response.command = request.command;
    response.completion_code = reply[0];
    response.data.assign(reply.begin() + 1, reply.end());
    log(-1, " Will return with ccode=%i and %i bytes of data",
        static_cast<int>(response.completion_code), static_cast<int>(response.data.size()));
    return std::nullopt;
}

// Looks the code up by linear search. A code outside the table is given in decimal: 0x80041004
// becomes "(2147749892) Not a known WBEM error".
std::string wbem_error_text(uint32_t code) {
    struct row {
        uint32_t code;
        const char* text;
    };
    static constexpr row kRows[] = {
        {0, "No error (?!?)"},
        {0x80041001, "General failure"},
        {0x80041002, "Object path invalid (not found)"},
        {0x80041003, "Current user not authorized"},
        {0x80041005, "Incorrect type"},
        {0x80041006, "Out of memory"},
        {0x8007000E, "Out of memory"},
        {0x80041008, "NULL or invalid parameter"},
        {0x8004100E, "The specified namespace did not exist on the server."},
        {0x80041010, "Specified class is invalid"},
        {0x80041015, "RPC link failure"},
        {0x80041024, "Provider does not support calls"},
        {0x8004102A, "Prop. type not recognized"},
        {0x8004102F, "Invalid parameters"},
        {0x80041033, "WMI restarted. Must re-connect to server"},
        {0x80041055, "Method not implemented"},
        {0x80041056, "Method disabled"},
        {0x80041064, "A username/password/authority was specified on a local connection."},
        {0x8002000B, "Bad index"},
        {0x80070057, "One of the arguments is invalid"},
    };
    for (const row& r : kRows)
        if (r.code == code) return r.text;
    return format_message("(%u) Not a known WBEM error", code);
}

// Codes in none of the ranges below, namely 127, 143 to 191 and 215 to 254, end as Reserved.
std::string completion_code_text(uint32_t code) {
    static constexpr const char* kTable[] = {
        "Node Busy. Command could not be processed because command processing resources are "
        "temporarily unavailable",
        "Invalid Command. Used to indicate an unrecognized or unsupported command",
        "Command invalid for given LUN",
        "Timeout while processing command. Response unavailable",
        "Out of space. Command could not be completed because of a lack of storage space required "
        "to execute the given command operation",
        "Reservation Canceled or Invalid Reservation ID",
        "Request data truncated",
        "Request data length invalid",
        "Request data field length limit exceeded",
        "Parameter out of range. One or more parameters in the data field of the Request are out "
        "of range. This is different from 'Invalid data field' (CCh) code in that it indicates "
        "that the erroneous field(s) has a contiguous range of possible values",
        "Cannot return number of requested data bytes",
        "Requested Sensor, data, or record not present",
        "Invalid data field in Request",
        "Command illegal for specified sensor or record type",
        "Command response could not be provided",
        "Cannot execute duplicated request. This completion code is for devices which cannot "
        "return the response that was returned for the original instance of the request. Such "
        "devices should provide separate commands that allow the completion status of the "
        "original request to be determined. An Event Receiver does not use this completion code, "
        "but returns the 00h completion code in the response to (valid) duplicated requests",
        "Command response could not be provided. SDR Repository in update mode",
        "Command response could not be provided. Device in firmware update mode",
        "Command response could not be provided. BMC initialization or initialization agent in "
        "progress",
        "Destination unavailable. Cannot deliver request to selected destination E.g. this code "
        "can be returned if a request message is targeted to SMS, but receive message queue "
        "reception is disabled for the particular channel",
        "Cannot execute command due to insufficient privilege level or other security-based "
        "restriction (e.g. disabled for 'firmware firewall')",
        "Cannot execute command. Command, or request parameter(s), not supported in present state",
        "Cannot execute command. Parameter is illegal because command sub-function has been "
        "disabled or is unavailable (e.g. disabled for 'firmware firewall')",
    };
    // The table is indexed by code - 0xC0, so a dropped or added entry would shift the texts after
    // it; 0xC5 is entry 5, Reservation Canceled.
    static_assert(std::size(kTable) == 0xD6 - 0xC0 + 1);
    if (code == 0) return "Command completed normally";
    if (code >= 1 && code <= 126) return "Device-specific code";
    if (code >= 128 && code <= 142) return "Command-specific code";
    if (code == 255) return "Unspecified error";
    if (code >= 0xC0 && code <= 0xD6) return kTable[code - 0xC0];
    return "Reserved";
}

}  // namespace agent
