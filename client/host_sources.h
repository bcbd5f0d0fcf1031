// Where the agent's measurements of its own host come from: files of /proc,
// /sys, /etc and /run read below a root directory (empty: the host's own
// tree; tests point it at recorded trees), and the few readings that are no
// files (file-system sizes, the machine name of uname, the network
// adapters, the pause between two counter samples), each a replaceable
// function. Used on the agent's main thread only.
#pragma once

#include <sys/statvfs.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace agent {

// One network adapter as the system lists it: its name, its hardware type
// (ARPHRD_*), its hardware address, and its IPv4 addresses with their masks
// (network byte order).
struct adapter_entry {
    std::string name;
    int32_t hardware_type = 0;
    std::vector<uint8_t> hardware_address;
    std::vector<std::pair<uint32_t, uint32_t>> addresses;
};

struct host_sources {
    std::string root;
    // statvfs of a path (the root already in front); 0 or the errno.
    std::function<int(const std::string& path, struct statvfs& out)> file_system;
    // Waits the given milliseconds.
    std::function<void(int milliseconds)> pause;
    // The machine name of uname ("x86_64"); empty when unknown.
    std::function<std::string()> machine;
    // The adapters in the order the system lists them.
    std::function<std::vector<adapter_entry>()> adapters;
};

// The agent's sources; reset_host_sources gives back the host's own.
host_sources& sources();
void reset_host_sources();

// The path below the root.
std::string source_path(const std::string& path);
// The whole file below the root; 0 or the errno.
int read_source(const std::string& path, std::string& text);
// The file's first line without its line end; 0 or the errno.
int read_source_line(const std::string& path, std::string& line);

// The adapters of getifaddrs: every interface with a hardware entry, in
// the order of the first entry of each name, with its IPv4 addresses.
std::vector<adapter_entry> system_adapters();

}  // namespace agent
