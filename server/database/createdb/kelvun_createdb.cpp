// kelvun-createdb: creates the empty object database, journal and
// time-series file of a new installation.
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "server/database/createdb/createdb_main.h"

int main(int argc, char** argv) {
    // Past a file-size limit a write fails with its reason, which the run
    // reports, and the run removes what it made, instead of dying halfway
    // with a partial file that a later start takes for an interrupted one.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> password;
    if (const char* p = std::getenv(createdb::kPasswordVariable)) password = p;
    return createdb::runCreatedb(args, {std::cin, std::cout, std::cerr}, std::move(password));
}
