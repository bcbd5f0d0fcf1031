// Runs index.cgi (or the road's test program) as a CGI run of its own with
// a scratch registry holding the web configuration.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cgi/markup_text.h"
#include "tests/cgi/program_run.h"
#include "tests/support/scratch.h"

namespace indextest {

inline const std::string kIndex = std::string(KELVUN_BIN_DIR) + "/index.cgi";
inline const std::string kRoadTest = std::string(KELVUN_BIN_DIR) + "/road-test.cgi";

struct Registry {
    // lines: the KVWeb settings, or none for a registry without them.
    explicit Registry(const std::string& lines, bool written = true) {
        dir = testsupport::scratchDirectory("index-registry");
        if (written) {
            std::filesystem::create_directories(dir + "/user");
            std::ofstream(dir + "/user/KVWeb.ini") << "[SOFTWARE\\Kelvun\\KVWeb]\n" << lines;
        }
    }
    std::string dir;
};

// The answer of one run: environment entries beside the registry's.
inline cgitest::RunResult runIndex(const Registry& registry, std::vector<std::string> env,
                                   const std::vector<std::string>& args = {},
                                   const std::string& input = "",
                                   const std::string& program = kIndex) {
    env.push_back("KELVUN_REGISTRY_DIR=" + registry.dir);
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return cgitest::runProgram(argv, env, input, 60);
}

using cgitest::count;

}  // namespace indextest
