// A clean-up guard: runs callback(argument) when it ends, unless dismissed;
// an exception of the callback is swallowed.
#pragma once

#include <functional>
#include <utility>

namespace platform {

template <typename Arg>
class ScopeGuard {
  public:
    ScopeGuard(std::function<void(Arg)> callback, Arg argument)
        : callback_(std::move(callback)), argument_(std::move(argument)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (done_) return;
        try {
            callback_(argument_);
        } catch (...) {
        }
    }
    void dismiss() { done_ = true; }

  private:
    bool done_ = false;
    std::function<void(Arg)> callback_;
    Arg argument_;
};

}  // namespace platform
