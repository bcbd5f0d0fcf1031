// kelvun-tool: the administrator's command-line view into a running
// server's databases.
#include <csignal>
#include <iostream>

#include "kvtools/tool/tool_frame.h"

int main(int argc, char** argv) {
    // A reader that goes away (the end of a pipeline) makes the writes fail
    // instead of ending the run, so that the run still ends the session it
    // logged in with; the lost output makes it fail.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = kvtool::runTool(argc, argv, std::cout, std::cerr, kvtool::socketConnector());
    std::cout.flush();
    return status == 0 && !std::cout ? 1 : status;
}
