#include "common/scan_ports.h"

#include <string>

#include "common/errors.h"
#include "common/port_number.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace netscan {

std::set<uint16_t> parseScanPorts(std::string_view text) {
    std::set<uint16_t> ports;
    for (const std::string& part : splitToList(text, ',', false)) {
        const std::optional<uint16_t> port = ports::portOf(parseUnsigned(part));
        if (!port) throw error::EParseError("Port out of range: " + quoteEscaped(part));
        ports.insert(*port);
    }
    return ports;
}

}  // namespace netscan
