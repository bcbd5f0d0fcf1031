/*
 * Serves named performance counters by looking them up in a fixed table, sampling text sources of
 * the system and turning one or two samples into a number. create_counter ties a counter to a
 * table row once object, instance and name have been checked, and takes no sample itself.
 * get_counter_value then calls the row's read function through collect, which shifts the counter's
 * two samples, and formatted combines them by the row's form and scale. A counter therefore
 * carries state from one read to the next, and a rate covers the time between the two latest
 * successful samples. The functions at the end hand a counter over to a devnode, whose check state
 * then owns it.
 */
#include "client/perf_counters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "client/agent_log.h"
#include "client/fatal_error.h"
#include "client/host_sources.h"
#include "common/errors.h"

namespace agent {

// How a counter's value is formed from its samples.
enum class counter_form {
    reading,       // the value of the last sample
    rate,          // growth of value per growth of base, scaled
    average,       // the same, 0 while the base did not grow
    idle_percent,  // 100 less the scaled rate
};

// One counter the agent can read: its names, how its value is formed, its
// counter type (the display type in the top four bits), and the reading of
// one sample (0, the errno, or kInstanceGone) from the instance and the
// source's own argument (a column).
struct counter_source {
    const char* object;
    const char* name;
    counter_form form;
    // Applied to growth of value over growth of base, so it also converts units: milliseconds per
    // second of uptime become a percentage with 0.1 and a plain fraction with 0.001. The reading
    // form ignores it.
    double scale;
    uint32_t type;
    // Its meaning belongs to the read function: a plain column, a column plus 100 for a receive
    // and transmit total, or two columns packed as time * 100 + count. A row's argument and read
    // function must be changed together.
    int argument;
    int (*read)(const std::string& instance, int argument, counter_sample& sample);
};

namespace {

// Limits the path kept for messages; the lookup in create_counter works on the uncut names.
constexpr std::size_t kMaxPath = 199;
constexpr std::size_t kNameBuffer = 128;
constexpr int kSecondSamplePauseMs = 1000;
// What a reading gives when the counter's instance no longer exists.
constexpr int kInstanceGone = -1;

// Counter types of the counters the agent offers.
constexpr uint32_t kPerSecond = 0x10410400;
constexpr uint32_t kBulkPerSecond = 0x10410500;
constexpr uint32_t kPercentTime = 0x20410500;
constexpr uint32_t kElapsedSeconds = 0x30240500;
constexpr uint32_t kAverageSeconds = 0x30020400;
constexpr uint32_t kQueueLength = 0x00550500;
constexpr uint32_t kRawCount = 0x00010000;
constexpr uint32_t kLargeRawCount = 0x00010100;

// The numbers after the first word of the line of /proc/stat that begins
// with key, as many as fit; the count read, or -1 when there is no such
// line.
int stat_numbers(const std::string& stat, std::string_view key, double* out, int capacity) {
    std::size_t at = 0;
    while (at < stat.size()) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string::npos) end = stat.size();
        const std::string_view line(stat.data() + at, end - at);
        // The blank after the key keeps "cpu" from matching the line of "cpu0", and "cpu1" from
        // matching "cpu10". The length test comes first so that line[key.size()] exists.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ') {
            // strtod needs a terminated string and skips newlines as white space; on the whole
            // text it would run on into the numbers of the next line. The copy ends where the line
            // ends.
            const std::string copy(line.substr(key.size()));
            const char* p = copy.c_str();
            int n = 0;
            while (n < capacity) {
                char* next = nullptr;
                const double v = std::strtod(p, &next);
                if (next == p) break;
                out[n++] = v;
                p = next;
            }
            return n;
        }
        at = end + 1;
    }
    return -1;
}

int read_uptime_seconds(double& seconds) {
    std::string text;
    if (int e = read_source("/proc/uptime", text)) return e;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // Text without a leading number would otherwise pass as an uptime of 0, so it is reported as
    // EINVAL.
    return end == text.c_str() ? EINVAL : 0;
}

// Busy processor time per total time of the aggregate "cpu" line (the
// "_Total" instance, and the object without instances) or of one
// processor's line; idle and waiting for input count as not busy.
int read_processor_time(const std::string& instance, int, counter_sample& sample) {
    std::string stat;
    if (int e = read_source("/proc/stat", stat)) return e;
    const bool total_line = instance.empty() || instance == "_Total";
    double fields[8] = {};
    // Eight fields are taken on purpose: the guest times that follow them in /proc/stat are
    // already contained in the user and nice times and would be counted twice.
    const int n = stat_numbers(stat, total_line ? "cpu" : "cpu" + instance, fields, 8);
    // A missing line for one processor means that this instance has gone, while a missing
    // aggregate line falls through to the next test and becomes EINVAL.
    if (n < 0 && !total_line) return kInstanceGone;
    // Four numbers reach as far as the idle time; fields a shorter line lacks stay 0 and do not
    // disturb the sum.
    if (n < 4) return EINVAL;
    double total = 0;
    for (double f : fields) total += f;
    // With the fields 100 0 50 800 50 0 0 0 the total is 1000 and the busy time 1000 - 800 - 50 =
    // 150. If the next sample gives 180 of 1100, the rate is 30 / 100 * 100 = 30 percent.
    sample.value = total - fields[3] - fields[4];
    sample.base = total;
    return 0;
}

int read_context_switches(const std::string&, int, counter_sample& sample) {
    std::string stat;
    if (int e = read_source("/proc/stat", stat)) return e;
    double switches = 0;
    if (stat_numbers(stat, "ctxt", &switches, 1) != 1) return EINVAL;
    sample.value = switches;
    // Uptime is the base, so the growth of the count is divided by the seconds between the
    // samples.
    return read_uptime_seconds(sample.base);
}

int read_uptime(const std::string&, int, counter_sample& sample) {
    return read_uptime_seconds(sample.value);
}

// The line of a table file whose first field (ended by ':' in
// /proc/net/dev, by a blank in /proc/diskstats after two numbers) is name.
// The columns of /proc/net/dev: receive bytes, packets, errors, drops
// (0-3), transmit bytes, packets, errors, drops (8-11). Of
// /proc/diskstats: reads, merged, sectors read, read ms (0-3), writes,
// merged, sectors written, write ms (4-7), in flight, io ms, weighted ms
// (8-10).
constexpr int kColumns = 16;

// Fills out with up to kColumns numbers of the interface's line; the caller supplies an array of
// that size. Gives 0, an errno, or kInstanceGone when no line carries the name.
int net_columns(const std::string& name, double* out) {
    std::string text;
    if (int e = read_source("/proc/net/dev", text)) return e;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::size_t first = line.find_first_not_of(' ');
        // The line holds a colon, so a character other than a blank is found at the colon or
        // before it, and colon - first cannot wrap. The name must match in full: "eth1" does not
        // match "eth10".
        if (line.compare(first, colon - first, name) != 0 || colon - first != name.size()) continue;
        // The numbers are read from just behind the colon, since the first one may follow it
        // without a blank.
        const char* p = line.c_str() + colon + 1;
        int n = 0;
        while (n < kColumns) {
            char* next = nullptr;
            const double v = std::strtod(p, &next);
            if (next == p) break;
            out[n++] = v;
            p = next;
        }
        // Column 11 is the highest one the table asks for, so a line with fewer than 12 numbers
        // cannot serve every interface counter.
        return n >= 12 ? 0 : EINVAL;
    }
    return kInstanceGone;
}

int disk_columns(const std::string& name, double* out) {
    std::string text;
    if (int e = read_source("/proc/diskstats", text)) return e;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char device[64];
        unsigned major = 0, minor = 0;
        int used = 0;
        // The width 63 leaves room for the terminator in device. %n stores how far the scan came
        // and is not counted in the result, so a full match gives 3, and used then points behind
        // the name.
        if (std::sscanf(line.c_str(), "%u %u %63s%n", &major, &minor, device, &used) != 3) continue;
        if (name != device) continue;
        const int n = std::sscanf(
            line.c_str() + used, "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &out[0], &out[1],
            &out[2], &out[3], &out[4], &out[5], &out[6], &out[7], &out[8], &out[9], &out[10]);
        // The eleven columns are required; further ones at the end of the line are left unread.
        return n == 11 ? 0 : EINVAL;
    }
    return kInstanceGone;
}

// An interface counter: the sum of the column and, for a total, the
// column eight further (its transmit twin). argument: column, plus 100 for
// a total.
int read_interface(const std::string& instance, int argument, counter_sample& sample) {
    double columns[kColumns] = {};
    if (int e = net_columns(instance, columns)) return e;
    // Argument 101 gives column 1 plus column 9, packets received and sent; argument 9 gives the
    // sent packets alone.
    const int column = argument % 100;
    sample.value = columns[column] + (argument >= 100 ? columns[column + 8] : 0);
    return read_uptime_seconds(sample.base);
}

int read_interface_count(const std::string& instance, int column, counter_sample& sample) {
    double columns[kColumns] = {};
    if (int e = net_columns(instance, columns)) return e;
    // The base stays 0, which does no harm because the rows using this function have the reading
    // form, where formatted returns the value before it looks at the base.
    sample.value = columns[column];
    return 0;
}

// The speed of /sys/class/net/<if>/speed in Mbit/s as bit/s; 0 when the
// interface has no known speed (loopback, a link that is down).
int read_bandwidth(const std::string& instance, int, counter_sample& sample) {
    double columns[kColumns] = {};
    // The columns themselves are not used; the call establishes that the interface still exists,
    // so a vanished one is told apart from one without a known speed.
    if (int e = net_columns(instance, columns)) return e;
    std::string line;
    sample.value = 0;
    // The instance becomes part of a path here, so a name with a slash is not looked up and keeps
    // the speed 0. A speed file that cannot be read is likewise no error.
    if (instance.find('/') != std::string::npos ||
        read_source_line("/sys/class/net/" + instance + "/speed", line) != 0)
        return 0;
    char* end = nullptr;
    const double speed = std::strtod(line.c_str(), &end);
    // A speed of 1000 becomes 1000000000 bit/s; a negative value, as for an unknown speed, leaves
    // 0.
    if (end != line.c_str() && speed > 0) sample.value = speed * 1e6;
    return 0;
}

// The device name of a disk instance "<n> <name>".
std::string disk_name(const std::string& instance) {
    const std::size_t blank = instance.find(' ');
    // "0 sda" gives "sda". Without a blank the name is empty, which matches no device, so the read
    // ends as kInstanceGone. The number is ignored, so an existing counter stays with its device
    // when the numbering shifts.
    return blank == std::string::npos ? std::string() : instance.substr(blank + 1);
}

// A disk counter over time: the column per second of uptime.
int read_disk(const std::string& instance, int column, counter_sample& sample) {
    double columns[kColumns] = {};
    if (int e = disk_columns(disk_name(instance), columns)) return e;
    sample.value = columns[column];
    return read_uptime_seconds(sample.base);
}

// A disk counter per operation: argument = time column * 100 + count column.
int read_disk_per_operation(const std::string& instance, int argument, counter_sample& sample) {
    double columns[kColumns] = {};
    if (int e = disk_columns(disk_name(instance), columns)) return e;
    // Argument 704 divides column 7, the write milliseconds, by column 4, the writes; 300 divides
    // the read milliseconds in column 3 by the reads in column 0.
    sample.value = columns[argument / 100];
    sample.base = columns[argument % 100];
    return 0;
}

int read_disk_zero(const std::string& instance, int, counter_sample& sample) {
    double columns[kColumns] = {};
    // Read just to notice that the disk has gone; the value itself is a constant 0.
    if (int e = disk_columns(disk_name(instance), columns)) return e;
    sample.value = 0;
    return 0;
}

using form = counter_form;

// The order of the rows is the order in which enum_object_items lists an object's counters. Scales
// follow the units of the source: 250 ms of disk reading within one second give 250 * 0.1 = 25
// percent, and sector counts times 512 give bytes. Counters point into this table, so it has to
// outlive them, as a static array does.
const counter_source kSources[] = {
    {"System", "% Total Processor Time", form::rate, 100.0, kPercentTime, 0, read_processor_time},
    {"System", "Context Switches/sec", form::rate, 1.0, kPerSecond, 0, read_context_switches},
    {"System", "System Up Time", form::reading, 1.0, kElapsedSeconds, 0, read_uptime},
    {"Processor", "% Processor Time", form::rate, 100.0, kPercentTime, 0, read_processor_time},
    {"Network Interface", "Bytes Total/sec", form::rate, 1.0, kBulkPerSecond, 100, read_interface},
    {"Network Interface", "Packets/sec", form::rate, 1.0, kPerSecond, 101, read_interface},
    {"Network Interface", "Packets Received/sec", form::rate, 1.0, kPerSecond, 1, read_interface},
    {"Network Interface", "Packets Sent/sec", form::rate, 1.0, kPerSecond, 9, read_interface},
    {"Network Interface", "Current Bandwidth", form::reading, 1.0, kLargeRawCount, 0,
     read_bandwidth},
    {"Network Interface", "Bytes Received/sec", form::rate, 1.0, kBulkPerSecond, 0, read_interface},
    {"Network Interface", "Packets Received Discarded", form::reading, 1.0, kRawCount, 3,
     read_interface_count},
    {"Network Interface", "Packets Received Errors", form::reading, 1.0, kRawCount, 2,
     read_interface_count},
    {"Network Interface", "Bytes Sent/sec", form::rate, 1.0, kBulkPerSecond, 8, read_interface},
    {"Network Interface", "Packets Outbound Discarded", form::reading, 1.0, kRawCount, 11,
     read_interface_count},
    {"Network Interface", "Packets Outbound Errors", form::reading, 1.0, kRawCount, 10,
     read_interface_count},
    {"PhysicalDisk", "% Disk Read Time", form::rate, 0.1, kPercentTime, 3, read_disk},
    {"PhysicalDisk", "% Disk Write Time", form::rate, 0.1, kPercentTime, 7, read_disk},
    {"PhysicalDisk", "% Idle Time", form::idle_percent, 0.1, kPercentTime, 9, read_disk},
    {"PhysicalDisk", "Avg. Disk Queue Length", form::rate, 0.001, kQueueLength, 10, read_disk},
    {"PhysicalDisk", "Avg. Disk Read Queue Length", form::rate, 0.001, kQueueLength, 3, read_disk},
    {"PhysicalDisk", "Avg. Disk Write Queue Length", form::rate, 0.001, kQueueLength, 7, read_disk},
    {"PhysicalDisk", "Avg. Disk sec/Read", form::average, 0.001, kAverageSeconds, 300,
     read_disk_per_operation},
    {"PhysicalDisk", "Avg. Disk sec/Write", form::average, 0.001, kAverageSeconds, 704,
     read_disk_per_operation},
    {"PhysicalDisk", "Disk Reads/sec", form::rate, 1.0, kPerSecond, 0, read_disk},
    {"PhysicalDisk", "Disk Read Bytes/sec", form::rate, 512.0, kBulkPerSecond, 2, read_disk},
    {"PhysicalDisk", "Disk Writes/sec", form::rate, 1.0, kPerSecond, 4, read_disk},
    {"PhysicalDisk", "Disk Write Bytes/sec", form::rate, 512.0, kBulkPerSecond, 6, read_disk},
    {"PhysicalDisk", "Split IO/Sec", form::reading, 1.0, kPerSecond, 0, read_disk_zero},
};

// The instances of the objects that have them; 0 or the errno.
int processor_instances(std::vector<std::string>& out) {
    std::string stat;
    if (int e = read_source("/proc/stat", stat)) return e;
    // Added after the source has been read, so that a failure leaves the list without entries.
    out.push_back("_Total");
    std::size_t at = 0;
    while (at < stat.size()) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string::npos) end = stat.size();
        // May point beyond the end of a short last line; the comparisons with end here and below
        // keep such an index from being used.
        std::size_t digits = at + 3;
        while (digits < end && stat[digits] >= '0' && stat[digits] <= '9') ++digits;
        // The aggregate line "cpu " has no digits and is passed over, as "_Total" already stands
        // for it; "cpu12 " gives the instance "12".
        if (stat.compare(at, 3, "cpu") == 0 && digits > at + 3 && digits < end &&
            stat[digits] == ' ')
            out.push_back(stat.substr(at + 3, digits - at - 3));
        at = end + 1;
    }
    return 0;
}

int interface_instances(std::vector<std::string>& out) {
    std::string text;
    if (int e = read_source("/proc/net/dev", text)) return e;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        const std::size_t bar = line.find('|');
        // In a heading line a bar separates the column groups, so a colon that comes after a bar
        // does not end an interface name.
        if (colon == std::string::npos || (bar != std::string::npos && bar < colon)) continue;
        const std::size_t first = line.find_first_not_of(' ');
        if (first < colon) out.push_back(line.substr(first, colon - first));
    }
    return 0;
}

int disk_instances(std::vector<std::string>& out) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(source_path("/sys/block"), ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code exists;
        // Block devices without a "device" entry, such as loop devices, are left out. A failure of
        // this test counts as no entry and does not end the listing, because it has an error code
        // of its own.
        if (std::filesystem::exists(it->path() / "device", exists))
            names.push_back(it->path().filename().string());
    }
    // An error while opening or stepping through the directory ends the loop and is reported here,
    // before anything has been put into out.
    if (ec) return ec.value();
    // The order of a directory listing is unspecified, so sorting makes the numbers repeatable:
    // sdb and sda become "0 sda" and "1 sdb". Adding or removing a disk can still shift them.
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i)
        out.push_back(std::to_string(i) + " " + names[i]);
    return 0;
}

struct counter_object {
    const char* name;
    int (*instances)(std::vector<std::string>& out);  // none: no instances
};

const counter_object kObjects[] = {
    {"System", nullptr},
    {"Processor", processor_instances},
    {"Network Interface", interface_instances},
    {"PhysicalDisk", disk_instances},
};

const counter_object* find_object(const std::string& name) {
    for (const counter_object& o : kObjects)
        if (name == o.name) return &o;
    return nullptr;
}

// Object names and counter names share this one test; whether an object really has a given counter
// is decided later by find_source.
bool known_name(const std::string& name) {
    if (find_object(name) != nullptr) return true;
    for (const counter_source& s : kSources)
        if (name == s.name) return true;
    return false;
}

const counter_source* find_source(const std::string& object,
                                  const std::optional<std::string>& instance,
                                  const std::string& name) {
    const counter_object* o = find_object(object);
    // An instance must be given exactly when the object has instances: "System" with "_Total" is
    // refused, and so is "Processor" without an instance.
    if (o == nullptr || (o->instances == nullptr) != !instance.has_value()) return nullptr;
    const counter_source* found = nullptr;
    for (const counter_source& s : kSources)
        if (object == s.object && name == s.name) found = &s;
    if (found == nullptr || !instance) return found;
    std::vector<std::string> instances;
    // A list that cannot be read counts like an unknown instance: the caller sees no counter and
    // does not learn the errno.
    if (o->instances(instances) != 0) return nullptr;
    return std::find(instances.begin(), instances.end(), *instance) != instances.end() ? found
                                                                                       : nullptr;
}

enum class collected { ok, no_data, failed };

// Takes one sample. error receives 0, the errno or kInstanceGone; on anything but 0 the counter
// keeps its earlier samples, so the next successful read measures from the last good one.
collected collect(counter& c, int& error) {
    counter_sample sample;
    error = c.source->read(c.instance, c.source->argument, sample);
    if (error == kInstanceGone) return collected::no_data;
    if (error != 0) return collected::failed;
    // The older sample has to be saved before current is overwritten. After the first sample,
    // previous still holds zeros, which is why formatted asks for samples to be 2.
    c.previous = c.current;
    c.current = sample;
    if (c.samples < 2) ++c.samples;
    return collected::ok;
}

// The value of the last samples; false when a rate has no two samples
// whose base grew.
bool formatted(const counter& c, double& value) {
    if (c.source->form == counter_form::reading) {
        value = c.current.value;
        return true;
    }
    if (c.samples < 2) return false;
    const double base = c.current.base - c.previous.base;
    // No growth of the base would mean a division by zero. For an average it means that no
    // operation took place, which is reported as 0; for the other ratios it is no result, and
    // get_counter_value tries another sample.
    if (base <= 0) {
        if (c.source->form != counter_form::average) return false;
        value = 0;
        return true;
    }
    // For "Avg. Disk sec/Read", 50 ms more over 10 more reads give 50 / 10 * 0.001 = 0.005
    // seconds.
    value = (c.current.value - c.previous.value) / base * c.source->scale;
    // With 300 ms of disk activity in one second the scaled rate is 300 * 0.1 = 30, so the idle
    // share is 70 percent.
    if (c.source->form == counter_form::idle_percent) value = 100.0 - value;
    return true;
}

}  // namespace

const char* counter_status_name(uint32_t status) {
    switch (status) {
        case kCounterMemoryAllocationFailure:
            return "PDH_MEMORY_ALLOCATION_FAILURE";
        case kCounterInvalidHandle:
            return "PDH_INVALID_HANDLE";
        case kCounterInvalidArgument:
            return "PDH_INVALID_ARGUMENT";
        case kCounterFunctionNotFound:
            return "PDH_FUNCTION_NOT_FOUND";
        case kCounterNoCounterName:
            return "PDH_CSTATUS_NO_COUNTERNAME";
        case kCounterBadCounterName:
            return "PDH_CSTATUS_BAD_COUNTERNAME";
        case kCounterNoCounter:
            return "PDH_CSTATUS_NO_COUNTER";
        case kCounterNoMachine:
            return "PDH_CSTATUS_NO_MACHINE";
        default:
            return "Unknown error";
    }
}

void counter_deleter::operator()(counter* c) const { free_counter(c); }

bool load_counter_names() { return true; }

// On an unknown name out keeps its former content, unlike in the opposite translation, which
// clears it first.
bool translate_counter_name_to_national(std::string& out, std::size_t size,
                                        const std::string& english) {
    if (!known_name(english)) {
        log(2, "translate_counter_name_to_national \"%s\": not found", english.c_str());
        return false;
    }
    // Leaves room for a terminator within size, so 128 allows 127 characters; the test for 0 keeps
    // size - 1 from wrapping to a huge length.
    out = english.substr(0, size > 0 ? size - 1 : 0);
    log(-1, "translate_counter_name_to_national \"%s\" -> \"%s\"", english.c_str(), out.c_str());
    return true;
}

bool translate_counter_name_to_english(std::string& out, std::size_t size,
                                       const std::string& national) {
    // Cleared before national is read, so the two arguments must not be the same string.
    out.clear();
    if (!known_name(national)) {
        log(2, "translate_counter_name_to_english \"%s\": not found", national.c_str());
        return false;
    }
    out = national.substr(0, size > 0 ? size - 1 : 0);
    log(-1, "translate_counter_name_to_english \"%s\" -> \"%s\"", national.c_str(), out.c_str());
    return true;
}

// Gives an owned counter without samples, or none when find_source refuses the names; report
// decides whether the refusal is logged.
counter_ptr create_counter(const std::string& object, const std::optional<std::string>& instance,
                           const std::string& name, bool report) {
    std::string path =
        instance ? "\\" + object + "(" + *instance + ")\\" + name : "\\" + object + "\\" + name;
    if (path.size() > kMaxPath) path.resize(kMaxPath);
    const counter_source* source = find_source(object, instance, name);
    if (source == nullptr) {
        if (report)
            log(2, "Error (%s) adding counter \"%s\" to query",
                counter_status_name(kCounterNoCounter), path.c_str());
        return nullptr;
    }
    counter_ptr c(new counter);
    c->path = std::move(path);
    c->source = source;
    // An object without instances gets the empty string, which read_processor_time takes as the
    // aggregate line.
    c->instance = instance.value_or("");
    return c;
}

counter_ptr create_named_counter(const std::string& object,
                                 const std::optional<std::string>& instance,
                                 const std::string& name, bool report) {
    std::string national_object;
    std::string national_name;
    // An unknown object or counter name ends here with the translation's own log line, whatever
    // report says; report governs the message of create_counter alone.
    if (!translate_counter_name_to_national(national_object, kNameBuffer, object)) return nullptr;
    if (!translate_counter_name_to_national(national_name, kNameBuffer, name)) return nullptr;
    return create_counter(national_object, instance, national_name, report);
}

// Tries at most two samples per call. The first read of a ratio collects, finds one sample, pauses
// and collects again; later reads normally collect once. value is written on success alone, so
// after an error it holds what the caller put there.
std::optional<counter_error> get_counter_value(double& value, counter& c) {
    int error = 0;
    collected status = collect(c, error);
    for (int attempt = 0;; ++attempt) {
        if (status == collected::no_data)
            return counter_error{format_message("Couldn't collect query data for %s: The query "
                                                "does not currently contain any counters.",
                                                c.path.c_str()),
                                 true};
        if (status == collected::failed)
            return counter_error{format_message("Couldn't collect query data for %s: %s",
                                                c.path.c_str(), system_message(error))};
        if (formatted(c, value)) return std::nullopt;
        // The second attempt has failed as well, for instance because the base did not grow during
        // the pause; giving up here keeps the loop finite.
        if (attempt > 0)
            return counter_error{
                "Got INVALID_DATA from GetFormattedCounterValue() in get_counter_value()"};
        // Holds up the calling thread through the host sources' pause. Without it the two samples
        // would lie so close together that the uptime might not have grown.
        sources().pause(kSecondSamplePauseMs);
        status = collect(c, error);
    }
}

int enum_counter_objects(std::vector<std::string>& objects) {
    objects.clear();
    for (const counter_object& o : kObjects) objects.push_back(o.name);
    return 0;
}

int enum_object_items(const std::string& object, std::vector<std::string>& counters,
                      std::vector<std::string>& instances) {
    counters.clear();
    instances.clear();
    const counter_object* o = find_object(object);
    // An unknown object leaves both lists empty, as they were cleared above.
    if (o == nullptr) return ENOENT;
    for (const counter_source& s : kSources)
        if (object == s.object) counters.push_back(s.name);
    if (o->instances != nullptr) {
        if (int e = o->instances(instances)) {
            // The instance functions add nothing before they have read their source, so after this
            // both lists are empty and a caller gets no half-filled answer.
            counters.clear();
            return e;
        }
    }
    return 0;
}

// Needs a counter whose source is set, as create_counter does for the ones it returns.
uint32_t counter_type(const counter& c) { return c.source->type; }

void free_counter(counter* c) { delete c; }

void set_counter_state(devnode& node, counter_ptr c) {
    if (!c) return;
    // The former state must be released while its data and release function are still in place;
    // the lines below overwrite them.
    release_state(node.state);
    // Ownership passes from the smart pointer to the state here, and from then on
    // free_counter_state is what frees the counter.
    node.state.data = c.release();
    node.state.release = free_counter_state;
    node.state.kind = kCounterStateKind;
}

// The cast relies on the kind tag: set_counter_state stores the tag together with a counter
// pointer, so state of another kind must not come through here.
counter* counter_state(devnode& node) {
    return static_cast<counter*>(state_of_kind(node, kCounterStateKind));
}

void free_counter_state(check_state& state) {
    // Tested before the cast, because data under another tag points to a different type and must
    // not be deleted as a counter.
    if (state.kind != kCounterStateKind)
        fatal_error("Internal consistency error in free_counter_state()");
    free_counter(static_cast<counter*>(state.data));
    // Leaves no dangling pointer in the state; a second call would then delete null, which has no
    // effect.
    state.data = nullptr;
}

}  // namespace agent
