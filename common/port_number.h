// The one way a port held in a wider field becomes the 16 bits a socket
// takes: a port is 1 to 65535, and a number outside that (one stored before
// ports were bounded, a setting, a peer's field) is refused rather than cut
// to its low 16 bits, which is another port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ports {

constexpr int64_t kFirstPort = 1;
constexpr int64_t kLastPort = 65535;

// The port, or nothing for a number outside 1 to 65535.
std::optional<uint16_t> portOf(int64_t number);

// The same for a number stored as a scalar (a double): a fraction, too, is
// no port.
std::optional<uint16_t> portOfScalar(double number);

// What a check that was not run for such a number says:
// "Port 89626 is not a port (1 to 65535)".
std::string notAPortText(int64_t number);

}  // namespace ports
