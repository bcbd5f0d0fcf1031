// The IPMI sensor scanner ("ipmisens"): the chassis status bits of the
// BMC, every analog sensor of its sensor data record (SDR) repository with
// the value in engineering units, the generic two-state sensors and the
// drive slot sensors. All traffic goes through ipmi_command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "client/device_checks.h"
#include "client/ipmi_access.h"

namespace agent {

// One full or compact sensor record.
struct sdr_sensor {
    uint8_t lun = 0;
    uint8_t number = 0;
    uint8_t entity_id = 0;
    uint8_t entity_instance = 0;
    bool logical_entity = false;
    uint8_t sensor_type = 0;
    uint8_t reading_type = 0;  // 3 generic digital discrete, 0x6F sensor-specific
    uint8_t format = 3;        // 0 unsigned, 1 one's, 2 two's complement, 3 none
    uint8_t rate_unit = 0;
    uint8_t modifier_kind = 0;  // 0 none, 1 base / modifier, 2 base x modifier
    bool percentage = false;
    uint8_t base_unit = 0;
    uint8_t modifier_unit = 0;
    uint8_t linearization = 0;
    double m = 0, b = 0, b_exponent = 0, result_exponent = 0;
    uint8_t direction = 0;
    std::string name;  // the ID string, at most 16 characters
    int zero_count = 0;
};

constexpr std::size_t kSdrBufferSize = 256;

error_text ipmi_scan(devtree& root, check_context& context);
check_outcome ipmi_read(devnode& node, resnode* reading, check_context& context);

// The sensor records of the last scan, the one parsed last first.
std::deque<sdr_sensor>& sdr_sensors();
// Forgets the reservation (a new process has none).
void reset_sdr_reservation();

error_text reserve_sdr(bmc_record& bmc);
// Reads one record whole into buffer; length gets its size.
error_text read_sdr_record(uint8_t (&buffer)[kSdrBufferSize], std::size_t& length,
                           uint16_t& next_id, bmc_record& bmc, uint16_t record_id);
error_text read_sdr_repository(std::deque<sdr_sensor>& list, bmc_record& bmc);
error_text parse_full_sensor_record(const uint8_t* record, std::size_t length,
                                    std::deque<sdr_sensor>& list);
error_text parse_compact_sensor_record(const uint8_t* record, std::size_t length,
                                       std::deque<sdr_sensor>& list);
// The type/length octet and up to available characters after it.
std::string id_string_text(uint8_t type_length, const uint8_t* characters, std::size_t available);

std::string entity_name(unsigned code);
std::string sensor_type_name(unsigned code);
std::string unit_name(unsigned code, bool short_name);
std::string unit_text(const sdr_sensor& record);

error_text convert_reading(const sdr_sensor& record, uint8_t raw, double& value);
error_text read_analog_sensor(sdr_sensor& record, resnode& reading);
error_text read_discrete_sensor(const sdr_sensor& record, resnode& reading);

}  // namespace agent
