/*
 * Finds the sensors that the BMC describes in its SDR repository, builds device nodes for them and
 * reads their values. ipmi_scan walks the repository, parses full and compact records into the
 * list of sdr_sensors, and adds a node for a sensor that has a supported form and could be read.
 * ipmi_read later finds the record through the LUN and number in the node's id, so a scan has to
 * come first. Chassis flags go a separate way, by a fixed table and their group's name. The sensor
 * list and the SDR reservation last between calls.
 */
#include "client/ipmi_scanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>

#include "agentwire/wait_sets.h"
#include "client/agent_log.h"
#include "common/errors.h"

namespace agent {

namespace {

constexpr uint8_t kDriveSlot = 13;
constexpr uint8_t kDiskEntity = 4;
constexpr uint8_t kGenericDigital = 3;
constexpr uint8_t kSensorSpecific = 0x6F;
constexpr uint8_t kNoAnalog = 3;
constexpr int kMaxReservations = 8;
// Also a signal: read_sdr_repository compares an error with this text to tell a record it can skip
// from a failure that ends the walk.
constexpr const char* kTooLong = "SDR record too long";

// The reservation sent with record reads; 0 means that none is held, and the next record read then
// reserves first.
uint16_t g_reservation = 0;

// Indexed by the entity code, so the position of a name is its meaning. The static_assert after
// the table catches an added or lost entry, which would shift the names behind it; two swapped
// entries would go unnoticed.
const char* const kEntities[] = {
    "Unspecified", "Other", "Unknown", "Processor", "Disk", "PeripheralBay",
    "SystemManagementModule", "SystemBoard", "MemoryModule", "ProcessorModule", "PowerSupply",
    "AddInCard", "FrontPanelBoard", "BackPanelBoard", "PowerSystemBoard", "DriveBackplane",
    "SystemInternalExpansionBoard", "OtherSystemBoard", "ProcessorBoard", "PowerUnit",
    "PowerModule", "PowerManagementBoard", "ChassisBackPanelBoard", "SystemChassis", "SubChassis",
    "OtherChassisBoard", "DiskDriveBay", "PeripheralBay", "DeviceBay", "CoolingDevice",
    "CoolingUnit", "Cable", "MemoryDevice", "SystemManagementSoftware", "SystemFirmware",
    "OperatingSystem", "SystemBus", "Group", "RemoteMCDevice", "ExternalEnvironment", "Battery",
    "ProcessingBlade", "ConnectivitySwitch", "ProcessorMemoryModule", "IOModule",
    "ProcessorIOModule", "ManagementControllerFirmware", "IPMIChannel", "PCIBus", "PCIEBus",
    "SCSIBus", "SATAorSASBus", "ProcessorBus", "RealTimeClock"};
static_assert(std::size(kEntities) == 54);

const char* const kSensorTypes[] = {
    "Reserved", "Temperature", "Voltage", "Current", "Fan", "PhysicalSecurity",
    "PlatformSecurity", "Processor", "PowerSupply", "PowerUnit", "CoolingDevice",
    "OtherUnitsSensor", "Memory", "DriveBay", "POSTMemoryResize", "SystemFirmwareProgress",
    "EventLoggingDisabled", "Watchdog1", "SystemEvent", "CriticalInterrupt", "ButtonOrSwitch",
    "ModuleOrBoard", "MicroController", "AddInCard", "Chassis", "ChipSet", "OtherFRU", "Cable",
    "Terminator", "SystemBoot", "BootError", "OSBoot", "OSStop", "Slot", "SystemACPIPowerState",
    "Watchdog2", "PlatformAlert", "EntityPresence", "MonitorASIC", "LAN",
    "ManagementSubsystemHealth", "Battery", "SessionAudit", "VersionChange", "FRUChange"};
static_assert(std::size(kSensorTypes) == 45);

// The long names keep the spellings the server's stored descriptions use.
const char* const kUnits[] = {
    "Unspecified", "Degrees Celcius", "Degrees Fahrenheit", "Kelvin", "Volts", "Amps", "Watts",
    "Joules", "Coloumbs", "VA", "Nits", "lumen", "lux", "Candela", "kPa", "PSI", "Newton", "CFM",
    "RPM", "Hz", "microsecond", "millisecond", "second", "minute", "hour", "day", "week", "mil",
    "inches", "feet", "cubicinches", "cubicfeet", "mm", "cm", "m", "cubiccm", "cubicm", "liters",
    "fluidounce", "radians", "steradians", "revolusions", "cycles", "gravities", "ounce", "pund",
    "footpounds", "ounceinches", "gauss", "gilberts", "henry", "millihenry", "farad",
    "microfarad", "ohms", "siemens", "mole", "becquerel", "PPM", "reserved", "Decibels", "DbA",
    "DbC", "gray", "sievert", "colortempdegK", "bit", "kilobit", "megabit", "gigabit", "byte",
    "kilobyte", "megabyte", "gigabyte", "dataword", "dword", "qword", "memoryline", "hit", "mis",
    "retry", "reset", "overrun", "underrun", "collision", "packets", "messages", "characters",
    "error", "correctableerror", "uncorrectableerror", "fatalerror", "grams"};
static_assert(std::size(kUnits) == 93);

struct short_unit {
    unsigned code;
    const char* name;
};
constexpr short_unit kShortUnits[] = {{1, "C"},   {2, "F"},   {3, "K"},   {4, "V"},  {5, "A"},
                                      {6, "W"},   {18, "RPM"}, {19, "Hz"}, {66, "b"}, {67, "kb"},
                                      {68, "Mb"}, {69, "Gb"}, {70, "B"},  {71, "kB"}, {72, "MB"},
                                      {73, "GB"}};

// One status flag of the chassis: octet counts in the response data without the completion code,
// and bit counts from the lowest. id is both the node's id and the key by which
// read_chassis_status finds the row again.
struct chassis_row {
    const char* id;
    const char* name;
    std::size_t octet;
    unsigned bit;
    const char* problem;
    const char* ok;
};
// The octets may go up to 2, as get_chassis_status makes sure of three. A response with data[2] =
// 0x08 has bit 3 set, so coolingfault reads 1 and drivefault, bit 2, reads 0.
constexpr chassis_row kChassis[] = {
    {"coolingfault", "Cooling/Fan Fault", 2, 3, "Problem with Cooling/Fans", "Cooling/Fans are OK"},
    {"drivefault", "Drive Fault", 2, 2, "Problem with drives", "Drives are OK"},
    {"powercontrolfault", "Power Control Fault", 0, 4, "Problem with power control",
     "Power control is OK"},
    {"mainpowerfault", "Main Power Fault", 0, 3, "Problem with main power", "Main power is OK"},
    {"poweroverload", "Power Overload", 0, 1, "Problem with power load", "Power load is OK"},
};

struct drive_rule {
    std::size_t octet;
    unsigned bit;
    const char* text;
    int32_t value;
};
// The order is the priority, for the first set bit decides: d[2] = 0x03 has both bit 1 and bit 0,
// and gives Disk faulty with value 3 rather than Disk OK.
constexpr drive_rule kDriveRules[] = {
    {2, 1, "Disk faulty", 3},
    {2, 2, "Predicted disk fault", 2},
    {2, 7, "Rebuild/remap in progress", 1},
    {3, 0, "Rebuild/remap aborted (was not completed normally)", 3},
    {2, 3, "Disk OK, hot spare", 0},
    {2, 0, "Disk OK", 0},
};

ipmi_request request(uint32_t network_function, uint8_t command, std::vector<uint8_t> data = {}) {
    ipmi_request r;
    r.network_function = network_function;
    r.command = command;
    r.data = std::move(data);
    return r;
}

// Reads the low bits of value as two's complement: the sign bit counts negative. With 10 bits
// 0x3FF gives 511 - 512 = -1; with 4 bits 0xD gives 5 - 8 = -3.
int signed_bits(unsigned value, unsigned bits) {
    const unsigned sign = 1u << (bits - 1);
    return static_cast<int>(value & (sign - 1)) - static_cast<int>(value & sign);
}

bool bit(uint8_t octet, unsigned n) { return (octet >> n) & 1u; }

// A sensor without an id string is named by type and number, as in Temperature 48, so both must be
// parsed before this is called.
std::string sensor_name(const sdr_sensor& r, const std::string& id) {
    if (!id.empty()) return id;
    return format_message("%s %i", sensor_type_name(r.sensor_type).c_str(), r.number);
}

void log_sdr(const sdr_sensor& r) {
    static constexpr const char* kDirections[] = {"Unspecified", "Input", "Output", "Reserved"};
    log(-1, " LUN: %i", r.lun);
    log(-1, " Sensor#: 0x%X", r.number);
    log(-1, " Entity id: %s %s", r.logical_entity ? "group of" : "",
        entity_name(r.entity_id).c_str());
    log(-1, " Entity instance: 0x%X", r.entity_instance);
    log(-1, " Sensor type: %s", sensor_type_name(r.sensor_type).c_str());
    log(-1, " Reading type code: 0x%X", r.reading_type);
    log(-1, " Numeric data format: 0x%X", r.format);
    log(-1, " Rate unit: 0x%X", r.rate_unit);
    log(-1, " Unit interpretation: %s", unit_text(r).c_str());
    log(-1, " Direction: %s", kDirections[r.direction & 3]);
    log(-1, " Description: %s", r.name.c_str());
}

// The fields that full and compact records share (octets 6 to 22).
void parse_common(const uint8_t* p, sdr_sensor& r) {
    r.lun = p[6] & 0x03;
    r.number = p[7];
    r.entity_id = p[8];
    r.entity_instance = p[9] & 0x7F;
    r.logical_entity = bit(p[9], 7);
    r.sensor_type = p[12];
    r.reading_type = p[13];
    // Octet 20 packs four fields: bits 7-6 the format, 5-3 the rate unit, 2-1 the kind of modifier
    // and bit 0 the percentage. 0x80 thus means format 2 with the rest 0.
    r.format = p[20] >> 6;
    r.rate_unit = (p[20] >> 3) & 0x07;
    r.modifier_kind = (p[20] >> 1) & 0x03;
    r.percentage = bit(p[20], 0);
    r.base_unit = p[21];
    r.modifier_unit = p[22];
}

// Asks for size octets of the record from offset on. Reservation and id go out low octet first, so
// id 0x0102 is sent as 02 01. The reservation is read at the time of the call, so a renewed one is
// used at once.
error_text get_sdr(bmc_record& bmc, ipmi_response& response, uint16_t id, uint8_t offset,
                   uint8_t size) {
    return ipmi_command(
        bmc, response,
        request(0x0A, 0x23,
                {static_cast<uint8_t>(g_reservation & 0xFF), static_cast<uint8_t>(g_reservation >> 8),
                 static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), offset, size}));
}

// Success means completion code 0 and at least one data octet, so callers may use data[0] without
// a test of their own.
error_text get_sensor_reading(bmc_record& bmc, const sdr_sensor& r, ipmi_response& response) {
    if (error_text e = ipmi_command(bmc, response, request(0x04, 0x2D, {r.number}))) return e;
    if (response.completion_code != 0)
        return format_message("Error reading sensor %s: %s (%i)", r.name.c_str(),
                              completion_code_text(response.completion_code).c_str(),
                              static_cast<int>(response.completion_code));
    if (response.data.empty()) return std::string("Got empty read from IPMI sensor");
    return std::nullopt;
}

bool reads_discrete(const sdr_sensor& r) {
    return r.reading_type == kGenericDigital || r.format == kNoAnalog;
}

error_text read_sensor(sdr_sensor& r, resnode& reading) {
    return reads_discrete(r) ? read_discrete_sensor(r, reading) : read_analog_sensor(r, reading);
}

std::unique_ptr<devnode> new_node(std::string id, std::string name, std::string unit,
                                  int32_t type, int32_t description) {
    std::unique_ptr<devnode> node = alloc_devnode();
    node->id = std::move(id);
    node->name = std::move(name);
    node->unit = std::move(unit);
    node->type = type;
    node->description = description;
    return node;
}

// The reading type is the third part of the id; ipmi_read parses the first two and ignores it.
// Null means a sensor that is not supported: it is logged, and ipmi_scan leaves it out of the tree
// without reading it.
std::unique_ptr<devnode> make_discrete_node(const sdr_sensor& r) {
    const std::string id = format_message("%02X:%02X:%02X", r.lun, r.number, r.reading_type);
    if (r.reading_type == kGenericDigital)
        return new_node(id, r.name + " (Discrete State)", unit_text(r), kBoolean, 21);
    if (r.sensor_type == kDriveSlot && r.entity_id == kDiskEntity &&
        r.reading_type == kSensorSpecific)
        return new_node(id, r.name + " (Drive Bay State)", unit_text(r), kSafteSlot, 24);
    if (r.sensor_type == kDriveSlot && r.entity_id == kDiskEntity)
        log(-1, " EI_Disk not SR_SensorSpecific but %d: %s", r.reading_type, r.name.c_str());
    else if (r.sensor_type == kDriveSlot)
        log(-1, " Non-disk found in drive bay: %s", r.name.c_str());
    else
        log(-1, " Unsupported IPMI sensor: %s", r.name.c_str());
    return nullptr;
}

// An analog sensor gets the two-part id LUN:number, so sensor 0x30 on LUN 0 is 00:30; a discrete
// one with reading type 3 would be 00:30:03.
std::unique_ptr<devnode> make_sensor_node(const sdr_sensor& r) {
    if (r.format != kNoAnalog)
        return new_node(format_message("%02X:%02X", r.lun, r.number), r.name + " (Analog)",
                        unit_text(r), kRealContinuous, 21);
    return make_discrete_node(r);
}

// The child of parent with that name; flag bit 0 is set on a group this
// call adds when mark is set.
devtree* child_group(devtree& parent, const std::string& name, const std::string& label,
                     bool mark) {
    // Compares the number of children before and after to learn whether the group is new: one that
    // was there already keeps its flags as they are.
    const std::size_t before = parent.children.size();
    devtree* group = find_or_create_child(parent, name, label);
    if (group != nullptr && mark && parent.children.size() != before) group->flags |= 1u;
    return group;
}

// Puts the node under entity, entity instance and sensor type. Entity 7, instance 1 and type 1
// give E07, I01 and S01, labelled SystemBoard, 1 and Temperature sensors. Sensors that agree in
// all three share the last group.
error_text add_sensor_node(devtree& group, const sdr_sensor& r, std::unique_ptr<devnode> node) {
    devtree* entity = child_group(group, format_message("E%02X", r.entity_id),
                                  entity_name(r.entity_id), true);
    devtree* instance = entity == nullptr ? nullptr
                                          : child_group(*entity,
                                                        format_message("I%02X", r.entity_instance),
                                                        format_message("%d", r.entity_instance),
                                                        false);
    devtree* type =
        instance == nullptr
            ? nullptr
            : child_group(*instance, format_message("S%02X", r.sensor_type),
                          format_message("%s sensors", sensor_type_name(r.sensor_type).c_str()),
                          true);
    if (type == nullptr) return std::string("Couldn't allocate devtree_child mem");
    std::vector<std::unique_ptr<devnode>> list;
    list.push_back(std::move(node));
    attach_devnodes(*type, std::move(list));
    return std::nullopt;
}

error_text add_chassis_status_nodes(devtree& group) {
    // ipmi_read knows a chassis node by this group name, so the two texts must stay the same.
    devtree* chassis = find_or_create_child(group, "chassisstatus", "ChassisStatus");
    if (chassis == nullptr) return std::string("Couldn't allocate devtree_child mem");
    chassis->name_template = "%0r";
    std::vector<std::unique_ptr<devnode>> list;
    for (const chassis_row& row : kChassis) {
        std::unique_ptr<devnode> node = new_node(row.id, row.name, "", kBoolean, 21);
        node->comment = row.name;
        list.push_back(std::move(node));
    }
    attach_devnodes(*chassis, std::move(list));
    return std::nullopt;
}

// Leaves at least three data octets on success, which the rows of kChassis rely on. The texts made
// here begin with Get Chassis Status; ipmi_scan uses that to see whether it has to add the prefix.
error_text get_chassis_status(bmc_record& bmc, ipmi_response& response) {
    if (error_text e = ipmi_command(bmc, response, request(0x00, 0x01))) return e;
    if (response.completion_code != 0)
        return format_message("Get Chassis Status return ccode %u", response.completion_code);
    if (response.data.size() < 3) return std::string("Get Chassis Status: got too few data");
    return std::nullopt;
}

error_text read_chassis_status(bmc_record& bmc, const devnode& node, resnode& reading) {
    ipmi_response response;
    if (error_text e = get_chassis_status(bmc, response)) return e;
    for (const chassis_row& row : kChassis) {
        if (node.id != row.id) continue;
        const bool problem = bit(response.data[row.octet], row.bit);
        reading.value = problem ? 1 : 0;
        reading.comment = problem ? row.problem : row.ok;
    }
    return std::nullopt;
}

}  // namespace

// Filled by ipmi_scan and kept for ipmi_read. The records also carry zero_count from one reading
// to the next, so readers work on the entries themselves, not on copies.
std::deque<sdr_sensor>& sdr_sensors() {
    static std::deque<sdr_sensor> list;
    return list;
}

void reset_sdr_reservation() { g_reservation = 0; }

std::string entity_name(unsigned code) {
    if (code < std::size(kEntities)) return kEntities[code];
    return format_message("Unknown entity id: %i", static_cast<int>(code));
}

std::string sensor_type_name(unsigned code) {
    if (code < std::size(kSensorTypes)) return kSensorTypes[code];
    return format_message("Unknown sensor type: %i", static_cast<int>(code));
}

std::string unit_name(unsigned code, bool short_name) {
    if (code >= std::size(kUnits))
        return format_message("Unknown sensor unit: %i", static_cast<int>(code));
    if (!short_name) return kUnits[code];
    for (const short_unit& s : kShortUnits)
        if (s.code == code) return s.name;
    return "";
}

std::string unit_text(const sdr_sensor& r) {
    if (r.reading_type == kGenericDigital) return "";
    if (r.percentage) return "1%";
    switch (r.modifier_kind) {
    case 0:
        return unit_name(r.base_unit, true);
    case 1:
        return unit_name(r.base_unit, true) + "/" + unit_name(r.modifier_unit, true);
    case 2:
        return unit_name(r.base_unit, true) + unit_name(r.modifier_unit, true);
    default:
        log(-1, "Unknown unit for sensor %i", r.number);
        return "";
    }
}

std::string id_string_text(uint8_t type_length, const uint8_t* characters, std::size_t available) {
    // Tested before the encoding, as this length value gives no usable count. 0xDF is caught here
    // although its top bits are 3, the case of plain text.
    if ((type_length & 0x1F) == 0x1F) return "[1Fh length buffer]";
    switch (type_length >> 6) {
    case 0:
        return "[UNICODE]";
    case 1:
        return "[BCD-plus]";
    case 2:
        return "[6-bit packed ASCII]";
    default: {
        // A length past the end of the record takes what the record holds.
        const std::size_t n = std::min<std::size_t>({type_length & 0x1Fu, 16, available});
        // 0xC5 has top bits 3 and length 5, so up to five characters are copied; 0xD4 asks for 20
        // and is cut to 16.
        std::string text(reinterpret_cast<const char*>(characters), n);
        return text.substr(0, text.find('\0'));
    }
    }
}

error_text reserve_sdr(bmc_record& bmc) {
    ipmi_response response;
    if (error_text e = ipmi_command(bmc, response, request(0x0A, 0x22))) return e;
    if (response.data.size() < 2) return std::string("Received too little data from Get DSR");
    g_reservation = static_cast<uint16_t>(response.data[0] | (response.data[1] << 8));
    log(-1, "Successfully reserved SDR repository with code %i", g_reservation);
    // Goes on all the same, but 0 also stands for no reservation, so the next record read reserves
    // again.
    if (g_reservation == 0) log(1, "Odd! Got 0 reservation code on SDR!");
    return std::nullopt;
}

// Reads one record in pieces until its own length octet is satisfied. Two things can change on the
// way: the piece size, which shrinks when the BMC refuses it and stays small for the rest of the
// record, and the reservation, whose loss restarts the record. next_id is set from the first
// piece, so it is known even when the record turns out too long.
error_text read_sdr_record(uint8_t (&buffer)[kSdrBufferSize], std::size_t& length,
                           uint16_t& next_id, bmc_record& bmc, uint16_t record_id) {
    if (g_reservation == 0)
        if (error_text e = reserve_sdr(bmc)) return e;
    std::size_t offset = 0;
    unsigned piece = 16;
    int reservations = 0;
    length = 0;
    for (;;) {
        ipmi_response response;
        if (error_text e = get_sdr(bmc, response, record_id, static_cast<uint8_t>(offset),
                                   static_cast<uint8_t>(piece)))
            return e;
        const uint32_t code = response.completion_code;
        if (code == 0xCA || code == 0xFF) {
            // Halves the piece: 16, 8, 4, 2, 1; a refusal at 1 gives 0 and ends the read. The
            // offset is unchanged, so the octets already read are kept.
            piece = piece == 255 ? 128 : piece / 2;
            if (piece == 0) return std::string("Unable to read anything in a record");
            log(0, "Will re-try read with %i bytes", static_cast<int>(piece));
            continue;
        }
        if (code == 0xC5) {
            // Counts the losses within this record. The ninth gives up, so a reservation that
            // keeps getting lost cannot hold the scan for ever.
            if (++reservations > kMaxReservations)
                return std::string("SDR reservation lost too often");
            log(1, "SDR Repository reservation lost. Re-reserving");
            sleep_or_event(1);
            g_reservation = 0;
            if (error_text e = reserve_sdr(bmc)) return e;
            // Octets read under the old reservation may come from a repository that has changed
            // since, so the record is read from its start, next id included.
            offset = 0;
            continue;
        }
        if (code != 0) return std::string("Unexpected error reading SDR");
        // A reply without record octets would never get the read further.
        if (response.data.size() < 3) return std::string("Received too little data from Get DSR");
        // The reply leads with the id of the next record in two octets, low first; the record's
        // own octets begin at index 2.
        if (offset == 0)
            next_id = static_cast<uint16_t>(response.data[0] | (response.data[1] << 8));
        // Takes the least of what came, what was asked for and what still fits, so a long reply
        // cannot write past the buffer.
        const std::size_t n = std::min<std::size_t>(
            {response.data.size() - 2, piece, kSdrBufferSize - offset});
        std::copy_n(response.data.begin() + 2, n, buffer + offset);
        offset += n;
        // Octet 4 holds the number of octets after the five-octet header, so the length is known
        // once five are in. With 43 there the whole is 48, and 16-octet pieces need three reads.
        if (offset >= 5) {
            const std::size_t whole = 5 + static_cast<std::size_t>(buffer[4]);
            if (whole > kSdrBufferSize) return std::string(kTooLong);
            if (offset >= whole) {
                length = whole;
                log(-1, "Read full SDR repository record");
                return std::nullopt;
            }
        }
        if (offset + piece > kSdrBufferSize) piece = static_cast<unsigned>(kSdrBufferSize - offset);
    }
}

error_text parse_full_sensor_record(const uint8_t* p, std::size_t length,
                                    std::deque<sdr_sensor>& list) {
    // Octet 47 is the type and length of the name and the name starts at 48, so 49 octets are the
    // least that holds one character.
    if (length < 49) return std::string("Full Sensor Record too short");
    sdr_sensor r;
    parse_common(p, r);
    r.linearization = p[23] & 0x7F;
    // M and B have ten bits: eight in one octet and the top two in bits 7-6 of the next, which the
    // shift by 2 brings to bits 9-8. 0x10 and 0xC0 give 0x310, which is 272 - 512 = -240.
    r.m = signed_bits(p[24] | ((p[25] & 0xC0u) << 2), 10);
    r.b = signed_bits(p[26] | ((p[27] & 0xC0u) << 2), 10);
    r.direction = p[28] & 0x03;
    r.result_exponent = signed_bits(p[29] >> 4, 4);
    r.b_exponent = signed_bits(p[29] & 0x0F, 4);
    r.name = sensor_name(r, id_string_text(p[47], p + 48, length - 48));
    log_sdr(r);
    // The record is logged before this line because it is moved from here. Adding at the front
    // puts a later record first in the list, and ipmi_read takes the first match.
    list.push_front(std::move(r));
    return std::nullopt;
}

error_text parse_compact_sensor_record(const uint8_t* p, std::size_t length,
                                       std::deque<sdr_sensor>& list) {
    if (length < 33)
        return format_message("Compact Sensor Record too short (%i bytes)", static_cast<int>(length));
    sdr_sensor r;
    parse_common(p, r);
    // Overrides what parse_common took from octet 20, so that reads_discrete sends a compact
    // record to the discrete reader.
    r.format = kNoAnalog;
    r.direction = p[23] >> 6;
    r.name = sensor_name(r, id_string_text(p[31], p + 32, length - 32));
    log_sdr(r);
    list.push_front(std::move(r));
    return std::nullopt;
}

error_text read_sdr_repository(std::deque<sdr_sensor>& list, bmc_record& bmc) {
    // 0 asks for the first record and 0xFFFF ends the walk.
    uint16_t id = 0;
    // A BMC that names a record twice would keep the walk going for ever.
    std::set<uint16_t> seen;
    while (id != 0xFFFF) {
        if (!seen.insert(id).second)
            return format_message("SDR ID %i.%i comes twice in the repository", id & 0xFF, id >> 8);
        uint8_t buffer[kSdrBufferSize] = {};
        std::size_t length = 0;
        uint16_t next = 0xFFFF;
        if (error_text e = read_sdr_record(buffer, length, next, bmc, id)) {
            // A record that is too long is skipped, as next is already known; other errors end the
            // walk.
            if (*e != kTooLong) return e;
            log(1, "SDR ID %i.%i: %s", id & 0xFF, id >> 8, kTooLong);
            id = next;
            continue;
        }
        log(-1, "SDR ID %i.%i:", id & 0xFF, id >> 8);
        log(-1, " Version 0x%X", buffer[2]);
        // The parsers are applied to version 0x51 alone; a record with another version is logged
        // and passed over.
        if (buffer[2] != 0x51) {
            log(0, "SDR ID %i.%i has unsupported version 0x%X", id & 0xFF, id >> 8, buffer[2]);
            id = next;
            continue;
        }
        const uint8_t type = buffer[3];
        error_text parsed;
        if (type == 1) {
            parsed = parse_full_sensor_record(buffer, length, list);
        } else if (type == 2) {
            parsed = parse_compact_sensor_record(buffer, length, list);
        } else if (type == 3) {
            log(-1, " Event-only record");
        } else if (type == 8) {
            log(-1, " Entity Association record");
        } else if (type == 9) {
            log(-1, " Device-relative Entity Association record");
        } else if (type >= 10 && type <= 15) {
            log(-1, " Unhandled (reserved) SDR record");
        } else if (type == 16) {
            log(-1, " Generic Device Locator record");
        } else if (type == 17 || type == 18) {
            const std::string text =
                length > 15 ? id_string_text(buffer[15], buffer + 16, length - 16) : "";
            log(-1, type == 17 ? " FRU Device Locator record %i %i %s"
                               : " Management Controller Device Locator record %i %i %s",
                buffer[12], buffer[13], text.c_str());
        } else if (type == 19) {
            log(-1, " Management Controller Confirmation record");
        } else if (type == 20) {
            log(-1, " Baseboard Management Controller Channel Info record");
        } else if (type == 192) {
            log(-1, " OEM record");
        } else {
            log(1, " Unknown record type 0x%X", type);
        }
        // A record that cannot be parsed is logged and adds no sensor, and the walk goes on.
        if (parsed) log(1, "Error parsing record: %s", parsed->c_str());
        id = next;
    }
    return std::nullopt;
}

// Computes (M*x + B*10^Bexp) * 10^Rexp and then applies the linearization. With M 2, B 5, Bexp 1,
// Rexp -1 and raw 100 in format 0 this is (200 + 50) * 0.1 = 25. value is written on success
// alone.
error_text convert_reading(const sdr_sensor& r, uint8_t raw, double& value) {
    double x = 0;
    switch (r.format) {
    case 0:
        x = raw;
        break;
    case 1:
        // In one's complement a negative value lies one above the two's complement reading: 0xFE
        // is -2 + 1 = -1, and 0xFF is 0.
        x = (raw & 0x80) == 0 ? raw : static_cast<int8_t>(raw) + 1;
        break;
    case 2:
        x = static_cast<int8_t>(raw);
        break;
    default:
        return format_message("Cannot convert sensor value from format %i", r.format);
    }
    const double y =
        (r.m * x + r.b * std::pow(10.0, r.b_exponent)) * std::pow(10.0, r.result_exponent);
    double linear = 0;
    switch (r.linearization) {
    case 0: linear = y; break;
    case 1: linear = std::log(y); break;
    case 2: linear = std::log10(y); break;
    case 3: linear = std::log2(y); break;
    case 4: linear = std::exp(y); break;
    case 5: linear = std::pow(10.0, y); break;
    case 6: linear = std::exp2(y); break;
    case 7: linear = 1.0 / y; break;
    case 8: linear = y * y; break;
    case 9: linear = y * y * y; break;
    case 10: linear = std::sqrt(y); break;
    case 11: linear = std::cbrt(y); break;
    default:
        return format_message("Unknown linearization function %i", r.linearization);
    }
    log(-1, "RAW value is: %lf", x);
    log(-1, " M=%lf, B=%lf, Bexp=%lf, Rexp=%lf", r.m, r.b, r.b_exponent, r.result_exponent);
    log(-1, " Scaled value is: %lf", y);
    log(-1, " Linearized value is: %lf", linear);
    value = linear;
    return std::nullopt;
}

// Checks a zero by reading again before accepting it. zero_count goes up with a verified zero and
// down with a non-zero value; at 2 a zero is taken at once, without the repeats.
error_text read_analog_sensor(sdr_sensor& r, resnode& reading) {
    if (ipmi_bmcs().empty()) return std::string("Cannot read sensor: No BMCs initialized");
    bmc_record& bmc = ipmi_bmcs().front();
    ipmi_response response;
    if (error_text e = get_sensor_reading(bmc, r, response)) return e;
    uint8_t raw = response.data[0];
    log(-1, "Read RAW value: 0x%02X from sensor %s", raw, r.name.c_str());
    if (raw == 0 && r.zero_count < 2) {
        // A sensor that reads 0 once may be between two updates: a zero
        // counts once it has been read three times in a row.
        for (int again = 1; again <= 2 && raw == 0; ++again) {
            log(-1, "RAW value is 0 but has not been zero long will re-read(%d) to verify", again);
            if (error_text e = get_sensor_reading(bmc, r, response)) return e;
            raw = response.data[0];
        }
        if (raw == 0) {
            log(-1, "RAW value verified 0");
            ++r.zero_count;
        }
    }
    // Steps down by one, not to 0: after one other value a sensor at 2 needs one verified zero to
    // skip the repeats again.
    if (raw != 0 && r.zero_count > 0) --r.zero_count;
    return convert_reading(r, raw, reading.real_value);
}

// Understands two forms: the generic digital state, which is bit 1 of the third octet, and the
// drive slot. 0x02 in that octet means asserted.
error_text read_discrete_sensor(const sdr_sensor& r, resnode& reading) {
    if (ipmi_bmcs().empty()) return std::string("Cannot read sensor: No BMCs initialized");
    ipmi_response response;
    if (error_text e = get_sensor_reading(ipmi_bmcs().front(), r, response)) return e;
    const std::vector<uint8_t>& d = response.data;
    if (r.reading_type == kGenericDigital) {
        if (d.size() < 3)
            return format_message("Got %d bytes in ipmi response, 3 expected.",
                                  static_cast<int>(d.size()));
        const bool asserted = bit(d[2], 1);
        log(-1, "Generic bool value of sensor %s: 0x%x:0x%x:0x%x:0x%x %s", r.name.c_str(), d[0],
            d[1], d[2], d.size() > 3 ? d[3] : 0, asserted ? "Asserted" : "Deasserted");
        reading.value = asserted ? 1 : 0;
        reading.comment = asserted ? "State Asserted" : "State Deasserted";
        return std::nullopt;
    }
    if (r.sensor_type != kDriveSlot) {
        log(1, " Asked to read discrete value from non-supported sensor: %s\n", r.name.c_str());
        return std::string("Reading of sensor unsupported");
    }
    // Octets 2 and 3 are both looked at by kDriveRules, so all four must be there.
    if (d.size() != 4)
        return format_message("Got %d bytes in ipmi response, 4 expected.",
                              static_cast<int>(d.size()));
    // The flags of the second octet are tested before the state octets, which say nothing while
    // scanning is off or the reading is unavailable. 0xC0 passes all three tests.
    if (!bit(d[1], 7)) return std::string("All event messages disabled from this sensor");
    if (!bit(d[1], 6)) return std::string("Sensor scanning disabled");
    if (bit(d[1], 5)) return std::string("Reading/state unavailable");
    log(-1, "Discrete value of sensor %s: 0x%x:0x%x:0x%x:0x%x", r.name.c_str(), d[0], d[1], d[2],
        d[3]);
    for (const drive_rule& rule : kDriveRules) {
        if (!bit(d[rule.octet], rule.bit)) continue;
        reading.comment = rule.text;
        reading.value = rule.value;
        return std::nullopt;
    }
    reading.comment = "No disk in slot";
    reading.value = 5;
    return std::nullopt;
}

error_text ipmi_scan(devtree& root, check_context&) {
    sdr_sensors().clear();
    if (ipmi_bmcs().empty())
        if (error_text e = ipmi_init_bmcs()) return e;
    if (ipmi_bmcs().empty()) return std::string("Nothing to look at");
    bmc_record& bmc = ipmi_bmcs().front();
    devtree* group = find_or_create_child(root, "ipmisens", "IPMI Sensors");
    if (group == nullptr) return std::string("Couldn't allocate devtree_child mem");
    group->name_template = "%0r for %3r %2r";

    ipmi_response device;
    if (error_text e = ipmi_command(bmc, device, request(0x06, 0x01))) return e;
    if (device.completion_code != 0)
        return format_message("Scan of BMC return ccode %u", device.completion_code);
    if (device.data.size() < 5) return std::string("Got too few data");
    log(1, "IPMI BMC has ID %i, provides ipmi version %x.%x", device.data[0],
        device.data[4] & 0x0F, device.data[4] >> 4);

    ipmi_response chassis;
    // A failure here does not cost the sensors: it is logged and the scan goes on, just without
    // the chassis nodes.
    if (error_text e = get_chassis_status(bmc, chassis))
        log(1, "%s", (e->rfind("Get Chassis Status", 0) == 0
                          ? *e
                          : format_message("Get Chassis Status failed: %s", e->c_str()))
                         .c_str());
    else if (error_text added = add_chassis_status_nodes(*group))
        return added;

    if (error_text e = read_sdr_repository(sdr_sensors(), bmc)) return e;
    log(0, "Completed scan of BMC.");

    // Each sensor with a node is read once as a trial; one that fails gets no place in the tree,
    // though its record stays in the list. For an analog sensor a verified zero in this reading
    // already counts in zero_count.
    for (sdr_sensor& r : sdr_sensors()) {
        std::unique_ptr<devnode> node = make_sensor_node(r);
        if (!node) continue;
        resnode scratch = alloc_resnode();
        if (error_text e = read_sensor(r, scratch)) {
            log(0, "Skipping sensor 0x%X (lun %i) \"%s\" with format %i, due to read error: %s",
                r.number, r.lun, r.name.c_str(), r.format, e->c_str());
            continue;
        }
        if (error_text e = add_sensor_node(*group, r, std::move(node))) return e;
    }
    return std::nullopt;
}

// Reads a node made by ipmi_scan. The result goes to reading, or to a scratch value when that is
// null, so that the read is still carried out and its errors reported.
check_outcome ipmi_read(devnode& node, resnode* reading, check_context&) {
    if (ipmi_bmcs().empty()) return check_outcome::failed("Cannot read sensor: No BMCs initialized");
    resnode scratch = alloc_resnode();
    resnode& out = reading != nullptr ? *reading : scratch;
    if (node.group != nullptr && node.group->name == "chassisstatus") {
        if (error_text e = read_chassis_status(ipmi_bmcs().front(), node, out))
            return check_outcome::failed(*e);
        return check_outcome::done();
    }
    unsigned lun = 0, number = 0;
    if (std::sscanf(node.id.c_str(), "%02X:%02X", &lun, &number) != 2)
        return check_outcome::failed("Unable to parse id \"" + node.id + "\"");
    // ipmi_release does not clear this list, so sensors can be read after the device was reopened,
    // without a new scan.
    for (sdr_sensor& r : sdr_sensors()) {
        if (r.lun != lun || r.number != number) continue;
        if (error_text e = read_sensor(r, out)) return check_outcome::failed(*e);
        return check_outcome::done();
    }
    return check_outcome::failed(format_message("No SDR for sensor %s", node.id.c_str()));
}

}  // namespace agent
