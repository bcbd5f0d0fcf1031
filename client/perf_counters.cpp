#include "client/perf_counters.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/agent_log.h"
#include "client/fatal_error.h"
#include "client/host_sources.h"
#include "common/errors.h"

namespace agent {

// One counter the agent can read: its names, how its value is formed, and
// the reading of one sample (0 or the errno).
struct counter_source {
    const char* object;
    const char* instance;  // none: the object has no instances
    const char* name;
    bool ratio;    // growth of value per growth of base between two samples
    double scale;  // the ratio's factor
    int (*read)(const std::string& instance, counter_sample& sample);
};

namespace {

constexpr std::size_t kMaxPath = 199;
constexpr std::size_t kNameBuffer = 128;
constexpr int kSecondSamplePauseMs = 1000;
// What a reading gives when the counter's instance no longer exists.
constexpr int kInstanceGone = -1;

// The numbers after the first word of the line of /proc/stat that begins
// with key, as many as fit; the count read, or -1 when there is no such
// line.
int stat_numbers(const std::string& stat, std::string_view key, double* out, int capacity) {
    std::size_t at = 0;
    while (at < stat.size()) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string::npos) end = stat.size();
        const std::string_view line(stat.data() + at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ') {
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
    return end == text.c_str() ? EINVAL : 0;
}

// Busy processor time per total time of the aggregate "cpu" line; idle and
// waiting for input count as not busy.
int read_processor_time(const std::string&, counter_sample& sample) {
    std::string stat;
    if (int e = read_source("/proc/stat", stat)) return e;
    double fields[8] = {};
    if (stat_numbers(stat, "cpu", fields, 8) < 4) return EINVAL;
    double total = 0;
    for (double f : fields) total += f;
    sample.value = total - fields[3] - fields[4];
    sample.base = total;
    return 0;
}

int read_context_switches(const std::string&, counter_sample& sample) {
    std::string stat;
    if (int e = read_source("/proc/stat", stat)) return e;
    double switches = 0;
    if (stat_numbers(stat, "ctxt", &switches, 1) != 1) return EINVAL;
    sample.value = switches;
    return read_uptime_seconds(sample.base);
}

int read_uptime(const std::string&, counter_sample& sample) {
    return read_uptime_seconds(sample.value);
}

const counter_source kSources[] = {
    {"System", nullptr, "% Total Processor Time", true, 100.0, read_processor_time},
    {"Processor", "_Total", "% Processor Time", true, 100.0, read_processor_time},
    {"System", nullptr, "Context Switches/sec", true, 1.0, read_context_switches},
    {"System", nullptr, "System Up Time", false, 1.0, read_uptime},
};

bool known_name(const std::string& name) {
    for (const counter_source& s : kSources)
        if (name == s.object || name == s.name) return true;
    return false;
}

const counter_source* find_source(const std::string& object,
                                  const std::optional<std::string>& instance,
                                  const std::string& name) {
    for (const counter_source& s : kSources) {
        if (object != s.object || name != s.name) continue;
        if ((s.instance == nullptr) != !instance.has_value()) continue;
        if (instance && *instance != s.instance) continue;
        return &s;
    }
    return nullptr;
}

enum class collected { ok, no_data, failed };

collected collect(counter& c, int& error) {
    counter_sample sample;
    error = c.source->read(c.instance, sample);
    if (error == kInstanceGone) return collected::no_data;
    if (error != 0) return collected::failed;
    c.previous = c.current;
    c.current = sample;
    if (c.samples < 2) ++c.samples;
    return collected::ok;
}

// The value of the last samples; false when a ratio has no two samples
// whose base grew.
bool formatted(const counter& c, double& value) {
    if (!c.source->ratio) {
        value = c.current.value;
        return true;
    }
    if (c.samples < 2) return false;
    const double base = c.current.base - c.previous.base;
    if (base <= 0) return false;
    value = (c.current.value - c.previous.value) / base * c.source->scale;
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

bool translate_counter_name_to_national(std::string& out, std::size_t size,
                                        const std::string& english) {
    if (!known_name(english)) {
        log(2, "translate_counter_name_to_national \"%s\": not found", english.c_str());
        return false;
    }
    out = english.substr(0, size > 0 ? size - 1 : 0);
    log(-1, "translate_counter_name_to_national \"%s\" -> \"%s\"", english.c_str(), out.c_str());
    return true;
}

bool translate_counter_name_to_english(std::string& out, std::size_t size,
                                       const std::string& national) {
    out.clear();
    if (!known_name(national)) {
        log(2, "translate_counter_name_to_english \"%s\": not found", national.c_str());
        return false;
    }
    out = national.substr(0, size > 0 ? size - 1 : 0);
    log(-1, "translate_counter_name_to_english \"%s\" -> \"%s\"", national.c_str(), out.c_str());
    return true;
}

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
    c->instance = instance.value_or("");
    return c;
}

counter_ptr create_named_counter(const std::string& object,
                                 const std::optional<std::string>& instance,
                                 const std::string& name, bool report) {
    std::string national_object;
    std::string national_name;
    if (!translate_counter_name_to_national(national_object, kNameBuffer, object)) return nullptr;
    if (!translate_counter_name_to_national(national_name, kNameBuffer, name)) return nullptr;
    return create_counter(national_object, instance, national_name, report);
}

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
        if (attempt > 0)
            return counter_error{
                "Got INVALID_DATA from GetFormattedCounterValue() in get_counter_value()"};
        sources().pause(kSecondSamplePauseMs);
        status = collect(c, error);
    }
}

void free_counter(counter* c) { delete c; }

void set_counter_state(devnode& node, counter_ptr c) {
    if (!c) return;
    release_state(node.state);
    node.state.data = c.release();
    node.state.release = free_counter_state;
    node.state.kind = kCounterStateKind;
}

counter* counter_state(devnode& node) {
    return static_cast<counter*>(state_of_kind(node, kCounterStateKind));
}

void free_counter_state(check_state& state) {
    if (state.kind != kCounterStateKind)
        fatal_error("Internal consistency error in free_counter_state()");
    free_counter(static_cast<counter*>(state.data));
    state.data = nullptr;
}

}  // namespace agent
