// A child process of the messenger tests: smem-test-child <id> <report file>.
//
// It joins the server through the environment its parent gave it, says
// HELLO to the parent once its area is known and then does what the parent
// asks: send DATA records to siblings, stop or resume reading them (and say
// so), shut down. It never blocks on a write: output waits in an outbox
// until the stream is ready, so a full area never keeps it from reading. At
// its end it writes what it received (per sender) into the report file.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "smem_wire.h"
#include "tests/io/messenger_testing.h"

using namespace smemtest;
using io::SiblingMessenger;

namespace {

struct Child {
    explicit Child(int id) : sm(id, "smem"), me(id) {}

    SiblingMessenger::SiblingRef& ref(int id) {
        auto it = refs.find(id);
        if (it == refs.end()) it = refs.emplace(id, sm.getSibling(id)).first;
        return it->second;
    }

    void handle(int from, Record& r) {
        switch (r.type) {
            case DATA: {
                SenderStats& st = stats[from];
                if (r.seq != st.next_seq) ++st.out_of_order;
                st.next_seq = r.seq + 1;
                if (r.arg != static_cast<uint32_t>(from) || !dataIntact(r)) ++st.corrupt;
                ++st.count;
                break;
            }
            case CMD_SEND: {
                const uint8_t* p = r.payload.data();
                uint32_t count = io::smem::load32(p), lo = io::smem::load32(p + 4),
                         hi = io::smem::load32(p + 8), seed = io::smem::load32(p + 12);
                std::vector<int> targets;
                for (std::size_t off = 16; off + 4 <= r.payload.size(); off += 4)
                    targets.push_back(static_cast<int32_t>(io::smem::load32(p + off)));
                std::mt19937 rng(seed);
                for (uint32_t i = 0; i < count; ++i) {
                    int t = targets[rng() % targets.size()];
                    std::size_t size = lo + rng() % (hi - lo + 1);
                    outbox[t].push(encode(dataRecord(me, sent[t]++, size)));
                }
                sending = true;
                break;
            }
            case CMD_SHUTDOWN:
                shutdown_requested = true;
                break;
            case CMD_READ:
                paused = r.arg == 0;
                outbox[0].push(encode(Record{READING, 0, r.arg, {}}));
                break;
            case CMD_STALL:
                stall = true;
                break;
            case CMD_CHUNK:
                max_message = r.arg;
                break;
            default:
                std::fprintf(stderr, "child %d: unknown record %u\n", me, r.type);
                std::exit(4);
        }
    }

    void readFrom(int id) {
        std::vector<Record> recs;
        if (!inbox[id].pump(ref(id), recs)) ended.insert(id);
        for (Record& r : recs) handle(id, r);
        if (id == 0 && ended.count(0) != 0 && !io::inside(sm).shutdownStarted()) {
            std::fprintf(stderr, "child %d: parent gone\n", me);
            std::exit(3);
        }
    }

    bool outputPending(bool with_parent) const {
        for (const auto& [id, ob] : outbox) {
            if ((with_parent || id != 0) && !ob.empty()) return true;
        }
        return false;
    }

    void run() {
        io::setTurnsEndInWaits(true);
        io::Selector<int> sel;
        bool reading_all = false;
        std::set<int> watched;
        outbox[0].push(encode(Record{HELLO, 0, static_cast<uint32_t>(me), {}}));
        for (;;) {
            if (stall) {
                // In the middle of a turn: what it queued (acknowledgements of
                // what it read) stays unwritten, and nothing reads the FIFO,
                // until the parent lets go (or kills the process).
                stall = false;
                char go = 0;
                if (::read(0, &go, 1) != 1) std::exit(6);
            }
            for (auto& [id, ob] : outbox) {
                if (ob.empty()) continue;
                if (!ob.pump(ref(id).ostream(), max_message)) {
                    ob.clear();
                    ++failures;
                }
            }
            if (sending && !outputPending(false)) {
                sending = false;
                outbox[0].push(encode(Record{DONE, 0, failures, {}}));
                outbox[0].pump(ref(0).ostream());
            }
            if (shutdown_requested && !io::inside(sm).shutdownStarted() && !outputPending(true))
                sm.initiateShutdown();
            if (sm.shutdownAcknowledged() && io::inside(sm).settled()) break;

            // Wait for input, and for room on the streams with output.
            bool want_all = !paused;
            if (want_all != reading_all) {
                if (want_all) {
                    if (sel.keyOf(&ref(0).istream()) != nullptr) sel.remove(&ref(0).istream());
                    sel.add(&sm.someSibling(), -1);
                } else {
                    sel.remove(&sm.someSibling());
                    sel.add(&ref(0).istream(), -2);
                }
                reading_all = want_all;
            }
            if (!reading_all && sel.keyOf(&ref(0).istream()) == nullptr)
                sel.add(&ref(0).istream(), -2);
            for (auto& [id, ob] : outbox) {
                io::Selectable* os = &ref(id).ostream();
                bool want = !ob.empty();
                if (want && watched.insert(id).second) sel.add(os, id);
                if (!want && watched.erase(id) != 0) sel.remove(os);
            }
            auto [s, key] = sel.wait();
            if (key == -1) {
                while (!paused && sm.someSibling().isReady()) readFrom(sm.readySibling());
            } else if (key == -2) {
                readFrom(0);
            }
        }
        sm.completeShutdown();
    }

    // Scenarios that end the process in ways the command loop never does.
    void probe(const std::string& what) {
        io::Selector<int> sel;
        sel.add(&sm.someSibling(), -1);
        // Until the own area and the own link are known.
        while (io::inside(sm).blocks().mastart() == 0 || io::inside(sm).links().count(me) == 0 ||
               !io::inside(sm).links().at(me)->writer.open)
            waitAny(sel);
        if (what == "premature") sm.completeShutdown();
        if (what != "refusals") std::exit(5);
        sm.initiateShutdown();
        tryWrite(me);
        while (!sm.shutdownAcknowledged()) waitAny(sel);
        tryWrite(0);
        while (!io::inside(sm).settled()) {
            waitAny(sel);
            while (sm.someSibling().isReady()) readFrom(sm.readySibling());
        }
        sm.completeShutdown();
        std::fflush(stderr);
        sm.completeShutdown();
    }
    // One pass of the loop: the conditions the probes wait for send no
    // message of their own, so the wait ends after a millisecond anyway.
    void waitAny(io::Selector<int>& sel) {
        io::Timer tick(utime_add(utime_now(), utime(0, 1000)));
        sel.add(&tick, -5);
        sel.wait();
        sel.remove(&tick);
        while (sm.someSibling().isReady()) readFrom(sm.readySibling());
    }
    void tryWrite(int id) {
        char* area = nullptr;
        try {
            ref(id).ostream().writeBegin(area);
            std::fprintf(stderr, "write to %d taken\n", id);
        } catch (const io::EEndOfStream& e) {
            std::fprintf(stderr, "write to %d: %s\n", id, e.detail().c_str());
        }
    }

    void report(const char* path) {
        std::ofstream out(path);
        for (const auto& [id, st] : stats)
            out << "recv " << id << " " << st.count << " " << st.next_seq << " " << st.out_of_order
                << " " << st.corrupt << "\n";
        for (const auto& [id, n] : sent) out << "sent " << id << " " << n << "\n";
        out << "failures " << failures << "\n";
    }

    SiblingMessenger sm;
    int me;
    std::map<int, SiblingMessenger::SiblingRef> refs;
    std::map<int, Inbox> inbox;
    std::map<int, Outbox> outbox;
    std::map<int, SenderStats> stats;
    std::map<int, uint32_t> sent;
    std::set<int> ended;
    uint32_t failures = 0;
    bool sending = false;
    bool shutdown_requested = false;
    bool paused = false;
    bool stall = false;
    std::size_t max_message = SIZE_MAX;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: smem-test-child <id> <report file> [probe]\n");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    if (std::getenv("SMEM_TEST_TRACE") != nullptr) SiblingMessenger::traceStream = &std::cerr;
    try {
        Child child(std::atoi(argv[1]));
        if (argc == 4) child.probe(argv[3]);
        child.run();
        child.report(argv[2]);
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "child %s: %s\n", argv[1], e.text().c_str());
        return 1;
    }
    return 0;
}
