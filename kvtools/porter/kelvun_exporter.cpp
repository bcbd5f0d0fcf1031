// kelvun-exporter: a domain of a running server into an export document.
#include <csignal>
#include <iostream>

#include "kvtools/porter/export_driver.h"
#include "porter/port_streams.h"
#include "tql/standard_files.h"

namespace {

// A run stopped by SIGTERM, SIGHUP or SIGINT removes the file it was
// writing, then dies of the signal as it would have.
extern "C" void stopped(int signal) {
    porter::removeOutputInWriting();
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    tql::openClosedStandardFiles();
    // A signal the caller had ignored (nohup, a job in the background)
    // stays ignored: the run goes on, as its caller asked.
    for (const int s : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction inherited {};
        if (::sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        std::signal(s, stopped);
    }
    // Past a file-size limit a write fails with its reason, which the run
    // reports, and the run removes its temporary file, instead of dying
    // with the file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    const int status =
        kvporter::runExporter(argc, argv, std::cout, std::cerr, kvporter::socketConnector());
    return tql::finishStandardOutput(std::cout, std::cerr, status);
}
