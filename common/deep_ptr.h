// An owning pointer whose copies are deep: copying it copies the object it
// points at, through the object's own clone() when it has one (so that a
// pointer to a base copies the whole derived object), else through the copy
// constructor. Payload records, property containers and select trees hold
// their heap objects in it, so that their default copies are deep and no
// two of them ever share an object.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

template <typename T>
class deep_ptr {
  public:
    deep_ptr() = default;
    deep_ptr(std::nullptr_t) {}  // NOLINT: a null slot reads naturally as nullptr
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    deep_ptr(std::unique_ptr<U> p) : p_(std::move(p)) {}  // NOLINT: takes over ownership
    // Takes ownership of a heap object.
    explicit deep_ptr(T* p) : p_(p) {}

    deep_ptr(const deep_ptr& other) : p_(copyOf(other.p_.get())) {}
    deep_ptr(deep_ptr&&) noexcept = default;
    deep_ptr& operator=(const deep_ptr& other) {
        if (this != &other) p_ = copyOf(other.p_.get());
        return *this;
    }
    deep_ptr& operator=(deep_ptr&&) noexcept = default;
    deep_ptr& operator=(std::nullptr_t) {
        p_.reset();
        return *this;
    }

    T* get() const { return p_.get(); }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return p_.release(); }
    void reset(T* p = nullptr) { p_.reset(p); }
    std::unique_ptr<T> take() { return std::move(p_); }

    // Equal when both are null or both point at equal objects (only for
    // objects that compare).
    friend bool operator==(const deep_ptr& a, const deep_ptr& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

  private:
    static std::unique_ptr<T> copyOf(const T* p) {
        if (p == nullptr) return nullptr;
        if constexpr (requires { p->clone(); }) {
            return std::unique_ptr<T>(static_cast<T*>(p->clone().release()));
        } else {
            return std::make_unique<T>(*p);
        }
    }

    std::unique_ptr<T> p_;
};
