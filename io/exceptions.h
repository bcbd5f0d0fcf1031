// The exceptions of the event loop.
#pragma once

#include <string>

#include "common/errors.h"

namespace io {

class Selectable;

// Nothing was ready in a poll that must not sleep.
class ENotReady : public error::Exception {
  public:
    ENotReady();
    explicit ENotReady(const Selectable* s);
    std::string message() const override { return "Selectable " + name_ + " not ready"; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class ETimeout : public error::Exception {
  public:
    explicit ETimeout(std::string name) : name_(std::move(name)) {}
    std::string message() const override { return "Timeout waiting for " + name_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// The end of an input stream, raised only after every buffered byte was
// delivered.
class EEndOfStream : public error::Exception {
  public:
    EEndOfStream(const Selectable* s, std::string detail);
    std::string message() const override;
    const Selectable* selectable() const { return selectable_; }
    const std::string& detail() const { return detail_; }

  private:
    const Selectable* selectable_;
    std::string detail_;
    std::string name_;
};

// A sibling process cannot be reached.
class ENoConnection : public error::Exception {
  public:
    std::string message() const override { return "No connection to other SiblingMessenger"; }
};

}  // namespace io
