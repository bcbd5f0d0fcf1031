// kelvun-undecodable-sibling <queue> <target> <kind>: a sibling that sends
// one event its target cannot decode, for the tests that every server
// program outlives such a sibling. It takes the queue, says INIT_OK to queue
// 0, sends the target the event of that kind and then only waits for the
// daemon's queue to end (in order after SYS_EXIT). Kinds:
//   type    an unknown message type
//   deep    a TQL_SELECT whose pattern is nested 65 deep
//   long    a string that claims more bytes than any reader takes
// Never installed.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace {

void writeHeader(fdio& out, uint32_t type, queues::queue_t target) {
    out.writeUint32(type);
    out.writeUint32(static_cast<uint32_t>(target));
    out.writeUint32(0);
    out.writeUint32(0);
}

bool sendUndecodable(queues::childqueue& q, queues::queue_t target, const std::string& kind) {
    if (kind == "deep") {
        queues::event_of<queues::TQL_SELECT> select(target, q.nextSerial());
        auto root = tql::select_node_t::create(3, 0);
        tql::select_node_t* at = root.get();
        for (int depth = 1; depth < 65; ++depth) {
            at->next.emplace_back(tql::select_node_t::create(3, 0));
            at = at->next.back().get();
        }
        select.payload.root_ids = {tql::id_t{0, 1}};
        select.payload.pattern = deep_ptr<tql::select_node_t>(std::move(root));
        q.send(select);
        return true;
    }
    fdio& out = q.streamFor(target);
    if (kind == "type") {
        writeHeader(out, 0x7fff, target);
    } else if (kind == "long") {
        writeHeader(out, queues::RETURN_PURE_ENTROPY, target);
        out.writeUint64(uint64_t(1) << 40);
    } else {
        return false;
    }
    out.flush();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 4) return 2;
    const queues::queue_t queue = std::atoi(argv[1]);
    const queues::queue_t target = std::atoi(argv[2]);
    try {
        io::SiblingMessenger sm(queue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        q.send(queues::event_of<queues::INIT_OK>(0, 0));
        if (!sendUndecodable(q, target, argv[3])) return 2;
        for (;;) {
            io::waitReady(&q.front());
            std::unique_ptr<queues::event> e = q.receive();
            if (!e && q.deadPeer(0)) break;
            if (e && e->dest == 0 && e->type == queues::SYS_EXIT) q.initiateShutdown();
        }
        queues::setParentQueue(nullptr);
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "undecodable sibling failed: %s\n", e.text().c_str());
        return 4;
    }
}
