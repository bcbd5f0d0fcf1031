// The search for servers by broadcast: a scan request on every IPv4 network
// of the host, three rounds each ending after a second of silence, and the
// addresses of the servers that answered, in the order first heard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agentwire/error_text.h"
#include "win32config/ui.h"

namespace kvconfig {

using agent::error_text;

// One IPv4 network of the host (addresses in network order).
struct Interface {
    std::string name;
    uint32_t address = 0;
    uint32_t mask = 0;
    uint32_t broadcast = 0;
};

// The host's IPv4 addresses with their masks, loopback included, each named
// "no name(<i>)"; nullopt when they cannot be read.
std::optional<std::vector<Interface>> get_interfaces();

// The knobs of one search: how long a round waits for silence, and where the
// interfaces come from (tests give their own).
struct ScanSettings {
    int silenceMs = 1000;
    int rounds = 3;
    std::optional<std::vector<Interface>> (*interfaces)() = get_interfaces;
};

// The dotted addresses of the servers that answered a scan at port:
// "Could not create socket", "UDP receive failed" (broadcast refused),
// "UDP send failed error code %i".
error_text find_servers(uint16_t port, std::vector<std::string>& found,
                        const ScanSettings& settings = ScanSettings{});

// Whether a datagram answers a scan: at least 16 octets, the magic, type 5
// and direction 2 (the build and the CRC are not looked at).
bool isScanReply(const uint8_t* data, std::size_t size);

// The scan action behind the wait window; its failure is shown once and
// gives an empty list.
std::vector<std::string> scanServers(Ui& ui, uint16_t port,
                                     const ScanSettings& settings = ScanSettings{});

}  // namespace kvconfig
