// Builds object messages as a server answer carries them, for tests that
// feed result objects to page code: O("Plan").child(O("DayPlanner")...).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace test {

class O {
  public:
    explicit O(const std::string& className, const std::string& id = "")
        : m_(std::make_unique<protocol::Object>()) {
        m_->className = className;
        m_->id = id;
        m_->version = "v";
    }

    O& text(const std::string& name, const std::string& value) { return put(name, 6u, value); }
    O& boolean(const std::string& name, bool value) { return put(name, 1u, value); }
    O& integer(const std::string& name, int32_t value) { return put(name, 3u, value); }
    O& unsignedValue(const std::string& name, uint32_t value) { return put(name, 2u, value); }
    O& time(const std::string& name, int64_t value) { return put(name, 5u, value); }
    // An object reference (type 7) and a set of them (type 8).
    O& ref(const std::string& name, const std::string& id) { return put(name, 7u, id); }
    O& ids(const std::string& name, const std::list<std::string>& values) {
        return put(name, 8u, values);
    }
    O& enumeration(const std::string& name, uint32_t type, uint32_t value) {
        return put(name, type, value);
    }
    O& version(const std::string& value) {
        m_->version = value;
        return *this;
    }
    // 2: a template, an object the server can still create.
    O& flags(uint32_t value) {
        m_->flags = value;
        return *this;
    }
    O& tag(uint32_t number) {
        m_->tags.push_back(number);
        return *this;
    }
    O& real(const std::string& name, double value) { return put(name, 4u, value); }
    O& blob(const std::string& name, const std::vector<uint8_t>& bytes) {
        return put(name, 12u, bytes);
    }
    // A value under a type word of the test's choosing (attribute bits).
    template <class T>
    O& typed(const std::string& name, uint32_t type, const T& value) {
        return put(name, type, value);
    }
    O& null(const std::string& name, uint32_t type) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, name, type);
        m_->properties.emplace_back(std::move(p));
        return *this;
    }
    O& child(O&& other) {
        m_->children.emplace_back(other.take());
        return *this;
    }
    // The chained setters return an lvalue; its message moves just the same.
    O& child(O& other) { return child(std::move(other)); }
    std::unique_ptr<protocol::Object> take() { return std::move(m_); }
    const protocol::Object& message() const { return *m_; }

  private:
    template <class T>
    O& put(const std::string& name, uint32_t type, const T& value) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, name, type, value);
        m_->properties.emplace_back(std::move(p));
        return *this;
    }
    std::unique_ptr<protocol::Object> m_;
};

}  // namespace test
