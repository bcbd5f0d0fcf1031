// What the kernel tells of a process under /proc, for tests that watch the
// programs they start: the IPv4 UDP sockets it holds (the port a program
// bound at its start, and whether it has read what was sent to it), and its
// children (those that run a program, those that ended and were not reaped).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// An IPv4 UDP socket as the table of the process's network namespace has it.
struct UdpSocket {
    // The local address in host order (0: every address), and the port.
    uint32_t address = 0;
    uint16_t port = 0;
    // The bytes waiting in its receive queue.
    int64_t queued = 0;
};

// The process's IPv4 UDP sockets, its descriptors matched with the table's
// lines, in the table's order; none when the process is gone.
std::vector<UdpSocket> udpSocketsOf(pid_t pid);

// A child of a process: its id, the name of its program (as the kernel
// keeps it, its first 15 bytes) and its state ('R', 'S' ..., 'Z' once it
// ended and was not reaped).
struct ChildProcess {
    pid_t pid = 0;
    std::string program;
    char state = 0;
};

// The children of the process, in the order of /proc.
std::vector<ChildProcess> childrenOf(pid_t parent);

// The children of the process that run the program and have not ended.
std::vector<pid_t> runningChildren(pid_t parent, const std::string& program);

}  // namespace testsupport
