// Test driver: fills the server configuration record the way the daemon does,
// from a configuration file (-f) or from the registry, and prints the record,
// or the first error. Warnings about the settings go to standard error.
//
//   kelvun-config-dump [-f file] [--host name] [--cpus count]
//
// --host and --cpus stand in for the machine's host name and processor count,
// so that the defaults made of them are known to the tests.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "common/errors.h"
#include "server/main/server_configuration_fill.h"

int main(int argc, char** argv) {
    std::optional<std::string> file;
    kelvund::MachineFacts env = kelvund::MachineFacts::current();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "-f") {
            file = argv[++i];
        } else if (i + 1 < argc && arg == "--host") {
            env.hostName = argv[++i];
        } else if (i + 1 < argc && arg == "--cpus") {
            env.processorCount = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::cerr << "usage: kelvun-config-dump [-f file] [--host name] [--cpus count]\n";
            return 2;
        }
    }
    control::Server_Configuration_Fields record;
    try {
        const kelvund::SettingsSource source = kelvund::readServerConfiguration(file, record, env);
        for (const std::string& warning : kelvund::settingsWarnings(source, record))
            std::cerr << "warning: " << warning << '\n';
    } catch (const error::Exception& e) {
        std::cout << e.message() << '\n';
        return 1;
    }
    control::print(std::cout, record, 0);
    return 0;
}
