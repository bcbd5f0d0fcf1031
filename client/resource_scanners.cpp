/*
 * Measures free disk space, memory, processor idle time, context switches and uptime in two
 * phases. A scan finds what the host offers, builds a devnode with its range for each quantity,
 * and hangs the list under a group; a check later gets one such devnode and takes a fresh reading.
 * The devnode's id links the two, a mount path for file systems and a fixed word otherwise, so the
 * strings in a scan and its check have to stay equal. Integer results saturate instead of
 * wrapping, and kB figures are also kept as real numbers.
 */
#include "client/resource_scanners.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "client/agent_log.h"
#include "client/host_sources.h"
#include "client/perf_counters.h"
#include "client/utilities.h"
#include "common/errors.h"

namespace agent {

namespace {

// The top of a process's address space on x86-64.
constexpr uint64_t kUserAddressSpace = 0x7ffffffff000ULL;
// Stands for a hint when the scan has no reading to give. It compares unequal even to itself, so
// whoever reads the hint has to test for it explicitly.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

int32_t clamped(double value) {
    // The negated comparison also catches NaN, for which every ordering test is false; NaN then
    // gives 0 and a number too low gives INT32_MIN. The cast at the end is undefined outside the
    // integer's range, so both limits are tested first: 3e9 gives 2147483647.
    if (!(value > static_cast<double>(INT32_MIN))) return value != value ? 0 : INT32_MIN;
    if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(value);
}

double kilobytes(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0; }

// A field of a mountinfo line with its octal escapes ("\040") decoded.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 because octal 377 is the highest value of one octet (3 * 64 +
        // 7 * 8 + 7 = 255). A backslash without three such digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether the device of "major:minor" is a block device that cannot be
// removed: its own removable flag, or the whole disk's for a partition.
bool fixed_block_device(const std::string& device) {
    const std::string base = "/sys/dev/block/" + device;
    std::string flag;
    // A partition's sysfs directory has no removable file. The /sys/dev/block entry is a symbolic
    // link, so the kernel takes ".." from the link's target and arrives at the whole disk. A
    // device with neither file, such as the one behind proc or tmpfs, is not fixed.
    if (read_source_line(base + "/removable", flag) != 0 &&
        read_source_line(base + "/../removable", flag) != 0)
        return false;
    return flag == "0";
}

// The mount paths of the fixed block devices, in mountinfo order.
std::vector<std::string> fixed_mounts() {
    std::vector<std::string> mounts;
    std::string text;
    if (read_source("/proc/self/mountinfo", text) != 0) return mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // In "36 35 8:1 / /home rw" the third field, 8:1, is the device and the fifth, /home, the
        // mount point.
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
        // Decoding has to follow the split, since an escaped space turned back into a real one
        // would cut the path in two. A device mounted in two places gives two entries.
        if (fixed_block_device(device)) mounts.push_back(unescape(mount_point));
    }
    return mounts;
}

// The numbers in kB of the /proc/meminfo lines.
struct meminfo {
    uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
};

// Fails unless all four keys were found, so a kernel without MemAvailable gives no status at all
// rather than one with a false zero. On failure m can be partly filled.
bool read_meminfo(meminfo& m) {
    std::string text;
    if (read_source("/proc/meminfo", text) != 0) return false;
    struct field {
        const char* key;
        uint64_t* out;
        bool seen;
    } fields[] = {{"MemTotal:", &m.total, false},
                  {"MemAvailable:", &m.available, false},
                  {"SwapTotal:", &m.swap_total, false},
                  {"SwapFree:", &m.swap_free, false}};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        for (field& f : fields) {
            const std::size_t n = std::strlen(f.key);
            if (line.compare(0, n, f.key) != 0) continue;
            std::size_t end = 0;
            *f.out = parse_uint64(std::string_view(line).substr(n), &end);
            // A key counts only when a digit follows it. A host without swap still passes, because
            // its lines carry an explicit 0.
            f.seen = end > 0 && line.find_first_of("0123456789", n) != std::string::npos;
        }
    }
    for (const field& f : fields)
        if (!f.seen) return false;
    return true;
}

// Gives 0 when the size can't be read, which get_memory_status turns into a wholly free address
// space, not into an error.
uint64_t process_mapped_bytes() {
    std::string text;
    if (read_source("/proc/self/status", text) != 0) return 0;
    const std::size_t at = text.find("VmSize:");
    if (at == std::string::npos) return 0;
    return parse_uint64(std::string_view(text).substr(at + 7)) * 1024;
}

// The second counter is tried only when the first can't be made. Both give busy time, which
// idle_hundredths turns round.
counter_ptr idle_counter() {
    counter_ptr c = create_named_counter("System", std::nullopt, "% Total Processor Time", false);
    if (!c) c = create_named_counter("Processor", std::string("_Total"), "% Processor Time", false);
    return c;
}

// The devnode's counter state, created by make when it has none; none when
// the counter cannot be made.
template <typename Make>
counter* kept_counter(devnode& node, Make make) {
    // A counter made at an earlier check is used again. When make gives none, the result is null
    // and the next check tries once more.
    if (counter* c = counter_state(node)) return c;
    set_counter_state(node, make());
    return counter_state(node);
}

}  // namespace

// The unit is assigned without a null test, and the callers here pass a literal. add_kind in
// safte_scanner.cpp, whose unit can be null, fills its devnodes itself.
std::unique_ptr<devnode> make_node(const std::string& id, const std::string& name,
                                   const std::string& comment, int32_t type, const char* unit,
                                   int32_t description) {
    std::unique_ptr<devnode> node = alloc_devnode();
    node->id = id;
    node->name = name;
    node->comment = comment;
    node->type = type;
    node->unit = unit;
    node->description = description;
    return node;
}

void set_range(devnode& node, double min, double hint, double max) {
    node.range.has_range = true;
    node.range.range_min = min;
    node.range.hint_value = hint;
    node.range.range_max = max;
}

// The list ends up in reverse order of discovery: mounts / and then /home give /home, /.
void push_head(devnode_list& list, std::unique_ptr<devnode> node) {
    list.insert(list.begin(), std::move(node));
}

// Ties go upward for negative numbers too: 2.5 gives 3 and -2.5 gives -2.
int32_t round_half_up(double value) { return clamped(std::floor(value + 0.5)); }

int32_t truncate_value(double value) { return clamped(std::trunc(value)); }

// 87.5 busy gives 12.5 * 100 = 1250. Rounding up keeps a trace of idle time visible: 99.996 busy
// leaves 0.4 hundredths, which becomes 1.
int32_t idle_hundredths(double busy_percent) {
    double idle = 100.0 - busy_percent;
    if (idle < 0) idle = 0;
    return clamped(std::ceil(idle * 100.0));
}

int get_memory_status(memory_status& status) {
    meminfo m;
    // Nothing is written to status before this succeeds, so a failed call leaves the caller's old
    // content.
    if (!read_meminfo(m)) return 0;
    status = memory_status{};
    status.length = sizeof(memory_status);
    status.total_physical = m.total * 1024;
    status.available_physical = m.available * 1024;
    status.total_page_file = (m.total + m.swap_total) * 1024;
    status.available_page_file = (m.available + m.swap_free) * 1024;
    // 8000 kB in total with 5990 available gives 2010 * 100 / 8000 = 25, the fraction dropped. The
    // tests before it prevent a division by zero and the wrapping of the unsigned subtraction.
    status.memory_load = m.total == 0 || m.available >= m.total
                             ? 0
                             : static_cast<uint32_t>((m.total - m.available) * 100 / m.total);
    status.total_virtual = kUserAddressSpace;
    const uint64_t mapped = process_mapped_bytes();
    status.available_virtual = mapped < kUserAddressSpace ? kUserAddressSpace - mapped : 0;
    return 1;
}

error_text scan_fs(devtree& root, check_context&) {
    log(2, "Scan mounts!");
    devnode_list list;
    for (const std::string& mount : fixed_mounts()) {
        struct statvfs fs;
        // A file system that can't be queried is left out and the scan goes on.
        if (sources().file_system(source_path(mount), fs) != 0) continue;
        log(-1, "Found drive %s", mount.c_str());
        std::unique_ptr<devnode> node =
            make_node(mount, mount, "Fixed drive", kRealContinuous, "kB", 1);
        // The hint is the space free at scan time, the maximum the whole size: 1000 free blocks of
        // 4096 octets give 4000 kB. f_bfree includes the blocks reserved for the superuser, so an
        // ordinary user may be able to fill less.
        set_range(*node, 0, kilobytes(uint64_t{fs.f_bfree} * fs.f_frsize),
                  kilobytes(uint64_t{fs.f_blocks} * fs.f_frsize));
        push_head(list, std::move(node));
    }
    if (list.empty()) return std::nullopt;
    devtree* group = find_or_create_child(root, "fs", "FS free space");
    if (group == nullptr) return "Couldn't allocate devtree_child mem";
    group->flags |= 1u;
    attach_devnodes(*group, std::move(list));
    return std::nullopt;
}

check_outcome check_fs(devnode& node, resnode* result, check_context&) {
    struct statvfs fs;
    if (int e = sources().file_system(source_path(node.id), fs))
        return check_outcome::failed(system_message(e));
    result->real_value = kilobytes(uint64_t{fs.f_bfree} * fs.f_frsize);
    // 4 TiB free is 4294967296 kB, so value stops at 2147483647 while real_value keeps the full
    // number.
    result->value = round_half_up(result->real_value);
    return check_outcome::done();
}

error_text scan_meminfo(devtree& root, check_context&) {
    log(-1, "In scan_meminfo");
    memory_status m;
    if (!get_memory_status(m)) return "GlobalMemoryStatus call unsupported";
    devnode_list list;
    std::unique_ptr<devnode> phys =
        make_node("phys", "Physical memory", "Physical memory", kRealContinuous, "kB", 2);
    set_range(*phys, 0, kilobytes(m.available_physical), kilobytes(m.total_physical));
    push_head(list, std::move(phys));
    std::unique_ptr<devnode> swap =
        make_node("swap", "Pagefile space", "Pagefile space", kRealContinuous, "kB", 2);
    // Taking physical memory off the commit figures leaves swap alone. get_memory_status added the
    // same number to them, so the subtraction can't wrap.
    set_range(*swap, 0, kilobytes(m.available_page_file - m.available_physical),
              kilobytes(m.total_page_file - m.total_physical));
    push_head(list, std::move(swap));
    std::unique_ptr<devnode> virt =
        make_node("virt", "Virtual memory", "Virtual memory", kRealContinuous, "kB", 2);
    set_range(*virt, 0, kilobytes(m.available_page_file), kilobytes(m.total_page_file));
    push_head(list, std::move(virt));
    return offer_devnodes(root, "mem", "Free Memory", "Free %0r", std::move(list));
}

check_outcome check_mem(devnode& node, resnode* result, check_context&) {
    memory_status m;
    if (!get_memory_status(m)) return check_outcome::failed("GlobalMemoryStatus() failed!");
    uint64_t bytes = 0;
    // The ids have to match those of scan_meminfo, and each branch repeats the expression that
    // gave the hint there.
    if (node.id == "phys")
        bytes = m.available_physical;
    else if (node.id == "swap")
        bytes = m.available_page_file - m.available_physical;
    else if (node.id == "virt")
        bytes = m.available_page_file;
    else
        return check_outcome::failed(
            format_message("Unknown memory type encountered: %s", node.id.c_str()));
    result->real_value = kilobytes(bytes);
    result->value = round_half_up(result->real_value);
    return check_outcome::done();
}

error_text scan_system(devtree& root, check_context&) {
    log(-1, "In scan_system");
    devnode_list list;
    // The counter is made only to learn whether that works, and is dropped at once; check_system
    // makes its own and keeps it with the devnode.
    if (idle_counter()) {
        log(-1, "Found idle");
        std::unique_ptr<devnode> idle =
            make_node("idle", "Idle CPU time", "Idle CPU time", kIntegerContinuous, "%", 5);
        // The value is in hundredths of a percent, so 10000 means 100 %.
        set_range(*idle, 0, kNotANumber, 10000);
        push_head(list, std::move(idle));
    }
    if (create_named_counter("System", std::nullopt, "Context Switches/sec", false)) {
        log(-1, "Found context switches");
        push_head(list, make_node("cswitch", "Context switches", "Context switches/sec",
                                  kIntegerContinuous, "/s", 6));
    } else {
        log(2, "Could not locate Context Switches performance counter");
    }
    // Uptime is offered without trying its counter, so a host that lacks it shows the failure only
    // in the check.
    push_head(list, make_node("uptime", "System uptime", "System uptime", kUptime, "s", 7));
    return offer_devnodes(root, "system", "System Information", "%0r", std::move(list));
}

check_outcome check_system(devnode& node, resnode* result, check_context&) {
    double value = 0;
    if (node.id == "idle") {
        counter* c = kept_counter(node, idle_counter);
        if (c == nullptr) return check_outcome::failed("Could not find counter in check_load");
        if (std::optional<counter_error> e = get_counter_value(value, *c))
            return check_outcome::failed(
                format_message("Could not get counter value in check_load: %s", e->text.c_str()));
        result->value = idle_hundredths(value);
        return check_outcome::done();
    }
    if (node.id == "cswitch") {
        counter* c = kept_counter(node, [] {
            return create_named_counter("System", std::nullopt, "Context Switches/sec", true);
        });
        if (c == nullptr)
            return check_outcome::failed("Could not find performance counter for context switches");
        if (std::optional<counter_error> e = get_counter_value(value, *c))
            return check_outcome::failed(format_message(
                "Could not get counter value for context switches: %s", e->text.c_str()));
        // The rate loses its fraction, so 1234.9 gives 1234, whereas the uptime below is rounded
        // and 59.5 gives 60.
        result->value = truncate_value(value);
        return check_outcome::done();
    }
    if (node.id == "uptime") {
        counter* c = kept_counter(node, [] {
            return create_named_counter("System", std::nullopt, "System Up Time", true);
        });
        if (c == nullptr)
            return check_outcome::failed("Could not locate performance counter in check_uptime");
        if (std::optional<counter_error> e = get_counter_value(value, *c))
            return check_outcome::failed(
                format_message("Could not get counter value for uptime: %s", e->text.c_str()));
        result->value = round_half_up(value);
        return check_outcome::done();
    }
    return check_outcome::failed(
        format_message("Unknown system check requested: %s", node.id.c_str()));
}

}  // namespace agent
