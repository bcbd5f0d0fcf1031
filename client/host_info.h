// The description of the host that the agent sends at registration, as
// label and value lines: hardware, system, identification and network. A
// line without a label continues the line before it; a line without a value
// is a heading. The sources, all below the host sources' root but the
// machine name, the host name and the adapters:
//  - "Architecture": the machine name of uname;
//  - "Number of CPUs" and the "CPU %i status" lines: the cpu<N> directories
//    of /sys/devices/system/cpu and its online list;
//  - "Installed Memory": MemTotal of /proc/meminfo;
//  - "OS Id": PRETTY_NAME of /etc/os-release (else /usr/lib/os-release);
//    "Version", "Build" and "Updates": /proc/sys/kernel/osrelease, as
//    major.minor, the third number, and what follows the numbers;
//  - "Domain Name" and "DNS Servers": /etc/resolv.conf ("domain", else the
//    first "search" name; "nameserver" lines);
//  - "Routing" and "ARP Proxy": /proc/sys/net/ipv4/ip_forward and
//    conf/all/proxy_arp;
//  - the adapters (getifaddrs), their gateways (/proc/net/route) and their
//    DHCP servers (the networkd lease /run/systemd/netif/leases/<ifindex>).
#pragma once

#include <vector>

#include "client/device_tree.h"

namespace agent {

std::vector<clinfo> get_host_info();

}  // namespace agent
