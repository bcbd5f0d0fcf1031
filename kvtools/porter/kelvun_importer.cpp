// kelvun-importer: an export document back into a domain of a running
// server.
#include <iostream>

#include "kvtools/porter/import_driver.h"

int main(int argc, char** argv) {
    return kvporter::runImporter(argc, argv, std::cin, std::cout, std::cerr,
                                 kvporter::socketConnector());
}
