// Real SNMP agents on a loopback port, for the tests and benchmarks of the
// SNMP code: Debian's snmpd on a configuration of the caller's own (a read
// community and what else the caller adds), and snmpsim serving records of
// the caller's own (.snmprec lines, the file's name the community). Each
// runs in a scratch directory, bound to 127.0.0.1 port 0, its port read back
// from the system's socket table; the agent goes with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

class SnmpdAgent {
  public:
    // config: the lines of snmpd.conf ("rocommunity secret 127.0.0.1", say).
    // port() is 0 when the agent did not come up; error() then says why.
    // endpoint: where it listens, a loopback port of the system's choice
    // unless the caller names one ("udp:127.9.9.9:161").
    explicit SnmpdAgent(const std::string& config,
                        const std::string& endpoint = "udp:127.0.0.1:0");
    ~SnmpdAgent();
    SnmpdAgent(const SnmpdAgent&) = delete;
    SnmpdAgent& operator=(const SnmpdAgent&) = delete;

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // Whether the agent is installed at all.
    static bool installed();

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
    std::string error_;
};

class SnmpsimAgent {
  public:
    // records: the lines of <community>.snmprec ("1.3.6.1.2.1.1.3.0|67|5").
    SnmpsimAgent(const std::string& community, const std::string& records);
    ~SnmpsimAgent();
    SnmpsimAgent(const SnmpsimAgent&) = delete;
    SnmpsimAgent& operator=(const SnmpsimAgent&) = delete;

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    static bool installed();

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
    std::string error_;
};

}  // namespace testsupport
