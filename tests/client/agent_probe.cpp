// A small program over the agent's library that the process tests start: it
// reads the agent's settings, logs to the agent's log, loads, sets and writes
// its variables and talks to a peer through the encrypted stream.
//
//   kelvun-agent-probe talk <port>   say hello in clear, then exchange one
//                                    message each way enciphered with the
//                                    variable hallmark
//   kelvun-agent-probe crash         die of a bad memory access
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/agent_conf.h"
#include "client/agent_log.h"
#include "agentwire/ber_io.h"
#include "client/crypt_stream.h"
#include "client/os_glue.h"
#include "agentwire/sockets.h"
#include "client/variables.h"

namespace {

int talk(const agent::agent_conf& conf, uint16_t port) {
    agent::variable_store& vars = agent::variables();
    const std::optional<std::string> key = vars.get("hallmark");
    if (!key) {
        agent::log(3, "No hallmark");
        return 4;
    }
    const int runs = std::atoi(vars.get("runs").value_or("0").c_str()) + 1;
    vars.set("runs", std::to_string(runs));
    if (agent::error_text e = vars.write(true)) agent::log(3, "Flush error: %s", e->c_str());

    agent::ber_io_ptr plain;
    if (agent::error_text e =
            agent::socket_create(plain, htonl(INADDR_LOOPBACK), port,
                                 agent::kSocketNonBlocking | agent::kSocketNoDelay)) {
        agent::log(3, "%s", e->c_str());
        return 5;
    }
    const std::string hello = "hello from " + conf.domain;
    plain->write(hello.data(), hello.size());
    agent::ber_io_ptr stream = agent::crypt_stream_create(plain, *key);
    const std::string message = "run " + std::to_string(runs);
    if (agent::error_text e = stream->write(message.data(), message.size())) {
        agent::log(3, "%s", e->c_str());
        return 6;
    }
    stream->flush();
    char reply[6] = {};
    if (agent::error_text e = stream->read(reply, 5)) {
        agent::log(3, "%s", e->c_str());
        return 7;
    }
    agent::log(1, "Server answered \"%s\"", reply);
    stream->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    agent::install_crash_handler();
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::optional<agent::agent_conf> conf = agent::read_agent_conf();
    if (!conf) {
        agent::log(3, "Unable to read agent configuration.");
        return 3;
    }
    agent::log_open(conf->log_file);
    agent::log_set_level(conf->loglevel);
    agent::log(1, "Probe of domain %s", conf->domain.c_str());
    if (agent::error_text e = agent::variables().load()) {
        agent::log(2, "Unable to read variables: %s", e->c_str());
        agent::log(2, "Variables file (%s) will be created.", conf->variable_file.c_str());
    }
    if (mode == "talk" && argc == 3) return talk(*conf, static_cast<uint16_t>(std::atoi(argv[2])));
    if (mode == "crash") {
        ::raise(SIGSEGV);
        return 8;
    }
    return 2;
}
