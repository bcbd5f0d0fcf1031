// An owning pointer to a value object that copies deeply.
//
// Messages hold their nested elements, union alternatives and the elements
// of their object lists through it, so that copying a message copies the
// whole tree (through the elements' clone) and destroying it frees the tree.
#pragma once

#include <memory>
#include <utility>

namespace protocol {

template <typename T>
class Owned {
  public:
    Owned() = default;
    explicit Owned(T* value) : value_(value) {}
    Owned(std::unique_ptr<T> value) : value_(value.release()) {}  // NOLINT: adopts
    Owned(const Owned& other) : value_(copyOf(other.value_)) {}
    Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Owned& operator=(Owned other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Owned() { delete value_; }

    T* get() const { return value_; }
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    explicit operator bool() const { return value_ != nullptr; }

    // Frees the held value and takes the new one.
    void reset(T* value = nullptr) {
        T* old = std::exchange(value_, value);
        delete old;
    }
    [[nodiscard]] T* release() { return std::exchange(value_, nullptr); }

  private:
    static T* copyOf(const T* value) {
        // clone() returns the value's own dynamic type.
        return value == nullptr ? nullptr : static_cast<T*>(value->clone().release());
    }

    T* value_ = nullptr;
};

}  // namespace protocol
