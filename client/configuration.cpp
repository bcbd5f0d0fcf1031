#include "client/configuration.h"

#include <cstdio>

#include "client/agent_log.h"
#include "client/fatal_error.h"
#include "client/log_checks.h"

namespace agent {

namespace {

constexpr check_description kDescriptions[] = {
#define CHECK_DESCRIPTION(number, good, warn, alert) {number, good, warn, alert},
#include "client/check_descriptions.def"
#undef CHECK_DESCRIPTION
};

constexpr std::size_t kServerListSize = 1024;
// The server list holds at most 255 entries.
constexpr int kMaxServers = 255;

std::string unexpected_tag(uint32_t tag) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Got unexpected tag %d from server",
                  static_cast<int>(tag));
    return buffer;
}

// A name the server list can carry as it is: no separator of the list, no
// port separator.
bool fits_server_list(const std::string& name) {
    return !name.empty() && name.find_first_of(",: \t") == std::string::npos;
}

error_text read_server_list(ber_io& io, std::string& list) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    if (tag != kTagSequence) return std::string("Wrong tag in registration");
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (!indefinite) return std::string("Not indefinite length in registration");
    int entries = 0;
    for (;;) {
        if (error_text e = read_tag(io, tag)) return e;
        if (tag == 0) break;
        std::string name;
        int32_t port = 0;
        if (error_text e = read_server_name_port(io, name, port, tag)) return e;
        const std::string entry = name + ":" + std::to_string(port) + ",";
        if (!fits_server_list(name) || entries >= kMaxServers ||
            list.size() + entry.size() >= kServerListSize)
            continue;
        list += entry;
        ++entries;
    }
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length != 0)
        return std::string("List not terminated correctly in registration");
    return std::nullopt;
}

error_text ask_hardware_scan(ber_io& io, agent_session& s) {
    if (error_text e = write_hw_scan_req(io)) return e;
    if (error_text e = io.flush()) return e;
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) {
        log(2,
            "Couldn't read HWScan response. Server doesn't seem to support HWScan notifications. "
            "This feature will be disabled until the agent is restarted");
        s.hwscan_supported = false;
        return e;
    }
    if (tag == kTagHWScanResp) {
        bool nack = false;
        if (error_text e = read_hw_scan_resp(io, nack, tag)) return e;
        if (nack) log(2, "HWScan. Server returned NACK");
        return std::nullopt;
    }
    log(2, "%s", unexpected_tag(tag).c_str());
    // The element is passed over, so that the answer to the configuration
    // is read where it starts.
    return skip_value(io, tag);
}

}  // namespace

std::span<const check_description> check_descriptions() { return kDescriptions; }

error_text configure(ber_io& io, agent_session& s, bool scan_wanted) {
    if (scan_wanted && s.hwscan_supported)
        if (error_text e = ask_hardware_scan(io, s)) return e;

    const agent_version version;
    if (error_text e = write_configure_req_incomplete(io, version))
        return "Error at send CONFIGURE: " + *e;
    log(-1, "Registering buildno %i", version.build_number);
    if (error_text e = write_seq_begin(io)) return e;
    for (const clinfo& line : s.host_info)
        if (error_text e = write_host_info_line(io, line)) return e;
    if (error_text e = write_end_of_contents(io)) return e;

    if (!scan_wanted) {
        const uint8_t empty[8] = {0x30, 0x80, 0x00, 0x00, 0x30, 0x80, 0x00, 0x00};
        if (error_text e = io.write(empty, sizeof empty)) return e;
    } else {
        log(0, "Commencing hardware scan");
        devtree_list found = hardware_scan(s.checks);
        log(0, "Hardware scan complete");
        if (count_devnodes(found) == 0 &&
            s.checks.simulation.active != simulation_settings::mode::fake_results)
            fatal_error("This agent is not able to monitor *anything* on this host");
        log(0, "Agent has devices to monitor");
        if (error_text e = write_check_group_list(io, found)) return e;
        found.clear();
        if (error_text e = write_check_description_list(io, check_descriptions())) return e;
    }
    if (error_text e = write_end_of_contents(io)) return e;
    if (error_text e = io.flush()) return e;

    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) {
        log(2, "Error reading Configure response");
        return e;
    }
    if (tag == kTagNegotiateNack) {
        std::string reason;
        if (error_text e = read_negotiate_nack(io, reason, tag)) return e;
        return reason;
    }
    if (tag != kTagConfigureResp) return unexpected_tag(tag);
    std::string id;
    int32_t frequency = 0;
    if (error_text e = read_configure_resp_incomplete(io, id, frequency, tag)) return e;
    s.conf.checkin_interval = frequency;
    if (s.conf.host_id && *s.conf.host_id != id) s.conf.host_id.reset();
    if (!s.conf.host_id) {
        s.conf.host_id = id;
        if (error_text e = s.vars.set("host_id", id)) return e;
        if (error_text e = s.vars.write(false)) log(3, "%s", e->c_str());
    }

    std::string servers;
    if (error_text e = read_server_list(io, servers)) return e;
    if (!servers.empty()) {
        s.conf.server_list = servers;
        s.conf.servers = parse_server_list(servers);
        s.server_changed = true;
        if (s.current_server >= s.conf.server_count()) s.current_server = 0;
        if (error_text e = s.vars.set("server_list_cluster", servers)) return e;
        if (error_text e = s.vars.write(false)) log(3, "%s", e->c_str());
    }

    devtree_list tree;
    if (error_text e = read_devtree_list(io, tree, nullptr)) return e;
    if (error_text e = skip_to_eol(io)) return e;
    if (!s.device_tree.empty()) carry_state_over(s.device_tree, tree);
    s.device_tree = std::move(tree);
    resolve_log_forwards(s.device_tree);

    if (devtree* log_group = find_top(s.device_tree, "log"); log_group == nullptr) {
        log(0, "Server sent no LogCheck group");
    } else {
        bool forward = false;
        for (const auto& child : log_group->children)
            forward = forward || child->name == "/forward";
        if (!forward) log(0, "Server sent no LogCheck forward group");
    }
    log(1, "Instructed by server to perform %u checks",
        static_cast<unsigned>(count_devnodes(s.device_tree)));
    return std::nullopt;
}

}  // namespace agent
