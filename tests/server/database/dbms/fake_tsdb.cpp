// kelvun-fake-tsdb: a stand-in for the time-series server on queue 20 in
// the database server's tests. It forwards a copy of every request it gets
// from another sibling to queue 0 (so the test sees what was asked, in
// order), then answers as its mode says:
//   answer (the start)  CREATE_TIMESERIES with handles from 1000 up,
//                       DELETE_TIMESERIES with 0, DESCRIBE_TIMESERIES with
//                       the layout the handle was created with (an empty
//                       one for an unknown handle), GET_DATA with no data
//                       of the asked type, PUT_DATA operation 4 with the
//                       series' block (a new one for 0xFFFFFFFF); other
//                       PUT_DATA operations are only recorded
//   fail <text>         a MESSAGE_EXCEPTION with the text
//   wrong               a reply of another type (RETURN_TRUNCATE_OLD_DATA)
//   silent              no answer at all
//   hold                keeps the requests unanswered until release,
//                       which answers them in order as "answer" does
//   close               ends the program, which ends its streams
//   layout <h> <kind>   describes series h with that layout kind from now
//                       on (the mode stays)
// Modes are RETURN_PURE_ENTROPY texts from queue 0; SYS_EXIT ends it in
// order. It sends INIT_OK to queue 0 once it is reachable.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crash.h"
#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace {

constexpr queues::queue_t kTsdb = 20;
constexpr uint32_t kNoSeries = 0xFFFFFFFF;

struct FakeTsdb {
    explicit FakeTsdb(queues::childqueue& queue) : q(queue) {}

    queues::childqueue& q;
    std::string mode = "answer";
    std::string failText;
    uint32_t nextHandle = 1000;
    std::map<uint32_t, tsdb::time_series_layout_t> layouts;
    std::vector<std::unique_ptr<queues::event>> held;

    void command(const std::string& text) {
        if (text.rfind("fail ", 0) == 0) {
            mode = "fail";
            failText = text.substr(5);
        } else if (text.rfind("layout ", 0) == 0) {
            unsigned handle = 0;
            int kind = 0;
            if (std::sscanf(text.c_str() + 7, "%u %d", &handle, &kind) == 2)
                layouts[handle].data_type = kind;
        } else if (text == "release") {
            mode = "answer";
            for (const auto& e : held) answer(*e);
            held.clear();
        } else {
            mode = text;
        }
    }

    void reply(const queues::event& e) {
        try {
            q.send(e);
        } catch (const io::EEndOfStream&) {
        }
    }

    void answer(const queues::event& e) {
        const queues::queue_t to = e.dest;
        const int32_t serial = e.inresponse;
        using namespace queues;
        switch (e.type) {
            case CREATE_TIMESERIES: {
                const auto& m = static_cast<const event_of<CREATE_TIMESERIES>&>(e);
                layouts[nextHandle] = m.payload;
                reply(event_of<RETURN_CREATE_TIMESERIES>(to, serial, nextHandle++));
                return;
            }
            case DELETE_TIMESERIES:
                reply(event_of<RETURN_DELETE_TIMESERIES>(to, serial, 0));
                return;
            case DESCRIBE_TIMESERIES: {
                const auto& m = static_cast<const event_of<DESCRIBE_TIMESERIES>&>(e);
                reply(event_of<RETURN_DESCRIBE_TIMESERIES>(to, serial, layouts[m.payload]));
                return;
            }
            case GET_DATA: {
                const auto& m = static_cast<const event_of<GET_DATA>&>(e);
                tsdb::Return_Get_Data_Data r;
                r.data_type = m.payload.data_type;
                reply(event_of<RETURN_GET_DATA>(to, serial, std::move(r)));
                return;
            }
            case PUT_DATA: {
                const auto& m = static_cast<const event_of<PUT_DATA>&>(e);
                if (m.payload.operation != 4) return;
                const uint32_t block =
                    m.payload.handle == kNoSeries ? nextHandle++ : m.payload.handle;
                reply(event_of<RETURN_PUT_DATA_ALLOC>(to, serial, block));
                return;
            }
            default:
                return;
        }
    }

    // False once the program should end.
    bool take(std::unique_ptr<queues::event> e) {
        if (!e) return !q.deadPeer(0);
        if (e->dest == 0) {
            if (e->type == queues::SYS_EXIT) {
                q.initiateShutdown();
                return true;
            }
            if (e->type == queues::RETURN_PURE_ENTROPY) {
                command(static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload);
                return mode != "close";
            }
            return true;
        }
        std::unique_ptr<queues::event> copy = e->clone();
        copy->dest = 0;
        reply(*copy);
        if (mode == "silent") return true;
        if (mode == "hold") {
            held.push_back(std::move(e));
            return true;
        }
        if (mode == "fail") {
            reply(queues::exevent(e->dest, e->inresponse, failText));
            return true;
        }
        if (mode == "wrong") {
            reply(queues::event_of<queues::RETURN_TRUNCATE_OLD_DATA>(e->dest, e->inresponse, 0));
            return true;
        }
        answer(*e);
        return true;
    }
};

}  // namespace

int main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!platform::endWithParent(io::daemonPid("smem"))) return 1;
    try {
        io::SiblingMessenger sm(kTsdb, "smem");
        queues::childqueue q(sm);
        FakeTsdb fake(q);
        // Up and reachable: what the real server says once it serves.
        q.send(queues::event_of<queues::INIT_OK>(0, 0));
        io::Selector<int> loop;
        loop.add(&q.front(), 0);
        bool running = true;
        while (running) {
            loop.wait();
            running = fake.take(q.receive());
        }
        loop.remove(&q.front());
        if (fake.mode == "close") return 0;
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}
