// The agent's performance counters: a counter is named by object, instance
// and counter ("System", none, "Context Switches/sec"), read from /proc and
// /sys below the host sources' root, and kept in a devnode's check state so
// that a rate measures the time between two checks. The names are the
// English ones the server's configuration uses; this system has no other
// language for them, so both translations are the identity over the names
// the agent knows.
//
// A counter is either a reading of one sample (an uptime) or a ratio of the
// growth of two values between two samples (busy processor time per total
// time, context switches per second of uptime). A ratio read for the first
// time takes its second sample after a pause of one second; later reads use
// the sample of the read before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/device_tree.h"

namespace agent {

// The kind tag of a counter kept as check state.
constexpr uint32_t kCounterStateKind = 0x54AD8921;

// Counter statuses and their names in messages; any other is "Unknown error".
enum counter_status : uint32_t {
    kCounterMemoryAllocationFailure = 0xC0000BBB,
    kCounterInvalidHandle = 0xC0000BBC,
    kCounterInvalidArgument = 0xC0000BBD,
    kCounterFunctionNotFound = 0xC0000BBE,
    kCounterNoCounterName = 0xC0000BBF,
    kCounterBadCounterName = 0xC0000BC0,
    kCounterNoCounter = 0xC0000BB9,
    kCounterNoMachine = 0x800007D0,
};
const char* counter_status_name(uint32_t status);

struct counter_source;

// Two values of one sample: the reading (or the numerator's count) and the
// denominator's count of a ratio.
struct counter_sample {
    double value = 0;
    double base = 0;
};

// A counter: its path ("\System\Context Switches/sec", "\Processor(_Total)\%
// Processor Time", at most 199 characters), what it reads, and its last two
// samples.
struct counter {
    std::string path;
    const counter_source* source = nullptr;
    std::string instance;
    int samples = 0;  // 0, 1 or 2 (the last two)
    counter_sample previous;
    counter_sample current;
};

struct counter_deleter {
    void operator()(counter* c) const;
};
using counter_ptr = std::unique_ptr<counter, counter_deleter>;

// What a failed read says. The error that the counter's object has gone is
// marked no_counters; callers tell it from every other error by the mark.
struct counter_error {
    std::string text;
    bool no_counters = false;
};

// True: the names are known (always, they are built in).
bool load_counter_names();
// The name in the system's language into out, cut to size - 1 characters;
// false for a name the agent does not know ("translate_counter_name_to_
// national \"%s\": not found", level 2).
bool translate_counter_name_to_national(std::string& out, std::size_t size,
                                        const std::string& english);
// The English name; out is empty on failure.
bool translate_counter_name_to_english(std::string& out, std::size_t size,
                                       const std::string& national);

// The counter of that object, instance (none) and counter, or none for a
// path the agent cannot read (with report set: "Error (%s) adding counter
// \"%s\" to query", level 2, with the status name).
counter_ptr create_counter(const std::string& object, const std::optional<std::string>& instance,
                           const std::string& name, bool report);
// The same by English names, each translated first.
counter_ptr create_named_counter(const std::string& object,
                                 const std::optional<std::string>& instance,
                                 const std::string& name, bool report);

// What the agent can count, as an enumeration of objects would list it:
// "System", "Processor" ("_Total" and one instance per processor of
// /proc/stat), "Network Interface" (the interfaces of /proc/net/dev) and
// "PhysicalDisk" ("<n> <name>" for the block devices of /sys/block that
// have a device, numbered from 0 in name order). 0 or the errno of the
// source that could not be read (ENOENT for an unknown object).
int enum_counter_objects(std::vector<std::string>& objects);
int enum_object_items(const std::string& object, std::vector<std::string>& counters,
                      std::vector<std::string>& instances);

// The display types in the top four bits of a counter type.
constexpr uint32_t kPerfDisplayMask = 0xF0000000;
constexpr uint32_t kPerfDisplayPerSec = 0x10000000;
constexpr uint32_t kPerfDisplayPercent = 0x20000000;
constexpr uint32_t kPerfDisplaySeconds = 0x30000000;
uint32_t counter_type(const counter& c);

// Takes a new sample and gives the counter's value.
std::optional<counter_error> get_counter_value(double& value, counter& c);

void free_counter(counter* c);

// Makes the counter the devnode's check state; none leaves the devnode as
// it is.
void set_counter_state(devnode& node, counter_ptr c);
// The counter of the devnode's state, or none.
counter* counter_state(devnode& node);
// The release function of a counter state; another kind tag ends the agent
// with "Internal consistency error in free_counter_state()".
void free_counter_state(check_state& state);

}  // namespace agent
