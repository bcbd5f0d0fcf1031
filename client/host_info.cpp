/*
 * Builds the host description as a flat list of label and value lines. get_host_info runs the
 * sections one after another and appends to one vector through add, so the order of the calls is
 * the order of the report. Files are read through read_source and read_source_line, while the
 * machine name and the adapters come from the functions in sources(). A source that cannot be read
 * costs a line or gives a word such as Unknown or Disabled, and the rest of the report is still
 * built.
 */
#include "client/host_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "client/agent_log.h"
#include "client/host_sources.h"
#include "client/resource_scanners.h"
#include "common/banner.h"
#include "common/ipv4.h"

namespace agent {

namespace {

constexpr std::size_t kMaxInstalledMemory = 29;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxDnsServers = 255;
constexpr unsigned long kRouteGateway = 0x2;  // RTF_GATEWAY

void add(std::vector<clinfo>& lines, std::string label, std::optional<std::string> value) {
    lines.push_back(clinfo{std::move(label), std::move(value)});
}

// The second character is the digit of the processor family, so i386 to i986 give x86. A name
// outside these tests, such as aarch64 or the empty one of a failed uname, gives Unknown.
std::string architecture(const std::string& machine) {
    if (machine == "x86_64") return "x64 (AMD or Intel)";
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0 &&
        machine[1] >= '3' && machine[1] <= '9')
        return "x86";
    if (machine == "ia64") return "Intel Itanium";
    return "Unknown";
}

// The numbers of the cpu<N> directories, ascending.
std::vector<int> configured_cpus() {
    std::vector<int> cpus;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(
        ::opendir(source_path("/sys/devices/system/cpu").c_str()), ::closedir);
    if (!dir) return cpus;
    while (const struct dirent* e = ::readdir(dir.get())) {
        const char* name = e->d_name;
        // Skips cpufreq, cpuidle and the like: after the prefix there must be at least one
        // character and nothing but digits.
        if (std::strncmp(name, "cpu", 3) != 0 || name[3] == '\0') continue;
        if (std::strspn(name + 3, "0123456789") != std::strlen(name + 3)) continue;
        cpus.push_back(std::atoi(name + 3));
    }
    // readdir promises no order, and as text cpu10 would come before cpu2, so the numbers are
    // sorted.
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

// The processors of a list such as "0-3,5"; none when it cannot be read.
std::optional<std::set<int>> online_cpus() {
    std::string list;
    // No list is not the same as an empty one: get_host_info takes nullopt as all processors on,
    // and an empty set as all off.
    if (read_source_line("/sys/devices/system/cpu/online", list) != 0) return std::nullopt;
    std::set<int> cpus;
    std::istringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        if (range.empty()) continue;
        const std::size_t dash = range.find('-');
        const int first = std::atoi(range.c_str());
        // atoi stops at the dash, so 0-3 gives first 0 and last 3; a single number such as 5 is a
        // range of one.
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        for (int cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
    }
    return cpus;
}

// The value of KEY= in an os-release text, without its quotes.
std::string os_release_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The = is part of the comparison, so NAME does not match a line that starts with NAME_X=.
        // The first matching line wins.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// The second file is tried when the first cannot be read, not when it lacks PRETTY_NAME.
std::string os_name() {
    std::string text;
    if (read_source("/etc/os-release", text) != 0 && read_source("/usr/lib/os-release", text) != 0)
        return "Unknown";
    std::string name = os_release_value(text, "PRETTY_NAME");
    return name.empty() ? "Unknown" : name;
}

// The kernel release as major, minor and third number, and the rest.
struct kernel_release {
    int major = 0, minor = 0, build = 0;
    std::string rest;
};

// Reads the digits at p and moves p past them. The first character is tested beforehand because
// strtol would also take leading blanks or a sign.
bool read_number(const char*& p, int& out) {
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    out = static_cast<int>(std::strtol(p, &end, 10));
    p = end;
    return true;
}

// Splits a release such as 5.15.0-91-generic into 5, 15, 0 and the rest -91-generic. Major and
// minor must be there; without a third number, as in 6.1-rc3, build stays 0 and the rest is -rc3.
bool read_release(kernel_release& r) {
    std::string text;
    if (read_source_line("/proc/sys/kernel/osrelease", text) != 0) return false;
    const char* p = text.c_str();
    if (!read_number(p, r.major) || *p != '.') return false;
    ++p;
    if (!read_number(p, r.minor)) return false;
    if (p[0] == '.' && p[1] >= '0' && p[1] <= '9') {
        ++p;
        read_number(p, r.build);
    }
    r.rest = p;
    return true;
}

std::string enabled(const char* path) {
    std::string value;
    return read_source_line(path, value) == 0 && value == "1" ? "Enabled" : "Disabled";
}

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void add_network_parameters(std::vector<clinfo>& lines) {
    std::string text;
    std::string domain;
    std::string search;
    std::string servers;
    if (read_source("/etc/resolv.conf", text) == 0) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string key, value;
            // Takes the first two words, so a search line gives its first name, and a line with
            // fewer than two words is passed over.
            if (!(words >> key >> value)) continue;
            if (key == "domain")
                domain = value;
            else if (key == "search" && search.empty())
                search = value;
            else if (key == "nameserver")
                servers += (servers.empty() ? "" : ", ") + value;
        }
    }
    // Chosen after the whole file is read, so domain wins over search whichever comes first.
    if (domain.empty()) domain = search;
    if (!domain.empty()) add(lines, "Domain Name", domain);
    if (servers.size() > kMaxDnsServers) servers.resize(kMaxDnsServers);
    if (!servers.empty()) add(lines, "DNS Servers", servers);
    add(lines, "Routing", enabled("/proc/sys/net/ipv4/ip_forward"));
    add(lines, "ARP Proxy", enabled("/proc/sys/net/ipv4/conf/all/proxy_arp"));
}

const char* adapter_type(int32_t type) {
    switch (type) {
        case ARPHRD_ETHER:
            return "Ethernet interface";
        case ARPHRD_IEEE802_TR:
            return "Tokenring interface";
        case ARPHRD_FDDI:
            return "FDDI interface";
        case ARPHRD_PPP:
            return "PPP interface";
        case ARPHRD_LOOPBACK:
            return "Loopback interface";
        case ARPHRD_SLIP:
            return "SLIP interface";
        default:
            return "Unknown interface type";
    }
}

// The gateways of the interface's routes, in table order.
std::vector<std::string> gateways(const std::string& routes, const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(routes);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        if (!(fields >> iface >> destination >> gateway >> flags) || iface != name) continue;
        // The flags column is hexadecimal: 0003 has the gateway bit, 0001 has not.
        if ((std::strtoul(flags.c_str(), nullptr, 16) & kRouteGateway) == 0) continue;
        // The column holds the address word itself in hexadecimal, so no byte swap is needed: on a
        // little-endian host 0101A8C0 is 192.168.1.1.
        out.push_back(dotted(static_cast<uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16))));
    }
    return out;
}

// The DHCP server of the interface's networkd lease, or empty.
std::string dhcp_server(const std::string& name) {
    // The lease file is named by the interface's index, not by its name. A failure on the way ends
    // in an empty text, which add_adapters shows as DHCP disabled.
    std::string index;
    if (read_source_line("/sys/class/net/" + name + "/ifindex", index) != 0 || index.empty())
        return {};
    std::string lease;
    if (read_source("/run/systemd/netif/leases/" + index, lease) != 0) return {};
    // The lease has the same KEY=value lines as os-release, so one parser does for both.
    return os_release_value(lease, "SERVER_ADDRESS");
}

std::string mac_text(const std::vector<uint8_t>& address) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < address.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", address[i]);
        if (i > 0) text += ":";
        text += pair;
    }
    return text;
}

void add_adapters(std::vector<clinfo>& lines) {
    std::string routes;
    // Read once for all adapters. When the file cannot be opened, routes stays empty and no
    // gateway lines are added.
    read_source("/proc/net/route", routes);
    for (const adapter_entry& a : sources().adapters()) {
        add(lines, "Network Interface", a.name);
        add(lines, "", adapter_type(a.hardware_type));
        for (const auto& [address, mask] : a.addresses)
            add(lines, "", "IP: " + dotted(address) + "/" + dotted(mask));
        for (const std::string& gateway : gateways(routes, a.name))
            add(lines, "", "Gateway: " + gateway);
        const std::string server = dhcp_server(a.name);
        add(lines, "", server.empty() ? "DHCP disabled" : "DHCP server: " + server);
        add(lines, "", "WINS disabled");
        add(lines, "", "MAC address: " + mac_text(a.hardware_address));
    }
}

}  // namespace

std::vector<clinfo> get_host_info() {
    std::vector<clinfo> lines;
    add(lines, "Hardware", std::nullopt);
    add(lines, "Architecture", architecture(sources().machine()));
    const std::vector<int> cpus = configured_cpus();
    add(lines, "Number of CPUs", std::to_string(cpus.size()));
    const std::optional<std::set<int>> online = online_cpus();
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        // The line is labelled with the position i, but the state is looked up by the directory's
        // number: with cpu0 and cpu2, CPU 1 is cpu2.
        const bool on = !online || online->count(cpus[i]) > 0;
        add(lines, "CPU " + std::to_string(i) + " status", on ? "Enabled" : "Disabled");
    }
    memory_status memory;
    if (get_memory_status(memory)) {
        std::string installed = format_size("", memory.total_physical, "B");
        if (installed.size() > kMaxInstalledMemory) installed.resize(kMaxInstalledMemory);
        add(lines, "Installed Memory", installed);
    }

    add(lines, "Software", std::nullopt);
    kernel_release release;
    // Without a readable release the whole block shrinks to one System line, and the name is not
    // looked up either.
    if (read_release(release)) {
        add(lines, "OS Id", os_name());
        add(lines, "Platform", "non-NT");
        add(lines, "Version", std::to_string(release.major) + "." + std::to_string(release.minor));
        add(lines, "Build", std::to_string(release.build));
        add(lines, "Updates", release.rest.empty() ? " " : release.rest);
    } else {
        add(lines, "System", "Unknown");
    }
    std::string banner = logBanner();
    const std::string product = "Kelvun ";
    // Drops the product name from the front of the banner, as the label already has it.
    if (banner.compare(0, product.size(), product) == 0) banner.erase(0, product.size());
    add(lines, "Kelvun agent", banner);

    add(lines, "Identification", std::nullopt);
    log(0, "marker");
    char host[kMaxName + 1] = "";
    if (get_host_name(host, sizeof host) && host[0] != '\0') add(lines, "Hostname", host);

    add_network_parameters(lines);
    add_adapters(lines);
    return lines;
}

}  // namespace agent
