// The directory of a benchmark run: KELVUN_BENCH_DIR when it is set (and
// kept), otherwise a fresh temporary one that is removed with what is left
// in it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mdbbench {

struct BenchDir {
    explicit BenchDir(const std::string& name) {
        namespace fs = std::filesystem;
        if (const char* d = std::getenv("KELVUN_BENCH_DIR")) {
            fs::create_directories(d);
            path = d;
            return;
        }
        std::string tmpl = (fs::temp_directory_path() / (name + ".XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = tmpl;
        owned = true;
    }
    ~BenchDir() {
        std::error_code ec;
        if (owned) std::filesystem::remove_all(path, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    std::filesystem::path path;
    bool owned = false;
};

}  // namespace mdbbench
