// The encodings of the event stream's value kinds and their debug dumps.
//
// codec<T> gives, for every kind that a payload may hold:
//   write(fdio&, const T&)               the stream form
//   read(fdio&, T&)                      the same fields back, containers emptied first
//   dump(std::ostream&, const T&, depth) the value form of a dump, ending in a line end
//   minWire                              the fewest bytes one value takes on the stream
//
// Stream forms (little-endian, no padding or tags):
//   int32, uint32, enum, queue number   4 bytes
//   bool                                4 bytes, written 1 or 0, nonzero reads true
//   uint16                              4 bytes, the reader keeps the low 16 bits
//   int64, uint64, double               8 bytes; float 4 bytes
//   string                              8-byte length, then the bytes
//   identifier                          4-byte count (0 to 3), then the components
//   version                             first part, then second part, 8 bytes each
//   big number                          string of its bytes, least significant first,
//                                       at least 4 bytes
//   list, set, map                      4-byte signed count, then the elements
//                                       (sets and maps in ascending key order)
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "common/text.h"
#include "common/utime.h"
#include "queues/ioprim.h"
#include "queues/queue_names.h"

namespace queues {

// 2 x depth spaces.
std::string indentation(unsigned depth);

// A queue number held as a payload or field: printed by its name.
struct queue_value {
    queue_t value = 0;
    friend bool operator==(const queue_value&, const queue_value&) = default;
};

template <typename T, typename Enable = void>
struct codec;

// Integers of 4 and 8 bytes, enumerations.
template <typename T>
struct codec<
    T, std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, bool> &&
                        !std::is_same_v<T, uint16_t> && (sizeof(T) == 4 || sizeof(T) == 8)>> {
    static constexpr std::size_t minWire = sizeof(T);
    static void write(fdio& w, const T& v) {
        if constexpr (sizeof(T) == 4)
            w.writeUint32(static_cast<uint32_t>(v));
        else
            w.writeUint64(static_cast<uint64_t>(v));
    }
    static void read(fdio& r, T& v) {
        if constexpr (sizeof(T) == 4)
            v = static_cast<T>(r.readUint32());
        else
            v = static_cast<T>(r.readUint64());
    }
    static void dump(std::ostream& os, const T& v, unsigned) {
        if constexpr (std::is_enum_v<T>)
            os << static_cast<std::underlying_type_t<T>>(v) << '\n';
        else
            os << v << '\n';
    }
};

template <>
struct codec<bool> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const bool& v) { w.writeUint32(v ? 1 : 0); }
    static void read(fdio& r, bool& v) { v = r.readUint32() != 0; }
    static void dump(std::ostream& os, const bool& v, unsigned) {
        os << (v ? "true" : "false") << '\n';
    }
};

template <>
struct codec<uint16_t> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const uint16_t& v) { w.writeUint32(v); }
    static void read(fdio& r, uint16_t& v) { v = static_cast<uint16_t>(r.readUint32() & 0xffff); }
    static void dump(std::ostream& os, const uint16_t& v, unsigned) { os << v << '\n'; }
};

template <>
struct codec<float> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const float& v) { w.writeUint32(std::bit_cast<uint32_t>(v)); }
    static void read(fdio& r, float& v) { v = std::bit_cast<float>(r.readUint32()); }
    static void dump(std::ostream& os, const float& v, unsigned) { os << v << '\n'; }
};

template <>
struct codec<double> {
    static constexpr std::size_t minWire = 8;
    static void write(fdio& w, const double& v) { w.writeUint64(std::bit_cast<uint64_t>(v)); }
    static void read(fdio& r, double& v) { v = std::bit_cast<double>(r.readUint64()); }
    static void dump(std::ostream& os, const double& v, unsigned) { os << v << '\n'; }
};

template <>
struct codec<std::string> {
    static constexpr std::size_t minWire = 8;
    static void write(fdio& w, const std::string& v) { w.writeString(v); }
    static void read(fdio& r, std::string& v) { v = r.readString(); }
    static void dump(std::ostream& os, const std::string& v, unsigned) {
        os << quoteEscaped(v) << '\n';
    }
};

template <>
struct codec<queue_value> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const queue_value& v) {
        w.writeUint32(static_cast<uint32_t>(v.value));
    }
    static void read(fdio& r, queue_value& v) { v.value = static_cast<queue_t>(r.readUint32()); }
    static void dump(std::ostream& os, const queue_value& v, unsigned) {
        os << queueName(v.value) << '\n';
    }
};

// Seconds, then microseconds, two signed 32-bit words.
template <>
struct codec<utime> {
    static constexpr std::size_t minWire = 8;
    static void write(fdio& w, const utime& v) {
        w.writeUint32(static_cast<uint32_t>(v.sec));
        w.writeUint32(static_cast<uint32_t>(v.usec));
    }
    static void read(fdio& r, utime& v) {
        v.sec = static_cast<int32_t>(r.readUint32());
        v.usec = static_cast<int32_t>(r.readUint32());
    }
    static void dump(std::ostream& os, const utime& v, unsigned) { os << utime2secstr(v) << '\n'; }
};

template <>
struct codec<tql::id_t> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const tql::id_t& v);
    static void read(fdio& r, tql::id_t& v);
    // "val: " and the component block (queues::dump of an identifier).
    static void dump(std::ostream& os, const tql::id_t& v, unsigned depth);
};

template <>
struct codec<tql::version_t> {
    static constexpr std::size_t minWire = 16;
    static void write(fdio& w, const tql::version_t& v);
    static void read(fdio& r, tql::version_t& v);
    static void dump(std::ostream& os, const tql::version_t& v, unsigned depth);
};

template <>
struct codec<security::BigNum> {
    static constexpr std::size_t minWire = 8;
    static void write(fdio& w, const security::BigNum& v);
    static void read(fdio& r, security::BigNum& v);
    static void dump(std::ostream& os, const security::BigNum& v, unsigned depth);
};

namespace detail {

// The elements of a container dump: indentation, two spaces, the element.
template <typename T>
void dumpElement(std::ostream& os, const T& v, unsigned depth) {
    os << indentation(depth) << "  ";
    codec<T>::dump(os, v, depth + 1);
}

// A count word read from the stream: negative counts read as empty.
inline uint32_t readCount(fdio& r, std::size_t elementBytes, const char* what) {
    int32_t count = static_cast<int32_t>(r.readUint32());
    if (count <= 0) return 0;
    r.checkCount(static_cast<uint64_t>(count), elementBytes, what);
    return static_cast<uint32_t>(count);
}

// Payloads that hold payloads of their own kind (metric groups in groups,
// events in events, select nodes in nodes) nest at most this deep when read,
// so that a hostile or damaged stream cannot exhaust the stack.
inline constexpr int kMaxNesting = 64;

// One level of such a payload being read on this thread, counted in depth
// (one counter per kind). A level below kMaxNesting open ones raises
// error::EParseError "<what> nested deeper than 64", which drops the input.
class NestingLevel {
  public:
    NestingLevel(int& depth, const char* what);
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

  private:
    int& depth_;
};

}  // namespace detail

template <typename T>
struct codec<std::vector<T>> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const std::vector<T>& v) {
        w.writeUint32(static_cast<uint32_t>(v.size()));
        for (const T& e : v) codec<T>::write(w, e);
    }
    static void read(fdio& r, std::vector<T>& v) {
        v.clear();
        uint32_t n = detail::readCount(r, codec<T>::minWire, "list");
        for (uint32_t i = 0; i < n; ++i) {
            T e{};
            codec<T>::read(r, e);
            v.push_back(std::move(e));
        }
    }
    static void dump(std::ostream& os, const std::vector<T>& v, unsigned depth) {
        os << "list {\n";
        for (const T& e : v) detail::dumpElement(os, e, depth);
        os << indentation(depth) << "}\n";
    }
};

template <typename T>
struct codec<std::set<T>> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const std::set<T>& v) {
        w.writeUint32(static_cast<uint32_t>(v.size()));
        for (const T& e : v) codec<T>::write(w, e);
    }
    static void read(fdio& r, std::set<T>& v) {
        v.clear();
        uint32_t n = detail::readCount(r, codec<T>::minWire, "set");
        for (uint32_t i = 0; i < n; ++i) {
            T e{};
            codec<T>::read(r, e);
            v.insert(std::move(e));
        }
    }
    static void dump(std::ostream& os, const std::set<T>& v, unsigned depth) {
        os << "set {\n";
        for (const T& e : v) detail::dumpElement(os, e, depth);
        os << indentation(depth) << "}\n";
    }
};

template <typename K, typename V>
struct codec<std::map<K, V>> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const std::map<K, V>& v) {
        w.writeUint32(static_cast<uint32_t>(v.size()));
        for (const auto& [key, value] : v) {
            codec<K>::write(w, key);
            codec<V>::write(w, value);
        }
    }
    // Of equal keys on the stream the first entry stays.
    static void read(fdio& r, std::map<K, V>& v) {
        v.clear();
        uint32_t n = detail::readCount(r, codec<K>::minWire + codec<V>::minWire, "map");
        for (uint32_t i = 0; i < n; ++i) {
            K key{};
            V value{};
            codec<K>::read(r, key);
            codec<V>::read(r, value);
            v.emplace(std::move(key), std::move(value));
        }
    }
    static void dump(std::ostream& os, const std::map<K, V>& v, unsigned depth) {
        std::string ind = indentation(depth);
        os << "map {\n";
        for (const auto& [key, value] : v) {
            os << ind << "  key: ";
            codec<K>::dump(os, key, depth + 1);
            os << ind << "  value: ";
            codec<V>::dump(os, value, depth + 1);
        }
        os << ind << "}\n";
    }
};

// The containers that payloads hold.
using string_list = std::vector<std::string>;
using string_set = std::set<std::string>;
using string_map = std::map<std::string, std::string>;
using uint_vector = std::vector<uint32_t>;
using uint_set = std::set<uint32_t>;
using id_list = std::vector<tql::id_t>;

// Writers, readers and dumps by value type.
template <typename T>
void writeValue(fdio& w, const T& v) {
    codec<T>::write(w, v);
}
template <typename T>
void readValue(fdio& r, T& v) {
    codec<T>::read(r, v);
}
template <typename T>
requires requires { codec<T>::minWire; }
void dump(std::ostream& os, const T& v, unsigned depth) { codec<T>::dump(os, v, depth); }

// The small-vector block of an identifier dump: "small_vector<3> {", one
// line per component, "}".
void dumpSmallVector(std::ostream& os, const small_vector<uint32_t, 3>& v, unsigned depth);
inline void dump(std::ostream& os, const small_vector<uint32_t, 3>& v, unsigned depth) {
    dumpSmallVector(os, v, depth);
}

}  // namespace queues
