// A vector of at most N elements stored inline, followed by its length.
// Object identifiers use small_vector<uint32_t, 3>.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/errors.h"

template <typename T, std::size_t N>
class small_vector {
  public:
    small_vector() = default;
    small_vector(std::initializer_list<T> init) {
        resize(init.size());
        std::size_t i = 0;
        for (const T& v : init) data_[i++] = v;
    }

    std::size_t size() const { return size_; }
    static constexpr std::size_t capacity() { return N; }
    bool empty() const { return size_ == 0; }

    T& at(std::size_t i) {
        check(i);
        return data_[i];
    }
    // The read-only form names the capacity, not the length, whatever the
    // vector holds.
    const T& at(std::size_t i) const {
        if (i >= size_) {
            throw error::ERange("small vector const reference overflow " + std::to_string(i) +
                                " >= " + std::to_string(N));
        }
        return data_[i];
    }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    // Elements beyond the old length keep whatever they held.
    void resize(std::size_t n) {
        if (n > N) {
            throw error::ERange("small vector resize overflow " + std::to_string(n) + " > " +
                                std::to_string(N));
        }
        size_ = n;
    }
    // Appending to a full vector names the capacity alone; the length stays.
    void push_back(const T& v) {
        if (size_ >= N) throw error::ERange("small vector push overflow " + std::to_string(N));
        data_[size_++] = v;
    }

    const T* begin() const { return data_.data(); }
    const T* end() const { return data_.data() + size_; }
    T* begin() { return data_.data(); }
    T* end() { return data_.data() + size_; }

    friend bool operator==(const small_vector& a, const small_vector& b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i)
            if (!(a.data_[i] == b.data_[i])) return false;
        return true;
    }

  private:
    void check(std::size_t i) const {
        if (i >= size_) {
            throw error::ERange("small vector reference overflow " + std::to_string(i) +
                                " >= " + std::to_string(size_));
        }
    }

    std::array<T, N> data_{};
    std::size_t size_ = 0;
};
