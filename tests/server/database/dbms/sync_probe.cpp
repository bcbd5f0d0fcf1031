// kelvun-dbms-probe: the database server's synchronous requests run by a
// program of their own, on queue 2 in the server's place, for the tests of
// those requests against the fake time-series server. Commands come as
// RETURN_PURE_ENTROPY texts from queue 0:
//   create, delete <n>, describe <n> [<times>], getdata <n> [<times>],
//   variables
//                     the server's requests, each answered by a line
//                     "result: ..." or "remote error: [<text>]" or
//                     "system error: [<text>]"
//   create within <ms>  the create with a wait of that many milliseconds
//   exit              the orderly end
// Every other event is logged "got <type> from <queue>", so that the test
// sees what was kept while a request waited.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/sync_requests.h"

namespace {

std::string layoutText(const tsdb::time_series_layout_t& l) {
    std::string out = "type " + std::to_string(l.data_type);
    for (const tsdb::time_series_level_t& level : l.levels)
        out += " " + std::to_string(level.entries) + "x" + std::to_string(level.level_data);
    return out;
}

std::string run(const std::string& command) {
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    if (verb == "create") {
        std::string within;
        int ms = 0;
        words >> within >> ms;
        const tsdb::time_series_layout_t& layout = dbms::defaultLayouts().incident;
        if (within == "within")
            return "create " + std::to_string(queues::qdialog_within<queues::CREATE_TIMESERIES>(
                                   layout, utime(0, ms * 1000)));
        return "create " + std::to_string(dbms::createTimeseries(layout));
    }
    uint32_t n = 0;
    words >> n;
    if (verb == "delete") return "delete " + std::to_string(dbms::deleteTimeseries(n));
    if (verb == "describe") {
        uint32_t times = 1;
        if (!(words >> times)) times = 1;
        tsdb::time_series_layout_t l;
        for (uint32_t i = 0; i < times; ++i) dbms::describeTimeseries(n, l);
        return "describe " + layoutText(l);
    }
    if (verb == "getdata") {
        uint32_t times = 1;
        if (!(words >> times)) times = 1;
        tsdb::Get_Data_Data request;
        request.handle = n;
        request.data_type = 2;
        tsdb::Return_Get_Data_Data r;
        for (uint32_t i = 0; i < times; ++i) r = dbms::getData(request);
        return "getdata type " + std::to_string(r.data_type) + " intervals " +
               std::to_string(r.data.size());
    }
    if (verb == "variables") {
        std::string out = "variables";
        for (const auto& [k, v] : dbms::requestServerVariables().vars) out += " " + k + "=" + v;
        return out;
    }
    return "unknown command " + command;
}

}  // namespace

int main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    try {
        io::SiblingMessenger sm(2, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        log_message("probe running");
        io::Selector<int> loop;
        loop.add(&q.front(), 0);
        for (;;) {
            loop.wait();
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            if (e->type != queues::RETURN_PURE_ENTROPY || e->dest != 0) {
                log_message("got " + queues::eventTypeName(e->type) + " from " +
                            queues::queueName(e->dest));
                continue;
            }
            const std::string command =
                static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload;
            if (command == "exit") {
                q.initiateShutdown();
                continue;
            }
            try {
                log_message("result: " + run(command));
            } catch (const errors::remote_error& x) {
                log_message("remote error: [" + x.text() + "]");
            } catch (const error::ESystemError& x) {
                log_message("system error: [" + x.text() + "]");
            }
        }
        loop.remove(&q.front());
        queues::setParentQueue(nullptr);
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}
