// A stored port becomes a socket's 16 bits only from 1 to 65535; outside,
// no port at all rather than the one its low 16 bits name.
#include "common/port_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

TEST(PortNumber, IsTakenFromOneTo65535AndRefusedOutside) {
    struct Case {
        int64_t number;
        std::optional<uint16_t> port;
    };
    const Case cases[] = {
        {1, 1},
        {80, 80},
        {65535, 65535},
        {0, std::nullopt},
        {-1, std::nullopt},
        {65536, std::nullopt},
        // 24090 once 65536 is cut away
        {89626, std::nullopt},
        {4294967295, std::nullopt},
        {4294967296 + 80, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ports::portOf(c.number), c.port) << c.number;
}

TEST(PortNumber, ARefusalNamesTheNumberAndTheRange) {
    EXPECT_EQ(ports::notAPortText(89626), "Port 89626 is not a port (1 to 65535)");
    EXPECT_EQ(ports::notAPortText(0), "Port 0 is not a port (1 to 65535)");
}

}  // namespace
