// The yardstick of the TLS benchmark: a plain blocking OpenSSL client, kept
// in a file of its own so that OpenSSL's headers meet none of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tlsbench {

class BlockingClient {
  public:
    BlockingClient();
    ~BlockingClient();
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    // Connects to the loopback port, sends request over TLS and reads to the
    // server's close; the bytes read, 0 after a failure.
    std::size_t fetch(uint16_t port, const std::string& request);

  private:
    void* context_;
};

}  // namespace tlsbench
