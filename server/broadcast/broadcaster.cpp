#include "server/broadcast/broadcaster.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/crash.h"
#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/socket.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"

namespace broadcast {

namespace {

enum Key { kQueue, kSocket };

}  // namespace

void udp_send(io::UDPSocket& socket, const uint8_t* bytes, std::size_t length,
              const io::UDPAddress& destination) {
    udp_send(socket, bytes, length, destination, socket.sender, kSendWait);
}

void udp_send(io::UDPSocket& socket, const uint8_t* bytes, std::size_t length,
              const io::UDPAddress& destination, io::Selectable& sendSide, const utime& wait) {
    // The loop serves nothing else meanwhile: a send side that never gets
    // room must not hold the program, so the answer is given up instead.
    try {
        io::waitReady(&sendSide, wait);
    } catch (const io::ETimeout&) {
        log_message("Could not send to " + formatIPv4(ntohl(destination.address)) + ":" +
                    std::to_string(destination.port) + ": no room to send; datagram dropped");
        return;
    }
    char* data = nullptr;
    const std::size_t room = socket.sender.writeBegin(data);
    if (room < length + kCrcSize) error::assertFail("Buffer too small in udp_send()");
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(data), length + kCrcSize);
    std::memcpy(out.data(), bytes, length);
    appendCrc(out, length);
    socket.sender.setPeer(destination);
    socket.sender.writeCommit(out.size());
    // The sender is in no selector of the loop: the datagram leaves now, or
    // with the next send, which waits for it first.
    try {
        io::waitReady(&sendSide, wait);
    } catch (const io::ETimeout&) {
        log_message("Could not send to " + formatIPv4(ntohl(destination.address)) + ":" +
                    std::to_string(destination.port) + ": no room to send yet");
    }
}

std::optional<std::vector<uint8_t>> receiveDatagram(io::UDPSocket& socket, io::UDPAddress& from) {
    const char* data = nullptr;
    const std::size_t length = socket.receiver.readBegin(data);
    from = socket.receiver.source();
    std::vector<uint8_t> copy(data, data + length);
    socket.receiver.readCommit(length);
    std::optional<std::size_t> n = verifiedLength(copy);
    if (!n) return std::nullopt;
    copy.resize(*n);
    return copy;
}

Broadcaster::Broadcaster(io::UDPSocket& socket, const RateLimiter::Clock& clock)
    : socket_(socket), log_(clock), scans_(clock) {}

void Broadcaster::handleDatagram() {
    io::UDPAddress from;
    std::optional<std::vector<uint8_t>> payload = receiveDatagram(socket_, from);
    if (!payload || !isScanToAnswer(*payload, log_)) return;
    // Anyone may send scans as fast as they like: they are all answered, but
    // logged at most once a second.
    if (scans_.pass())
        log_message("Got scan message from " + formatIPv4(ntohl(from.address)) + ":" +
                        std::to_string(from.port),
                    0);
    uint8_t answer[16];
    const scan_t reply(kScanAnswer);
    reply.encode(answer);
    udp_send(socket_, answer, reply.size(), from);
}

int broadcast_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kBroadcastQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        io::winsock_init();
        log_message("Broadcaster running", 0);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        log_message("Attempt bind on UDP port " + std::to_string(config.broadcast_bind_port), 0);
        const std::optional<uint16_t> port = ports::portOf(config.broadcast_bind_port);
        if (!port)
            throw error::EFatal(ports::notAPortText(config.broadcast_bind_port) +
                                " (broadcast_bind_port)");
        io::UDPServerSocket socket(*port);
        log_message("Operating in single mode", 0);
        q.send(queues::event_of<queues::INIT_OK>(0, 0));

        Broadcaster broadcaster(socket);
        RateLimiter unhandled;
        io::Selector<int> loop;
        loop.add(&q.front(), kQueue);
        loop.add(&socket.receiver, kSocket);
        if (logEnabled(kDetailCategory)) log_message("Entering main loop", kDetailCategory);
        for (bool stop = false; !stop;) {
            const int key = loop.wait().second;
            if (logEnabled(kDetailCategory))
                log_message("Got a message for processing...", kDetailCategory);
            if (key == kSocket) {
                // Nothing a datagram does may end the broadcaster.
                try {
                    broadcaster.handleDatagram();
                } catch (const error::Exception&) {
                } catch (const std::exception&) {
                }
            } else if (key == kQueue) {
                std::unique_ptr<queues::event> e = q.receive();
                if (!e) {
                    stop = q.deadPeer(0);
                } else if (meter::handleMetricRequest(*e)) {
                } else if (e->type == queues::SYS_EXIT) {
                    log_message("Initiating shutdown", 0);
                    q.initiateShutdown();
                }
            } else if (unhandled.pass()) {
                log_message("Unhandled queue", 0);
            }
        }
        loop.remove(&socket.receiver);
        loop.remove(&q.front());
        queues::setParentQueue(nullptr);
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace broadcast
