/*
 * Reads the host through one replaceable set of sources: the file readers put the root in front of
 * the path, and the other readings go through functions that defaults() fills in. The set is a
 * single object made on first use, and resetting assigns to it in place, so references from
 * sources() stay valid.
 */
#include "client/host_sources.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace agent {

namespace {

host_sources defaults() {
    host_sources s;
    s.file_system = [](const std::string& path, struct statvfs& out) {
        return ::statvfs(path.c_str(), &out) == 0 ? 0 : errno;
    };
    s.pause = [](int milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    };
    s.machine = []() -> std::string {
        struct utsname u;
        if (::uname(&u) != 0) return {};
        return u.machine;
    };
    s.adapters = system_adapters;
    return s;
}

// Finds the entry by name or appends one. The reference holds until the next append, so callers
// use it at once.
adapter_entry& entry_named(std::vector<adapter_entry>& list, const char* name) {
    for (adapter_entry& a : list)
        if (a.name == name) return a;
    list.push_back(adapter_entry{});
    list.back().name = name;
    return list.back();
}

}  // namespace

host_sources& sources() {
    static host_sources s = defaults();
    return s;
}

void reset_host_sources() { sources() = defaults(); }

std::string source_path(const std::string& path) { return sources().root + path; }

int read_source(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(source_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[4096];
    // Reads until read returns 0, because files of /proc give no usable size beforehand.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            const int e = errno;
            ::close(fd);
            return e;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// An empty file gives an empty line and 0.
int read_source_line(const std::string& path, std::string& line) {
    if (int e = read_source(path, line)) return e;
    const std::size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    return 0;
}

std::vector<adapter_entry> system_adapters() {
    std::vector<adapter_entry> list;
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return list;
    // The link-level entries go first and fix the order and the hardware data; the second pass
    // then adds the IPv4 addresses by name. An interface without a link-level entry is appended
    // there, with hardware type 0 and no hardware address.
    for (const struct ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
            adapter_entry& a = entry_named(list, i->ifa_name);
            a.hardware_type = link->sll_hatype;
            a.hardware_address.assign(link->sll_addr, link->sll_addr + link->sll_halen);
        }
    }
    for (const struct ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
        if (i->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr);
        // An address without a mask is kept with mask 0.
        const auto* mask = reinterpret_cast<const struct sockaddr_in*>(i->ifa_netmask);
        entry_named(list, i->ifa_name)
            .addresses.emplace_back(address->sin_addr.s_addr,
                                    mask != nullptr ? mask->sin_addr.s_addr : 0);
    }
    ::freeifaddrs(all);
    return list;
}

}  // namespace agent
