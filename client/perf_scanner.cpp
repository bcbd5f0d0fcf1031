#include "client/perf_scanner.h"

#include <strings.h>

#include <cstring>

#include "client/agent_log.h"
#include "client/perf_counters.h"
#include "common/errors.h"

namespace agent {

namespace {

constexpr std::size_t kNameBuffer = 128;
constexpr std::size_t kMaxKey = 127;
constexpr std::size_t kMaxCounterPath = 2047;
constexpr int32_t kPerfDescription = 19;

bool ends_with_nocase(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && ::strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The byte size of a list of NUL-terminated names ended by an empty name.
int list_bytes(const std::vector<std::string>& names) {
    std::size_t bytes = 1;
    for (const std::string& n : names) bytes += n.size() + 1;
    return static_cast<int>(bytes);
}

std::string english_or_national(const std::string& national, const char* what) {
    std::string english;
    if (translate_counter_name_to_english(english, kNameBuffer, national) && !english.empty())
        return english;
    log(1, "Creating %s with national name : %s", what, national.c_str());
    return national;
}

}  // namespace

bool has_word_prefix(const char* start, const char* end, const char* word) {
    const std::size_t n = std::strlen(word);
    for (const char* p = start; p < end; ++p) {
        if (p != start && p[-1] != ' ') continue;
        if (static_cast<std::size_t>(end - p) >= n && ::strncasecmp(p, word, n) == 0) return true;
    }
    return false;
}

const char* perf_counter_unit(const std::string& name, uint32_t counter_type) {
    const char* begin = name.c_str();
    const char* end = begin + name.size();
    if (ends_with_nocase(name, "(ms)")) return "ms";
    if (ends_with_nocase(name, "(KB)")) return "kB";
    switch (counter_type & kPerfDisplayMask) {
        case kPerfDisplayPerSec:
            return has_word_prefix(begin, end, "Bytes") ? "B/s" : "/s";
        case kPerfDisplayPercent:
            return "1%";
        case kPerfDisplaySeconds:
            return "s";
        default:
            break;
    }
    if (has_word_prefix(begin, end, "Bytes")) return "B";
    return nullptr;
}

std::string perf_instance_key(const std::vector<std::string>& instances, std::size_t index) {
    int earlier = 0;
    for (std::size_t i = 0; i < index; ++i)
        if (instances[i] == instances[index]) ++earlier;
    std::string key = earlier == 0
                          ? instances[index]
                          : std::string(format_message("%s#%d", instances[index].c_str(), earlier));
    if (key.size() > kMaxKey) key.resize(kMaxKey);
    return key;
}

devnode_list retrieve_counters(const std::vector<std::string>& counters, const std::string& object,
                               const std::optional<std::string>& instance_key) {
    devnode_list list;
    for (const std::string& name : counters) {
        std::string path = instance_key ? "\\" + object + "(" + *instance_key + ")\\" + name
                                        : "\\" + object + "\\" + name;
        if (path.size() > kMaxCounterPath) path.resize(kMaxCounterPath);
        counter_ptr c = create_counter(object, instance_key, name, false);
        if (!c) {
            log(-1, "Counter :     %s, PdhAddCounter() failed", name.c_str());
            continue;
        }
        const uint32_t type = counter_type(*c);
        std::unique_ptr<devnode> node = alloc_devnode();
        node->id = english_or_national(name, "counter");
        node->comment = "";
        node->type = kRealContinuous;
        node->description = kPerfDescription;
        const char* unit = perf_counter_unit(node->id, type);
        if (unit != nullptr) node->unit = unit;
        log(-1, "Counter :     %s, %s, type=0x%08x", name.c_str(), unit != nullptr ? unit : "",
            type);
        push_head(list, std::move(node));
    }
    return list;
}

error_text scan_perfcnts(devtree& root, check_context& context) {
    const int level = context.conf != nullptr ? static_cast<int>(context.conf->perf_cnt_level) : 0;
    log(-1, "In scan_perfcnts, detail level=%d", level);
    std::vector<std::string> objects;
    if (int e = enum_counter_objects(objects))
        return format_message("Error getting size for performance counter objects: %s",
                              system_message(e));
    if (objects.empty()) return "No performance counter objects found (objsize == 0)";
    log(-1, "Allocating %d bytes in scan_perfcnts", list_bytes(objects));
    devtree* perf = nullptr;
    for (const std::string& object : objects) {
        if (object.empty()) break;
        log(-1, "Object  : %s", object.c_str());
        std::vector<std::string> counters;
        std::vector<std::string> instances;
        // An object whose lists cannot be read has no counters to offer.
        if (enum_object_items(object, counters, instances) != 0) {
            counters.clear();
            instances.clear();
        }
        if (counters.empty()) log(-1, "counter_size is zero, setting to 1");
        if (instances.empty()) log(-1, "instance_size is zero, setting to 1");
        log(-1, "Allocating %d bytes for counters in scan_perfcnts", list_bytes(counters));
        log(-1, "Allocating %d bytes for instances in scan_perfcnts", list_bytes(instances));
        if (counters.empty()) continue;
        if (perf == nullptr) {
            perf = find_or_create_child(root, "perf", "Performance Counters");
            if (perf == nullptr) return "Couldn't allocate devtree_child mem";
        }
        if (instances.empty()) {
            devnode_list list = retrieve_counters(counters, object, std::nullopt);
            if (list.empty()) continue;
            const std::string name = english_or_national(object, "object");
            devtree* group = find_or_create_child(*perf, name, name);
            if (group == nullptr) return "Couldn't allocate devtree_child mem";
            group->name_template = "Performance counter \\%1l\\%2l";
            attach_devnodes(*group, std::move(list));
            continue;
        }
        devtree* group = nullptr;
        for (std::size_t i = 0; i < instances.size(); ++i) {
            const std::string key = perf_instance_key(instances, i);
            log(-1, "Instance:   %s", key.c_str());
            devnode_list list = retrieve_counters(counters, object, key);
            if (list.empty()) continue;
            if (group == nullptr) {
                const std::string name = english_or_national(object, "object");
                group = find_or_create_child(*perf, name, name);
                if (group == nullptr) return "Couldn't allocate devtree_child mem";
                group->flags |= 1u;
                group->name_template = "Performance counter \\%1l(%2l)\\%3l";
            }
            devtree* instance = find_or_create_child(*group, key, key);
            if (instance == nullptr) return "Couldn't allocate devtree_child mem";
            attach_devnodes(*instance, std::move(list));
        }
    }
    return std::nullopt;
}

check_outcome check_perfcnt(devnode& node, resnode* result, check_context&) {
    counter* c = counter_state(node);
    if (c == nullptr) {
        log(-1, "Creating counter: \"%s\"", node.id.c_str());
        const devtree* group = node.group;
        // A devnode right below a top-level group names no object.
        if (group == nullptr || group->parent == nullptr)
            return check_outcome::failed("Error creating new counter");
        if (group->parent->parent == nullptr)
            set_counter_state(node, create_named_counter(group->name, std::nullopt, node.id, true));
        else
            set_counter_state(
                node, create_named_counter(group->parent->name, group->name, node.id, true));
        c = counter_state(node);
        if (c == nullptr) return check_outcome::failed("Error creating new counter");
    }
    double value = 0;
    std::optional<counter_error> e = get_counter_value(value, *c);
    if (!e) {
        result->real_value = value;
        return check_outcome::done();
    }
    if (e->no_counters) {
        release_state(node.state);
        return check_outcome::failed(format_message(
            "Get value for counter failed and caused reset of counter state: %s", e->text.c_str()));
    }
    return check_outcome::failed(
        format_message("Could not get counter value: %s", e->text.c_str()));
}

}  // namespace agent
