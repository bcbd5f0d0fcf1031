/*
 * Finds network interfaces and physical disks through performance counters, builds devnodes for
 * them and later reads the counter behind each node. A scan enumerates the instances of a counter
 * object and files the nodes in groups named after the interface or the disk number. A check has
 * only the node to go by: its id selects the counter and its group's name the instance. The
 * counter is opened at the first check and kept in the node's state, so later checks reuse it.
 */
#include "client/net_disk_scanners.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "client/agent_log.h"
#include "client/perf_counters.h"
#include "client/resource_scanners.h"
#include "common/errors.h"

namespace agent {

namespace {

// Passed to set_range where the scan has no figure to give. NaN compares unequal even to itself,
// so code that looks for it needs std::isnan, not ==.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
// Bits per second to units of 1024 bytes: 1 / (8 * 1024). A bandwidth of 1,000,000,000 becomes
// about 122070.3, on the same scale as the values check_ifthrough reports.
constexpr double kBitsToKilobytes = 1.0 / 8192.0;
// Longest instance name kept; it matches the %511s and the 512-byte buffer in parse_disk_instance,
// which leaves one byte for the terminator.
constexpr std::size_t kMaxInstance = 511;
constexpr std::size_t kNameBuffer = 128;
constexpr int32_t kInterfaceBytesDescription = 17;
constexpr int32_t kInterfacePacketsDescription = 16;
constexpr int32_t kDiskDescription = 21;
constexpr const char* kInterfaceTemplate = "%0r for %1r";

// The id links a devnode to its row: the scan stores it in the node, and check_block_device finds
// the row by it again to learn which counter to open. An id changed here no longer matches nodes
// made with the old one.
struct disk_counter {
    const char* id;
    const char* name;
    const char* unit;
    const char* counter;
};

// In the order the devnodes are made; each heads the list.
constexpr disk_counter kDiskCounters[] = {
    {"read_io", "Read operations", "/s", "Disk Reads/sec"},
    {"read_bytes", "Read bytes", "B/s", "Disk Read Bytes/sec"},
    {"read_queue_length", "Read queue length", "", "Avg. Disk Read Queue Length"},
    {"write_io", "Write operations", "/s", "Disk Writes/sec"},
    {"write_bytes", "Written bytes", "B/s", "Disk Write Bytes/sec"},
    {"write_queue_length", "Write queue length", "", "Avg. Disk Write Queue Length"},
    {"idle", "Idle time", "1%", "% Idle Time"},
    {"total_queue_length", "Total queue length", "", "Avg. Disk Queue Length"},
    {"pct_read", "Read activity", "1%", "% Disk Read Time"},
    {"pct_write", "Write activity", "1%", "% Disk Write Time"},
    {"sec_read", "Time per read operation", "s", "Avg. Disk sec/Read"},
    {"sec_write", "Time per write operation", "s", "Avg. Disk sec/Write"},
    {"split_io", "Split IO operations", "/s", "Split IO/Sec"},
};

// The byte size of a list of NUL-terminated names ended by an empty name.
int list_bytes(const std::vector<std::string>& names) {
    // Starts at 1 for the empty name at the end: "ab" and "c" give 1 + 3 + 2 = 6. The figure is
    // used for the log only.
    std::size_t bytes = 1;
    for (const std::string& n : names) bytes += n.size() + 1;
    return static_cast<int>(bytes);
}

// The counters and instances of an object, as the scans enumerate them.
error_text enumerate(const char* object, const char* what, const char* function,
                     std::vector<std::string>& counters, std::vector<std::string>& instances) {
    // Any non-zero code is an error: the log gets the number, the caller the system's text for it.
    // The scans return at once then and do not look at the lists.
    if (int e = enum_object_items(object, counters, instances)) {
        log(-1, "PDH enumeration returned error %i", e);
        return format_message("Couldn't enumerate %s objects: %s", what, system_message(e));
    }
    log(-1, "Allocating %d bytes of memory for counters in %s", list_bytes(counters), function);
    log(-1, "Allocating %d bytes of memory for instances in %s", list_bytes(instances), function);
    return std::nullopt;
}

bool starts_with(const std::string& text, const char* prefix) {
    // A text shorter than the prefix is compared with what it has and so does not match; no length
    // test is needed first.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A disk instance: a decimal number, a blank and a word; the number and the
// word.
bool parse_disk_instance(const std::string& instance, int& number, std::string& word) {
    char first[512];
    // "0 C: D:" gives 0 and "C:", as %s stops at the next blank. An instance such as "_Total" has
    // no leading number, so fewer than two fields are read and it is refused.
    if (std::sscanf(instance.c_str(), "%d %511s", &number, first) != 2) return false;
    word = first;
    return true;
}

bool parse_decimal(const std::string& text, int& number) {
    char rest = 0;
    // The %c catches anything after the number: "12" fills one field and passes, "12a" fills two
    // and fails, and an empty text fills none and fails.
    return std::sscanf(text.c_str(), "%d%c", &number, &rest) == 1;
}

const disk_counter* find_disk_counter(const std::string& id) {
    for (const disk_counter& c : kDiskCounters)
        if (id == c.id) return &c;
    return nullptr;
}

// The checks take the instance from here. For a disk the name has to be the bare number, since
// scan_block_devices parses it as a decimal; a node without a group gives an empty name, which
// that parse refuses.
std::string group_name(const devnode& node) {
    return node.group != nullptr ? node.group->name : std::string();
}

}  // namespace

error_text scan_ifthroughput(devtree& root, check_context&) {
    log(-1, "In scan_ifthroughput");
    std::vector<std::string> counters;
    std::vector<std::string> instances;
    if (error_text e = enumerate("Network Interface", "Network Interface", "scan_ifthroughput",
                                 counters, instances))
        return e;
    devtree* events = nullptr;
    devtree* through = nullptr;
    for (const std::string& full : instances) {
        // Below 0 means that no bandwidth could be read; 0 is a valid reading and is treated
        // differently further down.
        double bandwidth = -1;
        const std::string instance = full.substr(0, kMaxInstance);
        // The two top groups are made at the first interface, so a machine without interfaces gets
        // no empty groups.
        if (events == nullptr) {
            events = find_or_create_child(root, "ifevents", "Interface events");
            through = find_or_create_child(root, "ifthrough", "Interface throughput");
            if (events == nullptr || through == nullptr)
                return "Couldn't allocate devtree_child mem";
            events->flags |= 1u;
            events->name_template = kInterfaceTemplate;
            through->flags |= 1u;
            through->name_template = kInterfaceTemplate;
        }
        log(-1, "Found interface %s", instance.c_str());
        devtree* through_group = find_or_create_child(*through, instance, instance);
        devtree* events_group = find_or_create_child(*events, instance, instance);
        if (through_group == nullptr || events_group == nullptr)
            return "Couldn't allocate devtree_child mem";
        if (counter_ptr c =
                create_counter("Network Interface", instance, "Current Bandwidth", true)) {
            log(-1, "Found bandwidth counter for %s, about to fetch value", instance.c_str());
            double value = 0;
            if (std::optional<counter_error> e = get_counter_value(value, *c)) {
                log(3, "Error getting BandwidthCounter: %s", e->text.c_str());
            } else {
                bandwidth = value * kBitsToKilobytes;
                log(-1, "BandwitdhCounter value is %f", bandwidth);
            }
        }
        // An interface whose bandwidth could not be read gets no devnodes, though its two groups
        // exist by now. One that reports 0 goes on and gets its nodes, only without a range.
        if (bandwidth < 0) continue;
        devnode_list through_list;
        devnode_list events_list;
        for (const std::string& national : counters) {
            std::string english;
            // The enumerated names may be in the system's language. The prefixes are tested on the
            // English name, which also becomes the node's id and is what check_ifthrough opens the
            // counter with.
            translate_counter_name_to_english(english, kNameBuffer, national);
            if (starts_with(english, "Bytes")) {
                log(-1, "Found throughput device %s", english.c_str());
                std::unique_ptr<devnode> node = make_node(english, english, "", kRealContinuous,
                                                          "kB/s", kInterfaceBytesDescription);
                // A total counts both directions, so it may reach twice the bandwidth: at 122070.3
                // kB/s, "Bytes Total/sec" gets 244140.6 and "Bytes Received/sec" 122070.3. With a
                // bandwidth of 0 no range is set, as every reading would lie outside it.
                if (bandwidth > 0)
                    set_range(
                        *node, 0, kNotANumber,
                        english.find("Total") != std::string::npos ? 2 * bandwidth : bandwidth);
                through_list.push_back(std::move(node));
            } else if (starts_with(english, "Packets")) {
                log(-1, "Found events device %s", english.c_str());
                events_list.push_back(make_node(english, english, "Packet Throughput",
                                                kRealContinuous, "/s",
                                                kInterfacePacketsDescription));
            }
        }
        attach_devnodes(*through_group, std::move(through_list));
        attach_devnodes(*events_group, std::move(events_list));
    }
    return std::nullopt;
}

check_outcome check_ifthrough(devnode& node, resnode* result, check_context&) {
    const std::string interface = group_name(node);
    log(-1, "About to get IF counter \"%s\" on interface \"%s\"", node.id.c_str(),
        interface.c_str());
    counter* c = counter_state(node);
    if (c == nullptr) {
        // Opened on the first check and stored in the node. If it cannot be opened, the state read
        // back is still null, the check fails, and the next check tries again.
        set_counter_state(node,
                          create_named_counter("Network Interface", interface, node.id, true));
        c = counter_state(node);
        if (c == nullptr)
            return check_outcome::failed(
                format_message("Cannot locate counter \"%s\" in check_ifthrough", node.id.c_str()));
    }
    double value = 0;
    if (std::optional<counter_error> e = get_counter_value(value, *c))
        return check_outcome::failed(
            format_message("Could not get counter value for check_ifthrough: %s", e->text.c_str()));
    log(-1, "Counter value is %f", value);
    // The byte counters deliver bytes per second, while the node's unit and range are in kB/s:
    // 2097152 becomes 2048. Packet counters are reported as read.
    if (node.id.find("Bytes") != std::string::npos) value /= 1024.0;
    result->real_value = value;
    result->value = round_half_up(value);
    return check_outcome::done();
}

// Without a wanted disk the shared routine works in its adding mode and makes devnodes for all
// disks.
error_text scan_block(devtree& root, check_context&) {
    return scan_block_devices(&root, nullptr, nullptr);
}

// Works in one of two modes, chosen by wanted: if it is set, the routine only looks up a name and
// adds nothing, even when a root is given. A disk that is not found is no error; the caller sees
// it by out still being empty, so out must be empty on entry.
error_text scan_block_devices(devtree* root, const std::string* wanted, std::string* out) {
    int wanted_number = 0;
    if (wanted != nullptr && !parse_decimal(*wanted, wanted_number)) return std::nullopt;
    std::vector<std::string> counters;
    std::vector<std::string> instances;
    if (error_text e =
            enumerate("PhysicalDisk", "PhysicalDisk", "scan_block_devices", counters, instances))
        return e;
    // Both start out null and are filled by add_block_device at the first disk; later disks reuse
    // them. Without a disk neither group is made.
    devtree* block_group = nullptr;
    devtree* class_group = nullptr;
    for (const std::string& instance : instances) {
        int number = 0;
        std::string word;
        if (!parse_disk_instance(instance, number, word)) continue;
        if (wanted != nullptr) {
            if (number != wanted_number) continue;
            // Hands out the whole instance name, such as "1 D:", because the counter is opened by
            // that name while the devnode's group holds only the number. The first instance with
            // the number wins.
            if (out != nullptr) *out = instance.substr(0, kMaxInstance);
            break;
        }
        if (root == nullptr) continue;
        add_block_device(*root, block_group, class_group, "physical", "Physical Devices",
                         std::to_string(number),
                         format_message("Physical Disk %d (%s)", number, word.c_str()));
    }
    return std::nullopt;
}

// The two group pointers are the caller's cache and are made only when null. A caller that moves
// on to another class has to reset class_group first, or the device lands under the earlier class.
void add_block_device(devtree& root, devtree*& block_group, devtree*& class_group,
                      const std::string& class_name, const std::string& class_label,
                      const std::string& device_name, const std::string& device_label) {
    log(-1, "Found device %s of type %s", device_name.c_str(), class_name.c_str());
    devnode_list list;
    for (const disk_counter& c : kDiskCounters) {
        std::unique_ptr<devnode> node =
            make_node(c.id, c.name, "", kRealContinuous, c.unit, kDiskDescription);
        // Percentages get 100 as their limit; the other counters have no natural one and get NaN.
        set_range(*node, 0, kNotANumber, std::strcmp(c.unit, "1%") == 0 ? 100 : kNotANumber);
        // Putting each node at the head reverses the table: "split_io" ends up first and "read_io"
        // last.
        push_head(list, std::move(node));
    }
    if (block_group == nullptr) {
        block_group = find_or_create_child(root, "block", "Block Devices");
        // Without a group the list goes out of scope here and its nodes are freed with it; the
        // caller gets no error.
        if (block_group == nullptr) return;
        block_group->name_template = kInterfaceTemplate;
    }
    if (class_group == nullptr) {
        class_group = find_or_create_child(*block_group, class_name, class_label);
        if (class_group == nullptr) return;
    }
    devtree* device = find_or_create_child(*class_group, device_name, device_label);
    if (device != nullptr) attach_devnodes(*device, std::move(list));
}

check_outcome check_block_device(devnode& node, resnode* result, check_context&) {
    const disk_counter* which = find_disk_counter(node.id);
    // An id that is not in the table ends the check as done, with the result left untouched.
    if (which == nullptr) return check_outcome::done();
    const std::string disk = group_name(node);
    log(-1, "About to get PhysicalDisk counter \"%s\" on device \"%s\"", node.id.c_str(),
        disk.c_str());
    counter* c = counter_state(node);
    if (c == nullptr) {
        std::string instance;
        // The null root selects the lookup: the disk's number is turned into its present instance
        // name. This is done only while the node has no counter yet.
        if (error_text e = scan_block_devices(nullptr, &disk, &instance))
            return check_outcome::failed(*e);
        // An empty name means that no disk has this number. No counter is stored then, so the test
        // below fails the check, and the next check looks the disk up again.
        if (!instance.empty())
            set_counter_state(node,
                              create_named_counter("PhysicalDisk", instance, which->counter, true));
        c = counter_state(node);
        if (c == nullptr)
            return check_outcome::failed(
                format_message("Could not get performance counter \"%s\" for physical disk %s",
                               which->counter, disk.c_str()));
    }
    double value = 0;
    if (std::optional<counter_error> e = get_counter_value(value, *c))
        return check_outcome::failed(format_message(
            "Could not get counter value for check_block-device: %s", e->text.c_str()));
    // Unlike the interface bytes, the reading is not scaled: the units in the table are those the
    // counters deliver. The result carries it both as it is and rounded to a whole number.
    result->real_value = value;
    result->value = round_half_up(value);
    return check_outcome::done();
}

}  // namespace agent
