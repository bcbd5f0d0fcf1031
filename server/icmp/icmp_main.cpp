// The entry of kelvun-icmp: the queue to the parent over the standard
// streams, the server configuration asked of the parent, and the loop.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/socket.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/parent_link.h"
#include "queues/qdialog.h"
#include "server/icmp/icmp.h"

namespace icmp {

namespace {

struct LogQueueScope {
    explicit LogQueueScope(queues::childqueue& q) { queues::setParentQueue(&q); }
    ~LogQueueScope() { queues::setParentQueue(nullptr); }
};

// This program's file, as the way out names it.
std::string ownPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("kelvun-icmp");
}

}  // namespace

int icmp_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    try {
        protocol::Parent link;
        queues::childqueue queue(link.stream());
        LogQueueScope scope(queue);
        try {
            io::winsock_init();
        } catch (const error::Exception& e) {
            log_message("Error initializing socket subsystem: " + e.text());
            return 1;
        }
        log_message("Initializing...", kTrace);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        Loop loop;
        std::optional<RawSockHandler> socket;
        try {
            socket.emplace(loop, config.remcheck_ping_spacing);
        } catch (const error::Exception& e) {
            // Standard error reaches the server log and the journal, where
            // the administrator looks for why every ICMP check fails, and
            // the console of a run in the foreground, where the one who
            // started it sees the way out.
            const std::string self = ownPath();
            const std::string line =
                std::string(logging::kConsoleMark) +
                "kelvun-icmp: neither a raw nor a ping socket opens: " + e.text() +
                "; every ICMP check fails until this account's group lies within"
                " net.ipv4.ping_group_range (sysctl) or " +
                self + " has the capability cap_net_raw (setcap cap_net_raw=ep " + self + ")\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            log_to_eventlog("ICMP module caught Kelvun exception: " + e.text());
            return 2;
        }
        {
            RawSockHandler& raw = *socket;
            ParentHandler parent(loop, queue, raw);
            loop.add(&queue.front(), [&parent] { parent.handleEvent(); });
            log_message("ICMP checker started", kTrace);
            while (!parent.done) {
                auto [ready, callback] = loop.wait();
                callback();
            }
            loop.remove(&queue.front());
        }
        return 0;
    } catch (const error::Exception& e) {
        log_to_eventlog("ICMP module caught Kelvun exception: " + e.text());
        return 2;
    }
}

}  // namespace icmp
