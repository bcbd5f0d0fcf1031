/*
 * Answers questions about processes from the text files under /proc. Sockets are found by joining
 * the inode numbers behind a process's descriptors with the kernel's UDP table, and children by
 * scanning the stat line of every process for its parent's id. Processes may end during a scan, so
 * entries that can no longer be read are skipped.
 */
#include "tests/support/processes.h"

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

std::vector<UdpSocket> udpSocketsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
        std::error_code e2;
        // A descriptor closed since the listing gives an empty target, which fails the prefix test
        // before back() is called on it.
        const std::string target = fs::read_symlink(fd.path(), e2).string();
        if (target.rfind("socket:[", 0) == 0 && target.back() == ']')
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<UdpSocket> out;
    std::ifstream table(proc + "/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode; the addresses in hex as the kernel
        // holds them (network order, printed as a number of this host).
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const std::size_t colon = local.find(':');
        const std::size_t queue = queues.find(':');
        if (inodes.count(inode) == 0 || colon == std::string::npos || queue == std::string::npos)
            continue;
        UdpSocket s;
        s.address = ntohl(static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16)));
        s.port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        // The receive queue is the part after the colon, in hex: 00000000:00000300 means 768
        // bytes.
        s.queued = static_cast<int64_t>(std::stoull(queues.substr(queue + 1), nullptr, 16));
        out.push_back(s);
    }
    return out;
}

std::vector<ChildProcess> childrenOf(pid_t parent) {
    std::vector<ChildProcess> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // pid (program) state ppid ...: the program's name may hold any
        // byte, ')' too.
        const std::size_t open = stat.find('(');
        // The last ')' ends the name: "42 (a) b) S 7" gives the program "a) b", the state S and
        // the parent 7.
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        ChildProcess c;
        pid_t ppid = 0;
        rest >> c.state >> ppid;
        if (!rest || ppid != parent) continue;
        c.pid = static_cast<pid_t>(std::stol(name));
        c.program = stat.substr(open + 1, close - open - 1);
        out.push_back(c);
    }
    return out;
}

// An ended child keeps its /proc entry as 'Z' until it is reaped, hence the test. The name must
// match as the kernel cut it, so a program name longer than 15 bytes finds nothing.
std::vector<pid_t> runningChildren(pid_t parent, const std::string& program) {
    std::vector<pid_t> out;
    for (const ChildProcess& c : childrenOf(parent))
        if (c.state != 'Z' && c.program == program) out.push_back(c.pid);
    return out;
}

}  // namespace testsupport
