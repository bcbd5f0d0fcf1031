// kelvun-tool: the administrator's command-line view into a running
// server's databases.
#include <iostream>

#include "kvtools/tool/tool_frame.h"

int main(int argc, char** argv) {
    return kvtool::runTool(argc, argv, std::cout, std::cerr, kvtool::socketConnector());
}
