// Small selectables for the selector tests.
#pragma once

#include <unistd.h>

#include <string>

#include "io/selectable.h"
#include "platform/socket.h"

namespace iotest {

struct FakeSelectable : io::Selectable {
    explicit FakeSelectable(std::string n = "Fake", bool r = false)
        : label(std::move(n)), ready(r) {}
    std::string name() const override { return label; }
    bool isReady() override { return ready; }
    void prepareWait() override { ++prepares; }
    std::string label;
    bool ready;
    int prepares = 0;
};

// A selectable with a handle: an event descriptor that the test signals.
struct EventSelectable : io::Selectable {
    explicit EventSelectable(std::string n = "Event")
        : label(std::move(n)), fd(platform::createEvent()) {}
    ~EventSelectable() override {
        unregisterAll();
        ::close(fd);
    }
    std::string name() const override { return label; }
    platform::Handle handle() const override { return fd; }
    bool isReady() override { return false; }
    bool ignoreSignal() override {
        ++ignore_asked;
        bool r = ignore;
        ignore = false;
        return r;
    }
    void signal() { platform::signalEvent(fd); }
    std::string label;
    int fd;
    bool ignore = false;  // drop the next signal only
    int ignore_asked = 0;
};

}  // namespace iotest
