// webserver: the suite's own HTTP server for the web interface. Runs as a
// service under systemd, or in the foreground with -s.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "io/signal.h"
#include "platform/process_init.h"
#include "platform/service.h"
#include "websrv/config.h"
#include "websrv/connection_loop.h"
#include "websrv/response.h"

namespace {

io::Signal* stopSignal = nullptr;

void onStop(int) {
    if (stopSignal != nullptr) stopSignal->set();
}

void onHangUp(int) {}

// Ctrl-C and the service manager's stop (SIGTERM) stop the server in order.
// SIGHUP, which log rotation sends, would end it at once, a death its unit
// does not restart: it is caught and does nothing. A handler, not SIG_IGN,
// so that the CGI programs start with the default again.
void stopOnSignals(io::Signal& stop) {
    stopSignal = &stop;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onHangUp;
    ::sigaction(SIGHUP, &sa, nullptr);
}

void printUsage() {
    std::cout << "\n"
              << "Command line options are: \n"
              << "-h        Print this help.\n"
              << "-v        Print version.\n"
              << "-s        Don't start webserver as service/daemon.\n"
              << "-c {file} Read configuration from this file.\n"
              << "\n";
}

// Runs the server; false when it stopped on an error of its own.
bool runServer(bool asService) {
    if (asService) {
        platform::Service service;
        if (int e = service.open())
            throw error::EFatal("Unable to start service: " + error::systemErrorText(e));
        io::Signal stop;
        stopOnSignals(stop);
        const bool ok = websrv::connectionLoop(stop, [&] { service.notify("READY=1"); });
        service.notify("STOPPING=1");
        stopSignal = nullptr;
        return ok;
    }
    io::Signal stop;
    stopOnSignals(stop);
    const bool ok = websrv::connectionLoop(stop);
    stopSignal = nullptr;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    // The unit's drop-in for a port below 1024 gives CAP_NET_BIND_SERVICE as
    // an ambient capability, which every CGI program would inherit: the web
    // server keeps it for its own socket, its children get none. A kernel
    // without ambient capabilities has none to pass on.
    platform::clearAmbientCapabilities();
    bool asService = true;
    std::string configFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-s") {
            asService = false;
        } else if (arg == "-h" || arg == "--help") {
            printUsage();
            return 0;
        } else if (arg == "-v" || arg == "--version") {
            std::cout << http::defaultServerString() << "\n";
            return 0;
        } else if (arg == "-c") {
            if (i + 1 >= argc) {
                printUsage();
                return -1;
            }
            configFile = argv[++i];
        } else {
            std::cout << "Unknown command line parameter specified: " << arg << "\n";
            printUsage();
            return -1;
        }
    }
    try {
        websrv::readConfiguration(configFile);
    } catch (const error::Exception& e) {
        const std::string text =
            "Unable to load configuration: " + e.text() + "\r\nIs Kelvun properly installed?";
        std::cerr << text << std::endl;
        log_to_eventlog(text);
        return -1;
    }
    try {
        return runServer(asService) ? 0 : -1;
    } catch (const error::Exception& e) {
        std::cerr << "Unable to start webserver: " << e.text() << std::endl;
        return -1;
    }
}
