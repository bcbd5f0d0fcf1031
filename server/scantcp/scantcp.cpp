#include "server/scantcp/scantcp.h"

#include <memory>

#include "agentwire/sockets.h"
#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "io/selector.h"
#include "platform/process_init.h"
#include "queues/parent_link.h"

namespace scan {

namespace {

struct LogQueueScope {
    explicit LogQueueScope(queues::childqueue& q) { queues::setParentQueue(&q); }
    ~LogQueueScope() { queues::setParentQueue(nullptr); }
};

}  // namespace

void sendScanResult(queues::childqueue& queue, bool ok, const Scan_Request_Data& request) {
    queue.send(queues::event_of<queues::SCAN_RESULT>(
        -1, 0, Scan_Result_Data{request.ip, request.port, ok}));
}

void scanPort(queues::childqueue& queue, const Scan_Request_Data& request) {
    if (agent::error_text fault = agent::socket_init())
        error::assertFail("setup_socket_subsys return error: " + *fault);
    int fd = -1;
    bool ok = false;
    // A request past 16 bits is answered closed, not probed on the port its
    // low 16 bits name.
    const std::optional<uint16_t> port = ports::portOf(request.port);
    if (port && !agent::socket_connect(request.ip.addr, *port, fd,
                                       agent::kSocketNoDelay | agent::kSocketFewSynRetries))
        ok = !agent::socket_close(fd);
    sendScanResult(queue, ok, request);
}

int scantcp_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    try {
        protocol::Parent link;
        queues::childqueue queue(link.stream());
        LogQueueScope scope(queue);
        io::Selector<int> loop;
        loop.add(&queue.front(), 0);
        for (;;) {
            loop.wait();
            std::unique_ptr<queues::event> e = queue.receive();
            if (!e) continue;
            if (e->type != queues::SCAN_REQUEST)
                error::assertFail("Dynamic cast of CHECK_REQUEST failed");
            scanPort(queue, static_cast<queues::event_of<queues::SCAN_REQUEST>&>(*e).payload);
        }
    } catch (const error::Exception&) {
        // The end of the parent's stream, or a failure to speak to it.
        return 1;
    }
}

}  // namespace scan
