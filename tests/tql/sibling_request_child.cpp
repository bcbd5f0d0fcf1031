// A front-end process in miniature for the sibling-request tests:
//   kelvun-sibling-request-child <id>
// over the sibling messenger. It registers its queue to the parent and then
// follows commands, sent to it as RETURN_PURE_ENTROPY texts by any queue:
//   random <n> [pure]   requestPseudoRandom for n bytes
//   fill <n>            the supervisor-backed random fill of n bytes
//   keybytes <n>        daemonRandomBytes, the random bytes of key material
//   bytes <n>           the front end's pseudoRandomBytes of n bytes
//   variables           requestServerVariables through its own queue
//   classes, properties requestClassNames, requestPropertyNames
//   answer <how>        how it answers GET_TQL_CLASS_NAMES and
//                       GET_TQL_PROPERTY_NAMES as a stand-in database server:
//                       "names <n1> <n2> ..." (property ids 1, 2, ...),
//                       "refuse <text>" (an exception reply), "wrong" (a
//                       RETURN_PSEUDO_RANDOM) or "hold" (no answer); it says
//                       "serving <type>" for each such request
//   serial <n> <command> sets the queue's serial counter and runs the command
//   orphan <command>    says "waiting for the end of input", waits until its
//                       standard input ends, says "input ended", runs the
//                       command and ends (the parent closes its side first)
//   unregister <command> drops its queue to the parent, then runs the command
// Each result is reported as one line, to the parent's log while the parent
// is there and always to standard error:
//   "random <hex>", "fill <hex>", "keybytes <hex>", "bytes <hex>", "variables {k=v,...}" (texts
//   in hex),
//   "classes [a,b]", "properties [1=a,2=b]",
//   "remote error: [<text>]", "system error: [<text>]".
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "tql/frontend_helpers.h"
#include "tql/sibling_requests.h"

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Requester {
    queues::childqueue& q;
    bool done = false;
    std::string answerMode = "hold";
    std::string answerArgument;

    void report(const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        if (queues::parentQueue() != nullptr && !q.deadPeer(0)) log_message(line);
    }

    void run(const std::string& text) {
        std::istringstream words(text);
        std::string verb;
        words >> verb;
        if (verb == "random") {
            control::Get_Pseudo_Random_Data request;
            std::string pure;
            words >> request.bytes >> pure;
            request.prefer_pure_entropy = pure == "pure";
            report("random " + hex(tql::requestPseudoRandom(request)));
        } else if (verb == "fill") {
            std::size_t n = 0;
            words >> n;
            std::string bytes(n, '\0');
            daemon_fill(reinterpret_cast<uint8_t*>(bytes.data()), n);
            report("fill " + hex(bytes));
        } else if (verb == "keybytes") {
            std::size_t n = 0;
            words >> n;
            std::string bytes(n, '\0');
            daemonRandomBytes(reinterpret_cast<uint8_t*>(bytes.data()), n);
            report("keybytes " + hex(bytes));
        } else if (verb == "bytes") {
            std::size_t n = 0;
            words >> n;
            std::string bytes(n, '\0');
            tql::pseudoRandomBytes(bytes.data(), n);
            report("bytes " + hex(bytes));
        } else if (verb == "variables") {
            control::Server_Variable_Fields vars = tql::requestServerVariables(q);
            std::string line = "variables {";
            for (const auto& [k, v] : vars.vars) {
                if (line.back() != '{') line += ",";
                line += hex(k) + "=" + hex(v);
            }
            report(line + "}");
        } else if (verb == "classes") {
            std::string line = "classes [";
            for (const std::string& n : tql::requestClassNames()) {
                if (line.back() != '[') line += ",";
                line += n;
            }
            report(line + "]");
        } else if (verb == "properties") {
            std::string line = "properties [";
            for (const dbms::Tql_Property_Name& n : tql::requestPropertyNames()) {
                if (line.back() != '[') line += ",";
                line += std::to_string(n.id) + "=" + n.name;
            }
            report(line + "]");
        } else if (verb == "answer") {
            words >> answerMode;
            answerArgument = rest(words);
            report("answer " + answerMode);
        } else if (verb == "serial") {
            int32_t s = 0;
            words >> s;
            q.setSerial(s);
            run(rest(words));
        } else if (verb == "orphan") {
            report("waiting for the end of input");
            char c;
            while (::read(0, &c, 1) > 0) {
            }
            // A line for the parent first, as a program would log it: a
            // write into a pipe without reader fails only at the next one.
            report("input ended");
            done = true;
            run(rest(words));
        } else if (verb == "unregister") {
            queues::setParentQueue(nullptr);
            run(rest(words));
        } else {
            report("unknown command " + text);
        }
    }

    static std::string rest(std::istringstream& words) {
        std::string r;
        std::getline(words >> std::ws, r);
        return r;
    }

    void serve(const queues::event& e) {
        report("serving " + std::to_string(e.type));
        if (answerMode == "hold") return;
        if (answerMode == "refuse") {
            q.send(queues::exevent(e.dest, e.inresponse, answerArgument));
            return;
        }
        if (answerMode == "wrong") {
            q.send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(e.dest, e.inresponse, "x"));
            return;
        }
        std::istringstream words(answerArgument);
        std::vector<std::string> names;
        for (std::string w; words >> w;) names.push_back(w);
        if (e.type == queues::GET_TQL_CLASS_NAMES) {
            dbms::Return_Tql_Class_Names_Data d;
            d.names = names;
            q.send(queues::event_of<queues::RETURN_TQL_CLASS_NAMES>(e.dest, e.inresponse, d));
            return;
        }
        dbms::Return_Tql_Property_Names_Data d;
        uint32_t id = 1;
        for (const std::string& n : names) {
            dbms::Tql_Property_Name p;
            p.id = id++;
            p.name = n;
            d.names.push_back(p);
        }
        q.send(queues::event_of<queues::RETURN_TQL_PROPERTY_NAMES>(e.dest, e.inresponse, d));
    }

    void command(const std::string& text) {
        try {
            run(text);
        } catch (const errors::remote_error& e) {
            report("remote error: [" + e.text() + "]");
        } catch (const error::ESystemError& e) {
            report("system error: [" + e.text() + "]");
        }
    }

    // Returns when the parent's stream has ended or after an orphan command.
    void loop() {
        io::Selector<int> sel;
        sel.add(&q.front(), 0);
        while (!done) {
            sel.wait();
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            if (e->type == queues::RETURN_PURE_ENTROPY)
                command(static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload);
            else if (e->type == queues::GET_TQL_CLASS_NAMES ||
                     e->type == queues::GET_TQL_PROPERTY_NAMES)
                serve(*e);
            else
                report("got " + std::to_string(e->type) + " from " + std::to_string(e->dest) +
                       " re " + std::to_string(e->inresponse));
        }
        sel.remove(&q.front());
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvun-sibling-request-child <id>\n");
        return 2;
    }
    try {
        io::SiblingMessenger sm(std::atoi(argv[1]), "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        Requester r{q, false, "hold", ""};
        r.report("running");
        r.loop();
        queues::setParentQueue(nullptr);
        r.report("parent stream ended");
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "failed: %s\n", e.text().c_str());
        return 1;
    }
    return 0;
}
