// The lines a test's code logs, kept instead of being sent to a parent.
#pragma once

#include <string>
#include <vector>

#include "common/logging.h"

namespace reporttest {

class LogCapture : public logging::ParentLog {
  public:
    LogCapture() { logging::setParentLog(this); }
    ~LogCapture() override { logging::setParentLog(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }

    bool has(const std::string& line) const {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }

    std::vector<std::string> lines;
};

}  // namespace reporttest
