// kelvun-exporter: a domain of a running server into an export document.
#include <iostream>

#include "kvtools/porter/export_driver.h"

int main(int argc, char** argv) {
    return kvporter::runExporter(argc, argv, std::cout, std::cerr, kvporter::socketConnector());
}
