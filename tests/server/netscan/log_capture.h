// Collects the lines a test's code logs, instead of standard error.
#pragma once

#include <string>
#include <vector>

#include "common/logging.h"

namespace netscan_test {

struct LogCapture : logging::ParentLog {
    std::vector<std::string> lines;
    LogCapture() { logging::setParentLog(this); }
    ~LogCapture() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    bool has(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

}  // namespace netscan_test
