#include "common/scan_ports.h"

#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace netscan {

std::set<uint16_t> parseScanPorts(std::string_view text) {
    std::set<uint16_t> ports;
    for (const std::string& part : splitToList(text, ',', false)) {
        const uint32_t port = parseUnsigned(part);
        if (port > 65535) throw error::EParseError("Port out of range: " + quoteEscaped(part));
        ports.insert(static_cast<uint16_t>(port));
    }
    return ports;
}

}  // namespace netscan
