#include "client/smart_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/agent_log.h"
#include "client/device_io.h"
#include "client/net_disk_scanners.h"
#include "client/resource_scanners.h"
#include "common/errors.h"

namespace agent {

namespace {

constexpr int32_t kSmartDescription = 10;
constexpr unsigned kCommandTimeoutMs = 5000;
constexpr int kEntries = 30;
constexpr int kEntrySize = 12;

enum : uint8_t {
    kEnableOperations = 0xD8,
    kReadValues = 0xD0,
    kReadThresholds = 0xD1,
    kReturnStatus = 0xDA,
};

// The device node of "PhysicalDrive<n>"; empty when no disk has that
// number.
std::string drive_path(int number) {
    std::string instance;
    const std::string wanted = std::to_string(number);
    scan_block_devices(nullptr, &wanted, &instance);
    const std::size_t blank = instance.find(' ');
    return blank == std::string::npos ? std::string() : "/dev/" + instance.substr(blank + 1);
}

int open_drive(const std::string& path, int& fd) {
    if (path.empty()) return ENOENT;
    return devices().open(path, fd);
}

// A SMART command in ATA PASS-THROUGH (16): PIO data-in of one sector for
// the pages, non-data otherwise; the return status asks for the registers
// back in the sense data.
bool smart_command(int drive, uint8_t feature, uint8_t* page, device_command& command) {
    uint8_t cdb[16] = {};
    cdb[0] = 0x85;
    if (page != nullptr) {
        cdb[1] = 4 << 1;  // PIO data-in
        cdb[2] = 0x0E;    // from the device, in blocks, length in the sector count
    } else {
        cdb[1] = 3 << 1;  // non-data
        cdb[2] = feature == kReturnStatus ? 0x20 : 0x00;
    }
    cdb[4] = feature;
    cdb[6] = 1;      // sector count
    cdb[8] = 1;      // sector number
    cdb[10] = 0x4F;  // cylinder low
    cdb[12] = 0xC2;  // cylinder high
    cdb[13] = 0;     // drive/head
    cdb[14] = 0xB0;  // SMART
    command.cdb = cdb;
    command.cdb_length = sizeof cdb;
    command.direction = page != nullptr ? transfer::from_device : transfer::none;
    command.data = page;
    command.data_length = page != nullptr ? sizeof(smart_page) : 0;
    command.timeout_ms = kCommandTimeoutMs;
    const int e = devices().send(drive, command);
    command.cdb = nullptr;
    return e == 0;
}

// The cylinder low and high registers the drive returned in its sense
// data (the ATA status return descriptor, or the fixed format); false
// when the sense data holds none.
bool returned_cylinder(const device_command& command, uint8_t& low, uint8_t& high) {
    const uint8_t* s = command.sense;
    const std::size_t n = command.sense_length;
    if (n >= 8 && (s[0] & 0x7F) == 0x72) {
        const std::size_t end = std::min<std::size_t>(n, 8 + s[7]);
        for (std::size_t at = 8; at + 1 < end; at += 2 + s[at + 1]) {
            if (s[at] == 0x09 && at + 14 <= end) {
                low = s[at + 9];
                high = s[at + 11];
                return true;
            }
        }
        return false;
    }
    if (n >= 12 && ((s[0] & 0x7F) == 0x70 || (s[0] & 0x7F) == 0x71)) {
        low = s[10];
        high = s[11];
        return true;
    }
    return false;
}

const char* smart_comment(int value) {
    switch (value) {
        case 0:
            return "Drive is OK";
        case 1:
            return "Drive has exceeded lifetime";
        default:
            return "Drive is about to fail";
    }
}

int page_word(const smart_page& page, std::size_t at) { return page[at] | (page[at + 1] << 8); }

}  // namespace

error_text smart_enable(int drive) {
    device_command command;
    if (!smart_command(drive, kEnableOperations, nullptr, command) || !command.succeeded())
        return "SMART not enabled";
    return std::nullopt;
}

error_text smart_read_values(int drive, smart_page& page) {
    page.fill(0);
    device_command command;
    if (!smart_command(drive, kReadValues, page.data(), command) || !command.succeeded())
        return "SMART_READ_ATTRIBUTE_VALUES call failed";
    return std::nullopt;
}

error_text smart_read_thresholds(int drive, smart_page& page) {
    page.fill(0);
    device_command command;
    if (!smart_command(drive, kReadThresholds, page.data(), command) || !command.succeeded())
        return "SMART_READ_THRESHOLDS call failed";
    return std::nullopt;
}

void smart_return_status(int drive, int& status) {
    device_command command;
    uint8_t low = 0;
    uint8_t high = 0;
    status = 2;
    if (!smart_command(drive, kReturnStatus, nullptr, command) || command.host_status != 0) return;
    if (!returned_cylinder(command, low, high)) return;
    if (low == 0x4F && high == 0xC2) status = 0;
}

int smart_evaluate(const smart_page& values, const smart_page& thresholds) {
    log(0, "Smart attributes revision: %i", page_word(values, 0));
    log(0, "Smart thresholds revision: %i", page_word(thresholds, 0));
    int result = 0;
    for (int i = 0; i < kEntries; ++i) {
        const std::size_t at = 2 + static_cast<std::size_t>(i) * kEntrySize;
        const int id = values[at];
        const int flags = page_word(values, at + 1);
        const int current = values[at + 3];
        const int threshold_id = thresholds[at];
        const int threshold = thresholds[at + 1];
        log(0, "Checking value %i: id: %i, value: %i, id: %i, threshold: %i", i, id, current,
            threshold_id, threshold);
        if (id != 0 && threshold != 0 && current <= threshold) {
            log(0, "Something is wrong");
            const int severity = (flags & 1) != 0 ? 2 : 1;
            if (severity > result) result = severity;
        }
    }
    return result;
}

error_text scan_smart_ide(devtree& root, check_context& context) {
    log(-1, "In scan_smart_ide");
    if (context.conf != nullptr && context.conf->disable_smart) {
        log(0, "SMART disabled - will not scan");
        return std::nullopt;
    }
    devnode_list list;
    for (int number = 0;; ++number) {
        const std::string path = drive_path(number);
        int fd = -1;
        const int e = open_drive(path, fd);
        log(0, "Will look at device \"%s\"",
            path.empty() ? format_message("PhysicalDrive%i", number) : path.c_str());
        if (e != 0) break;
        const error_text enabled = smart_enable(fd);
        devices().close(fd);
        if (enabled) continue;
        log(0, "%s is smart-capable", path.c_str());
        const std::string id = format_message("PhysicalDrive%i", number);
        push_head(list, make_node(id, id, "IDE S.M.A.R.T.", kSmartStatus, "", kSmartDescription));
    }
    if (list.empty()) {
        // Virtual disks without ATA pass-through end here: say so once.
        log(1, "No SMART-capable drive found");
        return std::nullopt;
    }
    devtree* group = find_or_create_child(root, "smart", "SMART status");
    if (group == nullptr) return "Couldn't allocate devtree_child mem";
    group->flags |= 1u;
    attach_devnodes(*group, std::move(list));
    return std::nullopt;
}

check_outcome check_smart(devnode& node, resnode* result, check_context& context) {
    if (context.conf != nullptr && context.conf->disable_smart) {
        log(0, "SMART disabled - will not check \"%s\"", node.id.c_str());
        result->value = 0;
        result->comment = "SMART disabled on agent";
        return check_outcome::done();
    }
    int number = 0;
    char rest = 0;
    const bool named = std::sscanf(node.id.c_str(), "PhysicalDrive%d%c", &number, &rest) == 1;
    const std::string path = named ? drive_path(number) : std::string();
    int fd = -1;
    if (int e = open_drive(path, fd))
        return check_outcome::failed(format_message("Cannot open device %s: %s",
                                                    path.empty() ? node.id.c_str() : path.c_str(),
                                                    system_message(e)));
    smart_page values{};
    smart_page thresholds{};
    if (smart_read_values(fd, values)) {
        log(0, "Couldn't read attribute values");
    } else if (smart_read_thresholds(fd, thresholds)) {
        log(0, "Couldn't read attribute thresholds");
    } else {
        devices().close(fd);
        result->value = smart_evaluate(values, thresholds);
        result->comment = smart_comment(result->value);
        return check_outcome::done();
    }
    int status = 2;
    smart_return_status(fd, status);
    devices().close(fd);
    result->value = status;
    result->comment = smart_comment(status);
    return check_outcome::done();
}

}  // namespace agent
