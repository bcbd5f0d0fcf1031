#include "client/raid_scanner.h"

#include <fcntl.h>
#include <linux/cciss_ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/agent_log.h"
#include "client/host_sources.h"
#include "common/errors.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kIdentifyController = 0x11;
constexpr uint8_t kIdentifyVolume = 0x10;
constexpr uint8_t kSenseVolumeStatus = 0x12;
constexpr std::size_t kProbeLength = 528;
constexpr std::size_t kDataLength = 526;
constexpr unsigned kVolumes = 32;
constexpr int32_t kVolumeStatusType = 13;
constexpr int32_t kVolumeStatusDescription = 27;

int open_node(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    return fd < 0 ? errno : 0;
}

int kernel_passthru(int fd, const uint8_t (&cdb)[10], uint8_t* data, std::size_t length,
                    uint32_t& status) {
    IOCTL_Command_struct command{};
    command.Request.CDBLen = sizeof cdb;
    command.Request.Type.Type = TYPE_CMD;
    command.Request.Type.Attribute = ATTR_SIMPLE;
    command.Request.Type.Direction = XFER_READ;
    std::memcpy(command.Request.CDB, cdb, sizeof cdb);
    command.buf_size = static_cast<WORD>(length);
    command.buf = data;
    if (::ioctl(fd, CCISS_PASSTHRU, &command) < 0) return errno;
    status = command.error_info.CommandStatus;
    return 0;
}

void close_node(int fd) { ::close(fd); }

raid_io kernel_io() { return {open_node, kernel_passthru, close_node}; }

// One BMIC command: the volume in CDB octet 1, the command in octet 6 and
// the length of the data in octets 7 and 8.
int bmic(const raid_controller& c, uint8_t command, unsigned volume, uint8_t* data,
         std::size_t length, uint32_t& status) {
    uint8_t cdb[10] = {0x26, static_cast<uint8_t>(volume), 0, 0, 0, 0, command,
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 0};
    std::fill(data, data + length, 0);
    status = 0;
    return raid_devices().passthru(c.fd, cdb, data, length, status);
}

// The first line of a file found below the sources' root.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The sg node of the host's controller: its device of type 12 (storage
// array controller), else its first device.
std::string controller_node(int host) {
    std::string first, controller;
    int first_target = -1;
    std::error_code ec;
    std::vector<fs::path> nodes;
    for (fs::directory_iterator it(source_path("/sys/class/scsi_generic"), ec), end;
         !ec && it != end; it.increment(ec))
        nodes.push_back(it->path());
    std::sort(nodes.begin(), nodes.end());
    for (const fs::path& sg : nodes) {
        std::error_code inner;
        for (fs::directory_iterator a(sg / "device" / "scsi_device", inner), e; !inner && a != e;
             a.increment(inner)) {
            int h = 0, c = 0, t = 0, l = 0;
            char rest = 0;
            if (std::sscanf(a->path().filename().c_str(), "%d:%d:%d:%d%c", &h, &c, &t, &l,
                            &rest) != 4 ||
                h != host)
                continue;
            const std::string name = "/dev/" + sg.filename().string();
            if (first.empty() || t < first_target) {
                first = name;
                first_target = t;
            }
            if (controller.empty() && first_line(sg / "device" / "type") == "12") controller = name;
        }
    }
    return controller.empty() ? first : controller;
}

}  // namespace

raid_io& raid_devices() {
    static raid_io io = kernel_io();
    return io;
}

void reset_raid_io() { raid_devices() = kernel_io(); }

std::vector<raid_controller>& raid_controllers() {
    static std::vector<raid_controller> table;
    return table;
}

void close_raid_controllers() {
    std::vector<raid_controller>& table = raid_controllers();
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->fd >= 0) raid_devices().close(it->fd);
    table.clear();
}

std::string volume_state_text(unsigned state) {
    static constexpr const char* kStates[] = {
        "Logical device OK",
        "Logical device failing",
        "Logical device not configured",
        "Logical device in interim recovery",
        "Logical device ready for recovery",
        "Logical device recovering",
        "Wrong physical device replaced",
        "Improperly connected physical device",
        "Hardware is overheating",
        "Hardware has overheated",
        "Logical device is expanding",
        "Logical device not available",
        "Logical device queued for expansion",
    };
    return state < std::size(kStates) ? kStates[state] : "Unknown state";
}

std::vector<std::string> raid_candidates() {
    std::vector<std::string> out;
    std::vector<int> hosts;
    std::error_code ec;
    for (fs::directory_iterator it(source_path("/sys/class/scsi_host"), ec), end;
         !ec && it != end; it.increment(ec)) {
        int number = 0;
        char rest = 0;
        if (std::sscanf(it->path().filename().c_str(), "host%d%c", &number, &rest) != 1) continue;
        if (first_line(it->path() / "proc_name") == "hpsa") hosts.push_back(number);
    }
    std::sort(hosts.begin(), hosts.end());
    for (int host : hosts) {
        const std::string node = controller_node(host);
        if (!node.empty()) out.push_back(node);
    }
    std::vector<std::string> legacy;
    for (fs::directory_iterator it(source_path("/dev/cciss"), ec), end; !ec && it != end;
         it.increment(ec)) {
        unsigned c = 0, d = 0;
        char rest = 0;
        if (std::sscanf(it->path().filename().c_str(), "c%ud%u%c", &c, &d, &rest) == 2 && d == 0)
            legacy.push_back("/dev/cciss/" + it->path().filename().string());
    }
    std::sort(legacy.begin(), legacy.end());
    out.insert(out.end(), legacy.begin(), legacy.end());
    return out;
}

error_text csmi_add_volume_node(devtree& root, unsigned controller, unsigned volume,
                                const std::string& name) {
    const std::size_t tops = root.children.size();
    devtree* top = find_or_create_child(root, "csmiplus", "Array controllers");
    if (top == nullptr) return std::string("Couldn't allocate devtree_child mem");
    if (root.children.size() != tops) {
        top->flags |= 1u;
        top->name_template = "%1r %0r on %3r";
    }
    devtree* cntrl = find_or_create_child(*top, format_message("cntrl:%u", controller),
                                          format_message("Controller %u", controller));
    if (cntrl == nullptr) return std::string("Couldn't allocate devtree_child mem");
    const std::size_t before = cntrl->children.size();
    devtree* logical = find_or_create_child(*cntrl, "logical", "Volumes");
    if (logical == nullptr) return std::string("Couldn't allocate devtree_child mem");
    if (cntrl->children.size() != before) logical->flags |= 1u;
    devtree* lv = find_or_create_child(*logical, format_message("lv:%u", volume), name);
    if (lv == nullptr) return std::string("Couldn't allocate devtree_child mem");
    std::unique_ptr<devnode> node = alloc_devnode();
    node->id = "cciss:status";
    node->name = "Status";
    node->unit = "";
    node->comment = "";
    node->type = kVolumeStatusType;
    node->description = kVolumeStatusDescription;
    std::vector<std::unique_ptr<devnode>> list;
    list.push_back(std::move(node));
    attach_devnodes(*lv, std::move(list));
    return std::nullopt;
}

error_text csmi_scan(devtree& root, check_context&) {
    close_raid_controllers();
    uint8_t data[kProbeLength];
    for (const std::string& path : raid_candidates()) {
        raid_controller c;
        c.path = path;
        if (raid_devices().open(path, c.fd) != 0) continue;
        log(-1, "Probing for CSMI support on %s", path.c_str());
        log(-1, " %s does not support CSMI (%s) - probing legacy CCISS", path.c_str(), "disabled");
        uint32_t status = 0;
        if (bmic(c, kIdentifyController, 0, data, kProbeLength, status) == 0 && status == 0) {
            log(-1, " %s is Legacy Compaq: %u LVs, firmware: %c%c%c%c", path.c_str(), data[0],
                data[5], data[6], data[7], data[8]);
            raid_controllers().push_back(c);
            log(1, "Driver on %s is %s capable", path.c_str(), "Compaq legacy CISS");
        } else {
            log(-1, " %s does not support legacy Compaq CISS", path.c_str());
            raid_devices().close(c.fd);
        }
    }
    const std::vector<raid_controller>& table = raid_controllers();
    for (std::size_t n = 0; n < table.size(); ++n) {
        const raid_controller& c = table[n];
        log(-1, "Will probe for volumes on %s", c.path.c_str());
        for (unsigned v = 0; v < kVolumes; ++v) {
            uint32_t status = 0;
            if (bmic(c, kIdentifyVolume, v, data, kDataLength, status) != 0 || status != 0)
                return format_message("Failed legacy volume inquiry, %s lv%u", c.path.c_str(), v);
            const unsigned block_size = data[0] | (data[1] << 8);
            const uint32_t blocks = static_cast<uint32_t>(data[2]) | (data[3] << 8) |
                                    (data[4] << 16) | (static_cast<uint32_t>(data[5]) << 24);
            if (block_size == 0 && blocks == 0) continue;
            log(-1, " Located volume %u (%u blocks of %u bytes)", v, blocks, block_size);
            if (error_text e = csmi_add_volume_node(root, static_cast<unsigned>(n), v,
                                                    format_message("Volume %u", v)))
                return e;
        }
    }
    return std::nullopt;
}

check_outcome csmi_read(devnode& node, resnode* reading, check_context&) {
    const devtree* lv = node.group;
    const std::string lv_id = lv != nullptr ? lv->name : "";
    unsigned volume = 0, controller = 0;
    char rest = 0;
    if (std::sscanf(lv_id.c_str(), "lv:%u%c", &volume, &rest) != 1)
        return check_outcome::failed("Cannot scan volume id \"" + lv_id + "\"");
    const devtree* cntrl = lv->parent != nullptr ? lv->parent->parent : nullptr;
    const std::string cntrl_id = cntrl != nullptr ? cntrl->name : "";
    if (std::sscanf(cntrl_id.c_str(), "cntrl:%u%c", &controller, &rest) != 1)
        return check_outcome::failed("Cannot scan controller id \"" + cntrl_id + "\"");
    const std::vector<raid_controller>& table = raid_controllers();
    if (controller >= table.size())
        return check_outcome::failed(format_message("Controller id %u out of range (ceiling:%u)",
                                                    controller,
                                                    static_cast<unsigned>(table.size())));
    const raid_controller& c = table[controller];
    log(-1, "About to check %s on volume %u controller %u (%s)", node.id.c_str(), volume,
        controller, c.path.c_str());
    if (node.id == "cciss:status") {
        uint8_t data[kDataLength];
        uint32_t status = 0;
        if (bmic(c, kSenseVolumeStatus, volume, data, kDataLength, status) != 0)
            return check_outcome::failed("Cannot send CISS BMIC");
        if (status != 0)
            return check_outcome::failed(
                format_message("Legacy Compaq CISS driver returned status %u", status));
        if (reading != nullptr) {
            reading->value = data[0];
            reading->comment = volume_state_text(data[0]);
        }
        return check_outcome::done();
    }
    if (node.id == "csmi:status")
        return check_outcome::failed(
            format_message("No CSMI volume status on %s: %s", c.path.c_str(), "disabled"));
    return check_outcome::failed("Unable to check \"" + node.id + "\"");
}

}  // namespace agent
