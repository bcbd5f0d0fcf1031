// Sample payloads for codec tests.
#pragma once

#include <string>
#include <type_traits>

#include "queues/messages.h"

namespace testing_streams {

// A value of every kind that differs from its default, so that a field
// lost or swapped on the way shows.
struct Sampler {
    // Counts the calls on this Sampler, containers and nested elements included, so a value
    // depends on its place in the visit and two fresh Samplers fill the same type alike.
    int n = 0;
    template <typename T>
    void operator()(T& v) {
        ++n;
        // Must precede the integral branches, since bool is integral too; std::string likewise has
        // to come before the push_back branch, which it would also satisfy.
        if constexpr (std::is_same_v<T, bool>) {
            v = n % 2 == 0;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            v = static_cast<T>(n) + 0.5f;
        } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
            // Rising numbers keep the periods of SNMP statistics valid.
            v = static_cast<T>(1000 + n);
        } else if constexpr (std::is_integral_v<T>) {
            // A status of SNMP statistics runs from 0 to 5.
            v = static_cast<T>(n % 5 + 1);
        } else if constexpr (std::is_same_v<T, std::string>) {
            // The explicit length 4 keeps the bytes from the embedded null on, which a plain C
            // string would lose.
            v = std::string("s\0\"\xff", 4) + std::to_string(n);
        } else if constexpr (std::is_same_v<T, tql::id_t>) {
            v = tql::id_t{static_cast<uint32_t>(n), 0xfffffff0u};
        } else if constexpr (std::is_same_v<T, tql::version_t>) {
            v = tql::version_t{n, -n};
        } else if constexpr (std::is_same_v<T, security::BigNum>) {
            v = security::BigNum(static_cast<uint32_t>(n) * 0x01000001u);
        } else if constexpr (std::is_same_v<T, utime>) {
            v = utime(n, n * 10);
        } else if constexpr (std::is_same_v<T, queues::queue_value>) {
            v.value = n % 23;
        } else if constexpr (requires { v.push_back(typename T::value_type{}); }) {
            // The container itself has taken a number: with a fresh Sampler a vector of int32_t
            // uses n = 1 and its elements n = 2 and 3, giving 3 and 4.
            for (int i = 0; i < 2; ++i) {
                typename T::value_type e{};
                (*this)(e);
                v.push_back(e);
            }
        } else if constexpr (requires { typename T::mapped_type; }) {
            // Tested before insert, which a map offers as well. emplace ignores a repeated key, so
            // two entries need two different keys.
            for (int i = 0; i < 2; ++i) {
                typename T::key_type k{};
                typename T::mapped_type m{};
                (*this)(k);
                (*this)(m);
                v.emplace(k, m);
            }
        } else if constexpr (requires { v.insert(typename T::value_type{}); }) {
            for (int i = 0; i < 2; ++i) {
                typename T::value_type e{};
                (*this)(e);
                v.insert(e);
            }
        } else if constexpr (std::is_same_v<T, control::Server_Configuration_Fields>) {
            control::forEachField(
                v, [this](const char*, control::ConfigWire, auto& f) { (*this)(f); });
        } else {
            queues::codec<T>::visit(v, *this);
        }
    }
};

// Matches the exact type alone: a const or reference form of a placeholder yields false.
template <typename T>
struct is_placeholder : std::false_type {};
template <int N>
struct is_placeholder<queues::placeholder<N>> : std::true_type {};

}  // namespace testing_streams
