// The stream form of the server configuration record: its fields one after
// the other in the order of its table, each by its kind.
#pragma once

#include <ostream>
#include <type_traits>

#include "queues/codec.h"
#include "queues/server_configuration.h"

template <>
struct queues::codec<control::Server_Configuration_Fields> {
    static constexpr std::size_t minWire = 0;
    static void write(fdio& w, const control::Server_Configuration_Fields& r) {
        control::forEachField(r, [&](const char*, control::ConfigWire, const auto& v) {
            codec<std::decay_t<decltype(v)>>::write(w, v);
        });
    }
    static void read(fdio& rd, control::Server_Configuration_Fields& r) {
        control::forEachField(r, [&](const char*, control::ConfigWire, auto& v) {
            codec<std::decay_t<decltype(v)>>::read(rd, v);
        });
    }
    static void dump(std::ostream& os, const control::Server_Configuration_Fields& r,
                     unsigned depth) {
        control::print(os, r, depth);
    }
};
