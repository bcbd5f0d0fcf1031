/*
 * Finds SAF-TE enclosures among the SCSI generic devices and reports the state of their slots,
 * fans, power supplies and temperature sensors. The scan walks the SCSI hosts in numeric order
 * through a scsi_scan cursor, passes over devices that a disk, tape or changer driver holds, and
 * asks the others whether they are enclosures. The device's address, written as a name, becomes a
 * group in the tree; a check opens the device again from that name, repeats the inquiry and the
 * configuration read, and then reads the status. A list of enclosures that have reported slot
 * activation outlives the single check and affects later slot results.
 */
#include "client/safte_scanner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "client/agent_log.h"
#include "client/device_io.h"
#include "client/host_sources.h"
#include "client/resource_scanners.h"
#include "client/wait_sets.h"
#include "common/errors.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

// Together with kDataOffset this sets the most that one reply can carry, 608 - 92 = 516 octets;
// gen_scsi_cmd enforces it.
constexpr std::size_t kBufferSize = 608;
constexpr std::size_t kDataOffset = 92;
constexpr unsigned kCommandTimeoutMs = 2000;
// is_safte looks at octets 44 to 49, which lie beyond the 36 octets of a minimal INQUIRY reply, so
// the request has to be longer than that.
constexpr std::size_t kInquiryLength = 96;
constexpr std::size_t kConfigLength = 64;

struct kind_row {
    const char* kind;
    const char* label;
    const char* name;
    int32_t type;
    const char* unit;  // none: no unit
    int32_t description;
};

// scan_safte picks these rows by position, and check_kind compares the first column, which is also
// the group's name in the tree. A changed order or word has to be carried over to both.
constexpr kind_row kKinds[] = {
    {"slot", "Disk slots", "Disk slot %d", kSafteSlot, nullptr, 24},
    {"fan", "Fans", "Fan %d", kSafteFan, nullptr, 25},
    {"psu", "Power supplies", "Power supply %d", kSaftePowerSupply, nullptr, 26},
    {"temp", "Temperature", "Temperature sensor %d", kRealContinuous, "C", 11},
};

// Indexed by the status octet, which also becomes the value.
constexpr const char* kFanComments[] = {"Fan operational", "Fan malfunctioning", "Fan not present"};

struct psu_row {
    uint8_t status;
    const char* comment;
};
// The position in the table, not the octet, becomes the value: 0x10 is reported as 2 and 0x21 as
// 5. A row put in between would renumber those after it.
constexpr psu_row kPsuStates[] = {
    {0x00, "Operational and on"},
    {0x01, "Operational, but off"},
    {0x10, "Malfunctioning, but should be on"},
    {0x11, "Malfunctioning, should be off"},
    {0x20, "Not present"},
    {0x21, "Present"},
};

// The names of the enclosures that have reported slot activation.
std::vector<std::string>& activation_memory() {
    // Lasts as long as the process, so after a restart an enclosure has to report an active slot
    // again before its flags are believed.
    static std::vector<std::string> names;
    return names;
}

struct generic_node {
    std::string sg;  // "sg3"
    int host = 0, channel = 0, target = 0, lun = 0;
    bool claimed = false;
};

// An error counts as not existing; this overload reports through ec instead of throwing.
bool exists_below(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The SCSI generic nodes with their address; 0 or the errno of the
// listing.
int generic_nodes(std::vector<generic_node>& out) {
    std::error_code ec;
    const fs::path base = source_path("/sys/class/scsi_generic");
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path device = it->path() / "device";
        std::error_code inner;
        // The directory holds an entry named after the address, such as 2:0:5:0 for host, channel,
        // target and lun. The separate error code means that trouble in one node's directory drops
        // that node only and doesn't end the outer walk.
        for (fs::directory_iterator a(device / "scsi_device", inner), e; !inner && a != e;
             a.increment(inner)) {
            generic_node node;
            char rest = 0;
            // The trailing %c catches extra text: a bare address fills four fields, and anything
            // after it makes a fifth.
            if (std::sscanf(a->path().filename().c_str(), "%d:%d:%d:%d%c", &node.host,
                            &node.channel, &node.target, &node.lun, &rest) != 4)
                continue;
            node.sg = it->path().filename().string();
            node.claimed = exists_below(device / "block") || exists_below(device / "scsi_tape") ||
                           exists_below(device / "scsi_changer");
            out.push_back(node);
            break;
        }
    }
    return ec ? ec.value() : 0;
}

int host_numbers(std::vector<int>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(source_path("/sys/class/scsi_host"), ec), end; !ec && it != end;
         it.increment(ec)) {
        int number = 0;
        char rest = 0;
        if (std::sscanf(it->path().filename().c_str(), "host%d%c", &number, &rest) == 1)
            out.push_back(number);
    }
    // Sorting the numbers puts host2 before host10, which sorting the names would not.
    std::sort(out.begin(), out.end());
    return ec ? ec.value() : 0;
}

std::string printable(const uint8_t* bytes, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += std::isprint(bytes[i]) != 0 ? static_cast<char>(bytes[i]) : '.';
    return text;
}

void log_inquiry(const uint8_t (&inquiry)[kInquiryLength]) {
    log(-1, "SCSI inquiry returned:");
    for (std::size_t at = 0; at < kInquiryLength; at += 8) {
        const uint8_t* b = inquiry + at;
        log(-1, "%02X %02X %02X %02X %02X %02X %02X %02X %s", b[0], b[1], b[2], b[3], b[4], b[5],
            b[6], b[7], printable(b, 8).c_str());
    }
}

error_text inquiry(const scsi_device& device, uint8_t (&data)[kInquiryLength]) {
    // 0x12 is INQUIRY. The reply length sits in the single octet 4, so kInquiryLength can't go
    // above 255 here.
    const uint8_t cdb[] = {0x12, 0, 0, 0, static_cast<uint8_t>(kInquiryLength), 0};
    std::memset(data, 0, sizeof data);
    return gen_scsi_cmd(device, cdb, sizeof cdb, 0, data, sizeof data);
}

bool is_safte(const uint8_t (&data)[kInquiryLength]) {
    // The low five bits are the peripheral device type, where 3 is a processor device; the upper
    // three bits say something else and are masked off.
    return (data[0] & 0x1F) == 3 && std::memcmp(data + 44, "SAF-TE", 6) == 0;
}

error_text read_buffer(const scsi_device& device, uint8_t buffer_id, uint8_t* out,
                       std::size_t length) {
    // 0x3C is READ BUFFER, and the buffer id selects which page the enclosure returns. The length
    // is big-endian in octets 7 and 8: 64 is sent as 00 40 and 300 as 01 2C.
    const uint8_t cdb[] = {0x3C,
                           0x01,
                           buffer_id,
                           0,
                           0,
                           0,
                           0,
                           static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xFF),
                           0};
    std::memset(out, 0, length);
    return gen_scsi_cmd(device, cdb, sizeof cdb, 0, out, length);
}

struct enclosure {
    int fans = 0, psus = 0, slots = 0, temps = 0;
    bool celsius = false;
};

// Octets 0, 1, 2 and 4 are the counts of fans, supplies, slots and sensors; octet 3 is skipped.
// The values are matched to the members of enclosure by position, so reordering those members
// would mix up the counts.
enclosure parse_config(const uint8_t (&config)[kConfigLength]) {
    return enclosure{config[0], config[1], config[2], config[4], (config[6] & 0x80) != 0};
}

// The slot's value and comment.
std::pair<int32_t, const char*> evaluate_slot(const uint8_t* b, bool assumed_active) {
    // The first test that hits decides, so the order is part of the result. With octets 06 00 00
    // 05 the disk is present and activated, and both the fault and the rebuild flag are set: the
    // result is 3, not 1. A present, active disk with no flag set gives 7.
    if ((b[3] & 0x01) == 0) return {5, "No disk in slot"};
    // Without assumed_active, the disks of an enclosure that doesn't support this flag would all
    // stop here with 4.
    if (!assumed_active && (b[3] & 0x04) == 0) return {4, "Disk not activated"};
    if ((b[0] & 0x02) != 0) return {3, "Disk faulty"};
    if ((b[0] & 0x40) != 0) return {2, "Predicted disk fault"};
    if ((b[0] & 0x04) != 0) return {1, "Rebuilding"};
    if ((b[1] & 0x02) != 0) return {3, "Rebuild stopped"};
    if ((b[0] & 0x80) != 0) return {6, "Not configured in any RAID"};
    if ((b[0] & 0x01) != 0) return {0, (b[1] & 0x01) != 0 ? "Disk OK, hot spare" : "Disk OK"};
    return {7, "Unknown safte status"};
}

// Decides whether a missing activation flag is to be ignored. The configuration goes first, and
// active wins if both settings are on. Otherwise the flag is believed once the enclosure has set
// it for some slot, now or at an earlier check. With 01 05 01 as the slots' fourth octets the
// second slot reports, so the result is false and the other two show as not activated; with 01 01
// 01 and nothing remembered it is true and all three pass that test.
bool assume_active(const std::string& name, const agent_conf* conf, const uint8_t* slots,
                   int count) {
    if (conf != nullptr && conf->safte_assume_active) return true;
    if (conf != nullptr && conf->safte_assume_inactive) return false;
    bool reports = false;
    // All slots are looked at, not just the one being checked, because a single set flag shows
    // that the enclosure uses it.
    for (int i = 0; i < count; ++i)
        if ((slots[i * 4 + 3] & 0x04) != 0) reports = true;
    std::vector<std::string>& memory = activation_memory();
    const bool remembered = std::find(memory.begin(), memory.end(), name) != memory.end();
    // Without this memory, an enclosure whose last active disk was deactivated would look like one
    // that doesn't report, and its disks would be taken for active again.
    if (reports && !remembered) memory.push_back(name);
    return !(reports || remembered);
}

// The kind group's devnodes, each heading the list.
void add_kind(devtree& device_group, const kind_row& kind, int count) {
    // An enclosure without parts of this kind gets no empty group.
    if (count <= 0) return;
    devtree* group = find_or_create_child(device_group, kind.kind, kind.label);
    if (group == nullptr) return;
    group->flags |= 1u;
    group->name_template = "SAFTE %1l - %0r";
    devnode_list list;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<devnode> node = alloc_devnode();
        // The id is the part's index in the status reply, and check_safte parses it back. Pushing
        // at the head leaves the highest index first.
        node->id = std::to_string(i);
        node->name = format_message(kind.name, i);
        node->type = kind.type;
        if (kind.unit != nullptr) node->unit = kind.unit;
        node->description = kind.description;
        push_head(list, std::move(node));
    }
    attach_devnodes(*group, std::move(list));
}

// Ties the device to a scope, so that each early return or continue closes its descriptor.
struct device_closer {
    void operator()(scsi_device* d) const { close_scsi_dev(d); }
};
using device_ptr = std::unique_ptr<scsi_device, device_closer>;

// e must hold a text, since it is dereferenced without a test.
check_outcome failed(const error_text& e) { return check_outcome::failed(*e); }

check_outcome check_kind(const scsi_device& device, const std::string& name,
                         const std::string& kind, unsigned index, const enclosure& e,
                         const agent_conf* conf, resnode* result) {
    if (kind == "slot") {
        uint8_t status[kBufferSize] = {};
        // Four octets per slot, in slot order: slot 3 starts at octet 12.
        const std::size_t length = static_cast<std::size_t>(e.slots) * 4;
        if (error_text err = read_buffer(device, 0x04, status, length)) return failed(err);
        log(-1, "SCSI slot scan returned:");
        for (int i = 0; i < e.slots; ++i) {
            const uint8_t* b = status + i * 4;
            log(-1, "%u: %02X %02X %02X %02X %s", static_cast<unsigned>(i), b[0], b[1], b[2], b[3],
                printable(b, 4).c_str());
        }
        // The count comes from the configuration read during this check, so a devnode from an
        // earlier scan can lie past it. The test has to come before the index is used on the
        // reply.
        if (index >= static_cast<unsigned>(e.slots))
            return check_outcome::failed("Slot number out of range");
        const bool active = assume_active(name, conf, status, e.slots);
        const auto [value, comment] = evaluate_slot(status + index * 4, active);
        result->value = value;
        result->comment = comment;
        return check_outcome::done();
    }
    uint8_t status[kBufferSize] = {};
    // One octet for each fan, supply, slot and sensor, in that order, and four more, two of which
    // lie between the slots and the sensors.
    const std::size_t length = static_cast<std::size_t>(e.fans + e.psus + e.slots + e.temps + 4);
    if (error_text err = read_buffer(device, 0x01, status, length)) return failed(err);
    if (kind == "fan") {
        if (index >= static_cast<unsigned>(e.fans))
            return check_outcome::failed("Fan number out of range");
        const uint8_t byte = status[index];
        if (byte > 2)
            return check_outcome::failed(format_message("Unknown safte fan status: %d", byte));
        result->value = byte;
        result->comment = kFanComments[byte];
        return check_outcome::done();
    }
    if (kind == "psu") {
        if (index >= static_cast<unsigned>(e.psus))
            return check_outcome::failed("Power supply number out of range");
        // The supplies follow the fans: with 2 fans, supply 1 is octet 3. An octet that isn't in
        // the table is an error, not a state.
        const uint8_t byte = status[e.fans + index];
        for (std::size_t i = 0; i < std::size(kPsuStates); ++i) {
            if (kPsuStates[i].status != byte) continue;
            result->value = static_cast<int32_t>(i);
            result->comment = kPsuStates[i].comment;
            return check_outcome::done();
        }
        return check_outcome::failed(format_message("Unknown safte PSU status: %d", byte));
    }
    if (kind == "temp") {
        if (index >= static_cast<unsigned>(e.temps))
            return check_outcome::failed("Temperature sensor number out of range");
        // With 2 fans, 2 supplies and 8 slots, sensor 0 is octet 2 + 2 + 8 + 2 = 14.
        const double t = status[e.fans + e.psus + e.slots + 2 + index];
        // The octet is 10 above the temperature, so readings down to -10 fit. An enclosure in
        // Celsius that sends 35 gives 25; one in Fahrenheit that sends 87 gives (87 - 10 - 32) /
        // 1.8 = 25.
        result->real_value = e.celsius ? t - 10 : (t - 10 - 32) / 1.8;
        return check_outcome::done();
    }
    return check_outcome::failed(format_message("Unknown SAFTE type: \"%s\"", kind.c_str()));
}

// The bus of the current entry (the last one's past the end), and the
// number of buses of the port (one more than its highest channel).
int bus_of(const scsi_scan& scan) {
    if (scan.entries.empty()) return 0;
    return scan.entries[std::min(scan.current, scan.entries.size() - 1)].bus;
}

int buses_of(const scsi_scan& scan) {
    // The last entry has the highest channel because open_scsi_port sorts by bus first.
    return scan.entries.empty() ? 0 : scan.entries.back().bus + 1;
}

}  // namespace

// Moves the scan to its first or next host and loads that host's devices in address order. The
// first call is told by the unset port and the empty host list. Running out of hosts is no error:
// it sets end, so a caller has to test end as well as the result.
error_text open_scsi_port(scsi_scan& scan) {
    if (scan.port < 0 && scan.ports.empty()) {
        // A missing directory means a machine without SCSI hosts and leads to an ordinary end of
        // the scan.
        if (int e = host_numbers(scan.ports); e != 0 && e != ENOENT)
            return format_message("Error opening %s: %s", "/sys/class/scsi_host",
                                  system_message(e));
        scan.port_index = 0;
    } else {
        ++scan.port_index;
    }
    if (scan.port_index >= scan.ports.size()) {
        scan.end = true;
        return std::nullopt;
    }
    scan.port = scan.ports[scan.port_index];
    const std::string adapter = format_message("scsi%d:", scan.port);
    log(-1, "Opening device %s", adapter.c_str());
    std::vector<generic_node> nodes;
    if (int e = generic_nodes(nodes); e != 0 && e != ENOENT)
        return format_message("Error querying %s: %s", adapter.c_str(), system_message(e));
    scan.entries.clear();
    for (const generic_node& n : nodes)
        if (n.host == scan.port) scan.entries.push_back({n.channel, n.target, n.lun, n.claimed});
    std::sort(scan.entries.begin(), scan.entries.end(), [](const auto& a, const auto& b) {
        return std::tie(a.bus, a.target, a.lun) < std::tie(b.bus, b.target, b.lun);
    });
    scan.current = 0;
    return std::nullopt;
}

std::optional<std::string> find_first_scsi_dev(scsi_scan*& scan) {
    // The scan is handed over even when no device is found or the first host fails, so the caller
    // owes a close_scsi_scan in each case.
    scan = new scsi_scan;
    if (error_text e = open_scsi_port(*scan)) {
        log(1, "Error scanning SCSI devices: %s", e->c_str());
        return std::nullopt;
    }
    if (scan->end) return std::nullopt;
    return find_next_scsi_dev_impl(*scan);
}

// Returns the device at the current position, or the next unclaimed one, and leaves the position
// on it. Calling it twice gives the same device again, which is why find_next_scsi_dev steps
// forward first.
std::optional<std::string> find_next_scsi_dev_impl(scsi_scan& scan) {
    if (scan.end) return std::nullopt;
    log(-1, "find_next_scsi_dev_impl: bus %d, offset %d", bus_of(scan),
        static_cast<int>(scan.current));
    for (;;) {
        // A loop and not a single test, because a host can have no devices; its list is then empty
        // and the next host is tried.
        while (scan.current >= scan.entries.size()) {
            log(-1, "No more targets on bus %d of %d", bus_of(scan), buses_of(scan));
            log(-1, "No more busses");
            if (error_text e = open_scsi_port(scan)) {
                log(1, "Error scanning SCSI devices: %s", e->c_str());
                // Makes the failure final, so that later calls give nothing instead of moving on
                // to another host.
                scan.end = true;
                return std::nullopt;
            }
            if (scan.end) return std::nullopt;
        }
        const scsi_scan::entry& entry = scan.entries[scan.current];
        log(-1, "Got target at bus %d, offset %d", entry.bus, static_cast<int>(scan.current));
        if (!entry.claimed) {
            log(-1, "Not claimed by a class driver");
            // Host 2, channel 0, target 10 and lun 0 give "scsi2:00:0A:00". open_scsi_dev parses
            // this form, with the host in decimal and the rest in hexadecimal, so the two formats
            // have to change together.
            scan.name = format_message("scsi%d:%02X:%02X:%02X", scan.port, entry.bus & 0xFF,
                                       entry.target & 0xFF, entry.lun & 0xFF);
            return scan.name;
        }
        log(-1, "Device is already claimed by a class driver");
        ++scan.current;
    }
}

std::optional<std::string> find_next_scsi_dev(scsi_scan& scan) {
    ++scan.current;
    return find_next_scsi_dev_impl(scan);
}

void close_scsi_scan(scsi_scan* scan) { delete scan; }

error_text open_scsi_dev(scsi_device*& device, const std::string& name) {
    device = nullptr;
    device_ptr d(new scsi_device);
    char rest = 0;
    unsigned bus = 0, target = 0, lun = 0;
    // Two characters can also be a sign and a digit: "-1" is read as a huge unsigned number, which
    // the range tests turn away.
    if (std::sscanf(name.c_str(), "scsi%d:%02X:%02X:%02X%c", &d->port, &bus, &target, &lun,
                    &rest) != 4 ||
        bus > 0xFF || target > 0xFF || lun > 0xFF)
        return format_message("Error parsing SCSI device name: %s", name.c_str());
    d->bus = static_cast<int>(bus);
    d->target = static_cast<int>(target);
    d->lun = static_cast<int>(lun);
    // The address is looked up again at each open, because the sg number of a device can change as
    // devices come and go.
    std::vector<generic_node> nodes;
    int e = generic_nodes(nodes);
    std::string path;
    for (const generic_node& n : nodes)
        if (n.host == d->port && n.channel == d->bus && n.target == d->target && n.lun == d->lun)
            path = "/dev/" + n.sg;
    if (e == 0 && path.empty()) e = ENOENT;
    if (e == 0) e = devices().open(path, d->fd);
    if (e != 0) {
        // Has to be set before d goes out of scope, since close_scsi_dev closes any descriptor
        // that isn't negative.
        d->fd = -1;
        return format_message("Error opening %s: %s", name.c_str(), system_message(e));
    }
    // The caller now owns the device and has to give it to close_scsi_dev. On each failure path
    // device has stayed null.
    device = d.release();
    return std::nullopt;
}

void close_scsi_dev(scsi_device* device) {
    if (device == nullptr) return;
    if (device->fd >= 0) devices().close(device->fd);
    delete device;
}

error_text gen_scsi_cmd(const scsi_device& device, const uint8_t* cdb, std::size_t cdb_length,
                        std::size_t input_length, uint8_t* output, std::size_t output_length) {
    if (input_length != 0) return "gen_scsi_cmd() does not support non-zero in_len";
    // 516 octets of data still pass, as 92 + 516 = 608; that is the slot status of 129 slots.
    if (cdb_length > 16 || kDataOffset + output_length > kBufferSize)
        return "gen_scsi_cmd(): Buffer too short";
    uint8_t request[16] = {};
    std::memcpy(request, cdb, cdb_length);
    // The lun goes into the top three bits of octet 1, where older SCSI devices expect it: for lun
    // 3 the 01 of READ BUFFER becomes 61. Only luns 0 to 7 can be expressed this way.
    if (cdb_length >= 2)
        request[1] = static_cast<uint8_t>((request[1] & 0x1F) | ((device.lun & 0x07) << 5));
    uint8_t data[kBufferSize - kDataOffset] = {};
    int error = 0;
    // Two attempts, with a wait after each failure, the second included. The message carries the
    // error of the last attempt, and output is written on success only.
    for (int attempt = 0; attempt < 2; ++attempt) {
        device_command command;
        command.cdb = request;
        command.cdb_length = cdb_length;
        command.direction = transfer::from_device;
        command.data = data;
        command.data_length = output_length;
        command.timeout_ms = kCommandTimeoutMs;
        error = devices().send(device.fd, command);
        if (error == 0 && command.succeeded()) {
            std::memcpy(output, data, output_length);
            return std::nullopt;
        }
        // The call itself worked but the command did not succeed, so there is no errno to report
        // and EIO stands in.
        if (error == 0) error = EIO;
        sleep_or_event(1);
    }
    return format_message("gen_scsi_cmd(): %s", system_message(error));
}

error_text safte_read_config(const scsi_device& device, uint8_t (&config)[64]) {
    return read_buffer(device, 0x00, config, kConfigLength);
}

error_text scan_safte(devtree& root, check_context&) {
    scsi_scan* scan = nullptr;
    devtree* top = nullptr;
    // A device that fails is logged and passed over, so it doesn't hide the enclosures after it.
    for (std::optional<std::string> name = find_first_scsi_dev(scan); name;
         name = find_next_scsi_dev(*scan)) {
        log(0, "Probing SCSI device %s for SAFTE capability", name->c_str());
        scsi_device* raw = nullptr;
        if (error_text e = open_scsi_dev(raw, *name)) {
            log(0, "Error probing %s for SAFTE: %s", name->c_str(), e->c_str());
            continue;
        }
        // From here on the device is closed at the end of each pass, also when continue cuts it
        // short.
        device_ptr device(raw);
        uint8_t data[kInquiryLength];
        if (error_text e = inquiry(*device, data)) {
            log(2, "Error probing %s for SAFTE: %s", name->c_str(), e->c_str());
            continue;
        }
        log_inquiry(data);
        if (!is_safte(data)) continue;
        uint8_t config[kConfigLength];
        if (error_text e = safte_read_config(*device, config)) {
            log(2, "Error probing %s for SAFTE: %s", name->c_str(), e->c_str());
            continue;
        }
        const enclosure enc = parse_config(config);
        log(0, "SAFTE device %s: %d slots, %d fans, %d PSUs, %d temp sensors", name->c_str(),
            enc.slots, enc.fans, enc.psus, enc.temps);
        // The top group is made at the first enclosure, so a host without one gets no empty
        // branch.
        if (top == nullptr) {
            top = find_or_create_child(root, "safte", "SCSI enclosures");
            if (top == nullptr) break;
            top->flags |= 1u;
        }
        devtree* group = find_or_create_child(*top, *name, *name);
        if (group == nullptr) continue;
        add_kind(*group, kKinds[0], enc.slots);
        add_kind(*group, kKinds[1], enc.fans);
        add_kind(*group, kKinds[2], enc.psus);
        add_kind(*group, kKinds[3], enc.temps);
    }
    if (top == nullptr) log(1, "No SAF-TE enclosure found");
    close_scsi_scan(scan);
    return std::nullopt;
}

check_outcome check_safte(devnode& node, resnode* result, check_context& context) {
    // The group has to be the third level of safte, device name and kind, because the name and the
    // kind are taken from fixed places in the chain.
    const devtree* chain[4] = {};
    if (node.group == nullptr || group_chain(*node.group, chain, 4) != 3)
        return check_outcome::failed("Unimplemented");
    const std::string& name = chain[1]->name;
    const std::string& kind = chain[2]->name;
    unsigned index = 0;
    char rest = 0;
    if (std::sscanf(node.id.c_str(), "%u%c", &index, &rest) != 1)
        return check_outcome::failed(
            format_message("sscanf failed for string \"%s\"", node.id.c_str()));
    scsi_device* raw = nullptr;
    if (error_text e = open_scsi_dev(raw, name)) return failed(e);
    device_ptr device(raw);
    // Another device may have taken this address since the scan, so identity and configuration are
    // read again before the status is interpreted.
    uint8_t data[kInquiryLength];
    if (error_text e = inquiry(*device, data))
        return check_outcome::failed(
            format_message("Device %s SCSI error: %s", name.c_str(), e->c_str()));
    if (!is_safte(data))
        return check_outcome::failed(
            format_message("Device %s no longer supports SAFTE", name.c_str()));
    uint8_t config[kConfigLength];
    if (error_text e = safte_read_config(*device, config)) return failed(e);
    return check_kind(*device, name, kind, index, parse_config(config), context.conf, result);
}

}  // namespace agent
