// kelvun-tool: the administrator's command-line view into a running
// server's databases.
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <system_error>
#include <thread>

#include "kvtools/tool/tool_frame.h"
#include "platform/output_file.h"
#include "tql/standard_files.h"

namespace {

// A run stopped by SIGINT, SIGTERM or SIGHUP ends the session it logged in
// with and removes the output file it was writing, then dies of the signal
// as it would have; one stopped while its
// login is under way waits a moment for the session the server made. The
// signals are taken by a thread of their own rather than a handler: the
// run may be blocked in a write that no interrupted call gives up (a full
// pipe nobody reads), and ending the session is more than a handler may do.
// False, the reason printed, when the thread cannot start (no memory for
// its stack): the run would die of the uncaught failure.
bool endSessionOnStop() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread taker;
    try {
        taker = std::thread([stops] {
            int signal = 0;
            if (sigwait(&stops, &signal) != 0) return;
            // The output file being written goes first, whatever ending the
            // session costs; the old one at its name stays as it was.
            platform::removeFileInWriting();
            kvtool::endOwnSessionBeforeStop();
            std::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(signal);
        });
    } catch (const std::system_error& e) {
        std::cerr << "Error: Cannot start the thread that takes the stop signals: " << e.what()
                  << std::endl;
        return false;
    }
    taker.detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tql::openClosedStandardFiles();
    // A reader that goes away (the end of a pipeline) makes the writes fail
    // instead of ending the run, so that the run still ends the session it
    // logged in with; the lost output makes it fail.
    std::signal(SIGPIPE, SIG_IGN);
    if (!endSessionOnStop()) return 1;
    const int status = kvtool::runTool(argc, argv, std::cout, std::cerr, kvtool::socketConnector());
    return tql::finishStandardOutput(std::cout, std::cerr, status);
}
