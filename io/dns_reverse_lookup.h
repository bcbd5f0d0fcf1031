// The host name of one IPv4 address, looked up on a short helper thread so
// that a slow resolver never blocks the event loop's other selectables: the
// lookup is ready when the thread has finished (its event turns readable).
//
// Usual order: DnsReverseLookup(address) -> io::waitReady (or a selector)
// -> name(), which raises EResolv when the address has no name.
#pragma once

#include <cstdint>
#include <string>

#include "io/selectable.h"
#include "io/socket.h"

namespace io {

class DnsReverseLookup : public Selectable {
  public:
    // address in network order. A thread that cannot be started leaves the
    // lookup ready at once with the error.
    explicit DnsReverseLookup(uint32_t address);
    // Safe while the thread still runs: the thread frees what they share
    // when it ends.
    ~DnsReverseLookup() override;

    std::string name() const override { return "DnsReverseLookup"; }
    platform::Handle handle() const override;
    bool isReady() override { return false; }

    // After the lookup is ready: the host name. Raises EResolv "Error
    // resolving <dotted address>: " + the reason.
    std::string hostName() const;

    // Shared records not yet freed (for tests).
    static int liveRecords();

  private:
    struct Record;
    static void release(Record* r);
    static void lookupThread(Record* r);

    uint32_t address_;
    Record* record_;
};

}  // namespace io
