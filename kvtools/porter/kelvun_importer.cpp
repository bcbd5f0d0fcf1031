// kelvun-importer: an export document back into a domain of a running
// server.
#include <iostream>

#include "kvtools/porter/import_driver.h"
#include "tql/standard_files.h"

int main(int argc, char** argv) {
    tql::openClosedStandardFiles();
    const int status = kvporter::runImporter(argc, argv, std::cin, std::cout, std::cerr,
                                             kvporter::socketConnector());
    return tql::finishStandardOutput(std::cout, std::cerr, status);
}
