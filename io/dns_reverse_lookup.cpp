#include "io/dns_reverse_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/transfer_io.h"

namespace io {

namespace {
std::atomic<int> g_live_records{0};

// A resolver code of getnameinfo is negative or small positive; a failed
// thread start is an errno value. Both travel in one field, told apart by
// the kind flag.
enum class ErrorKind { None, Resolver, System };
}  // namespace

// Shared by the lookup and its thread; whoever drops the last reference
// frees it. The thread writes the outcome before it signals the event, and
// the owner reads it only after the event was seen.
struct DnsReverseLookup::Record {
    std::atomic<int> references{2};
    ErrorKind kind = ErrorKind::None;
    int error = 0;
    uint32_t address = 0;
    std::string name;
    int event = -1;
};

DnsReverseLookup::DnsReverseLookup(uint32_t address) : address_(address), record_(nullptr) {
    int event = platform::createEvent();
    if (event < 0) error::throwWindowsError(errno, "Unable to create the event of " + name());
    record_ = new Record;
    g_live_records.fetch_add(1);
    record_->address = address;
    record_->event = event;
    Record* r = record_;
    int err = platform::startDetachedThread([r] { lookupThread(r); });
    if (err != 0) {
        r->kind = ErrorKind::System;
        r->error = err;
        platform::signalEvent(r->event);
        release(r);
    }
}

DnsReverseLookup::~DnsReverseLookup() {
    // The event leaves every wait set before it may be closed.
    unregisterAll();
    release(record_);
}

void DnsReverseLookup::release(Record* r) {
    if (r->references.fetch_sub(1) != 1) return;
    platform::closeHandle(r->event);
    delete r;
    g_live_records.fetch_sub(1);
}

void DnsReverseLookup::lookupThread(Record* r) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = r->address;
    char host[1024];
    // A name is required: without one the resolver would hand back the
    // dotted form, which is no name of the host.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host,
                         nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        r->kind = rc == EAI_SYSTEM ? ErrorKind::System : ErrorKind::Resolver;
        r->error = rc == EAI_SYSTEM ? errno : rc;
    } else {
        r->name = host;
    }
    platform::signalEvent(r->event);
    release(r);
}

int DnsReverseLookup::liveRecords() { return g_live_records.load(); }

platform::Handle DnsReverseLookup::handle() const { return record_->event; }

std::string DnsReverseLookup::hostName() const {
    const std::string prefix = "Error resolving " + platform::dottedAddress(address_) + ": ";
    if (record_->kind != ErrorKind::None) {
        std::string reason = record_->kind == ErrorKind::Resolver
                                 ? std::string(gai_strerror(record_->error))
                                 : error::systemErrorText(record_->error);
        throw EResolv(prefix + "Error during reverse DNS lookup: " + reason);
    }
    if (record_->name.empty()) {
        throw EResolv(prefix + "No names returned from reverse DNS lookup");
    }
    return record_->name;
}

}  // namespace io
