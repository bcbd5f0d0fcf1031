// The DNS check: one query for the IPv4 address of a name, sent over UDP
// to the server under test, and the answer judged by its A records
// (optionally against a list of expected addresses).
//
// Every query carries the same identifier; the first datagram on the
// check's own socket that carries it is the answer, and any other is
// skipped. One query per check: no retransmission, the time-out ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/udp_socket.h"
#include "server/netcheck/net_check.h"

namespace netcheck {

// The query name of a check without dnsHost.
inline constexpr const char* netcheck_dns_default_name = "localhost";

inline constexpr uint16_t kDnsQueryId = 117;
inline constexpr std::size_t kDnsBufferSize = 1536;

class DNSNetCheck : public NetCheck {
  public:
    DNSNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);

  protected:
    void start() override;
    void handleIo(io::Selectable* ready) override;

  private:
    void sendQuery();
    void receiveAnswer();
    // Judges the answer (which is an answer to this query) and reports.
    void judge(const uint8_t* data, std::size_t size);

    std::string queryName;
    std::string expected;
    std::unique_ptr<io::UDPClientSocket> udp;
};

}  // namespace netcheck
