// What the benchmarks of whole requests through lighttpd share beside the
// served stack.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/served_stack.h"

namespace servedbench {

// Whether the stack is up and the page holds the text, else the
// benchmark is skipped with the reason.
inline bool ready(benchmark::State& state, const servedstack::WebStack& stack,
                  const std::string& target, const std::string& text) {
    if (!stack.failure().empty()) {
        state.SkipWithError(stack.failure().c_str());
        return false;
    }
    if (stack.get(target).find(text) == std::string::npos) {
        state.SkipWithError(("no " + text + " on " + target).c_str());
        return false;
    }
    return true;
}

}  // namespace servedbench
