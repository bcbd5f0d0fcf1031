// kelvun-exporter: a domain of a running server into an export document.
#include <csignal>
#include <iostream>

#include "kvtools/porter/export_driver.h"
#include "tql/standard_files.h"

int main(int argc, char** argv) {
    tql::openClosedStandardFiles();
    // Past a file-size limit a write fails with its reason, which the run
    // reports, and the run removes its temporary file, instead of dying
    // with the file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    const int status =
        kvporter::runExporter(argc, argv, std::cout, std::cerr, kvporter::socketConnector());
    return tql::finishStandardOutput(std::cout, std::cerr, status);
}
