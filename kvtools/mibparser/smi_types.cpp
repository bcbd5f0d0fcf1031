#include "kvtools/mibparser/smi_types.h"

#include <cstdlib>

#include "common/errors.h"

namespace mibparser {

namespace {

struct BaseRow {
    const char* name;
    int32_t snmpType;
    const char* displayHint;
};

const BaseRow kBaseTypes[] = {
    {"Integer32", kInteger32, ""},
    {"IpAddress", kOctets, "1d."},
    {"NetworkAddress", kOctets, "1d."},
    {"Counter32", kCounter32, ""},
    {"Counter", kCounter32, ""},
    {"COUNTER", kCounter32, ""},
    {"Gauge32", kGauge32, ""},
    {"Gauge", kGauge32, ""},
    {"GAUGE", kGauge32, ""},
    {"TimeTicks", kTimeTicks, ""},
    {"TimeStamp", kTimeStamp, ""},
    {"Opaque", kOpaque, ""},
    {"NsapAddress", kOther, ""},
    {"PhysAddress", kOther, ""},
    {"Counter64", kCounter64, ""},
    {"Uinteger32", kUnsigned32, ""},
    {"UInteger32", kUnsigned32, ""},
    {"Unsigned32", kUnsigned32, ""},
    {"DisplayString", kOctets, ""},
    {"BITS", kBits, ""},
};

struct SpellingRow {
    const char* unit;
    const char* texts[8];
};

// Rows given as a unit text; the three rows built from terms follow in the
// constructor.
const SpellingRow kSpellings[] = {
    {"%", {"0.01 percent"}},
    {"1%", {"Percent", "Percentage", "%", "percent", "percentage"}},
    {"b", {"bits"}},
    {"b/s",
     {"Bits per second", "bits per second", "bits-per-second", "bits/sec", "bits/second", "bps"}},
    {"B", {"Bytes", "Octets", "byte", "bytes", "octets"}},
    {"B/s", {"Bytes Per Second", "bytes per second", "bytes-per-second", "bytes/sec"}},
    {"kB", {"KB", "KBytes", "Kbytes", "kB", "kbytes", "kilo bytes"}},
    {"kb", {"kilo-bits"}},
    {"kb/s", {"Kbits/second", "kbps", "kilobits per second", "kilobits-per-second"}},
    {"MB", {"MB"}},
    {"Mb/s", {"Megabits per second", "megabits per second"}},
    {"MB/s", {"Megabytes per second", "megabytes per second"}},
    {"Hz", {"Hz", "hertz", "pulses per second"}},
    {"kHz", {"KHz", "kHz"}},
    {"MHz", {"MHz"}},
    {"GHz", {"GHz"}},
    {"/s", {"cells per second", "cells-per-second"}},
    {"C", {"degrees C", "degrees Celsius"}},
    {"\"", {"Inches"}},
    {"km", {"kilometers"}},
    {"m", {"meters"}},
    {"us", {"Microseconds", "microseconds"}},
    {"ms",
     {"Milliseconds", "milleseconds", "milli-seconds", "milli-seconds.", "milliseconds", "msec",
      "msecs"}},
    {"ns", {"nanoseconds"}},
    {"s", {"Seconds", "seconds", "seconds."}},
    {"mW", {"miliwatts", "milliwatts"}},
    {"mV", {"millivolts"}},
    {"V", {"volts"}},
};

}  // namespace

std::optional<TypeRecord> baseType(const std::string& name) {
    for (const BaseRow& row : kBaseTypes)
        if (name == row.name) return TypeRecord{row.snmpType, {}, row.displayHint};
    return std::nullopt;
}

int32_t numberValue(const NumberToken& number) {
    if (number.digits.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(number.digits.c_str(), &end, number.base);
    if (*end != '\0') throw error::EParseError("Error parsing: \"" + number.digits + "\"");
    if (errno == ERANGE) {
        // Wider than 64 bits: what an unsigned 64-bit reading keeps.
        return static_cast<int32_t>(
            static_cast<uint32_t>(std::strtoull(number.digits.c_str(), nullptr, number.base)));
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

UnitSpellings::UnitSpellings() {
    for (const SpellingRow& row : kSpellings) {
        const units::Unit unit{std::string(row.unit)};
        for (const char* text : row.texts)
            if (text) addUnitSpelling(text, unit);
    }
    addUnitSpelling("Degrees Centigrade", units::Unit(units::TYPE_CELSIUS));
    addUnitSpelling("100ths Degrees Centigrade",
                    units::Unit(units::PREFIX_CENTI, units::Unit(units::TYPE_CELSIUS)));
}

void UnitSpellings::addUnitSpelling(const std::string& text, const std::string& unitText) {
    addUnitSpelling(text, units::Unit(unitText));
}

void UnitSpellings::addUnitSpelling(const std::string& text, const units::Unit& unit) {
    units_.emplace(text, unit);
}

const units::Unit* UnitSpellings::find(const std::string& text) const {
    auto it = units_.find(text);
    return it == units_.end() ? nullptr : &it->second;
}

bool namesByteCount(const std::string& name) {
    const std::size_t at = name.find("Octets");
    if (at != std::string::npos && at + 6 == name.size()) return true;
    return name.find("ByteCount") != std::string::npos;
}

}  // namespace mibparser
