// An object of 40 properties from query-language values to an encoded grid
// property list and back, as the satellite sends and receives objects,
// beside BER-encoding and decoding the same grid property list alone.
//
// Target: ObjectRoundTrip within 3 times the time of BerRoundTrip.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/property.h"
#include "protocol/ber_parser.h"
#include "protocol/grid_protocol.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_grid.h"
#include "tql/grid_objects.h"
#include "tql/object_convert.h"

namespace {

// The same gid goes into the station version in setUp and into both adapt calls; they have to
// agree.
constexpr uint32_t kGid = 0x0a000002;

// Forty properties of a node-like object: texts, numbers, flags, dates and
// references, as a mirror carries them.
tql::property_map object() {
    tql::property_map m;
    uint32_t id = 0;
    // The counter is shared by the four loops, so they take table entries 200, 203 and so on up to
    // 317. The table needs at least 318 entries, and their ids must differ or a later property
    // would replace an earlier one.
    auto next = [&] {
        const tql::property_name_entry_t& e = tql::propertyNameTable[200 + 3 * id++];
        return e.id;
    };
    for (int i = 0; i < 10; ++i) {
        // Kept in a variable because the id is needed twice, as key and in the property; a second
        // next() would move on to another entry.
        const uint32_t p = next();
        m[p] = tql::property_ptr(
            std::make_unique<tql::property_string_t>(p, "value of property " + std::to_string(i)));
    }
    for (int i = 0; i < 10; ++i) {
        const uint32_t p = next();
        m[p] = tql::property_ptr(std::make_unique<tql::property_uint_t>(p, 1000u + i));
    }
    for (int i = 0; i < 10; ++i) {
        const uint32_t p = next();
        m[p] = tql::property_ptr(std::make_unique<tql::property_boolean_t>(p, i % 2 == 0));
    }
    for (int i = 0; i < 10; ++i) {
        const uint32_t p = next();
        tql::object_ref_t r;
        // References {5, 100} to {5, 109}.
        r.id = tql::id_t{5, 100u + i};
        m[p] = tql::property_ptr(std::make_unique<tql::property_object_t>(p, r));
    }
    return m;
}

// Has to run before the adapt calls; it stands ahead of the loop and isn't timed.
void setUp() {
    gridobj::setStationVersion(router::EpsecChangeNotification_Data{true, kGid, 4, 0, 0, 5153});
}

void ObjectRoundTrip(benchmark::State& state) {
    setUp();
    const tql::property_map source = object();
    for (auto _ : state) {
        // Adapting works on the map it is given, so each round starts from a new copy of source,
        // and that copy is timed too.
        tql::property_map out = source;
        gridobj::adaptOutgoingProperties(4, out, kGid);
        const std::string octets = gridobj::encodeProperties(out);
        tql::property_vector back = gridobj::decodeProperties(octets);
        tql::property_map in;
        // p->name is still readable here: std::move is just a cast, and the pointer is moved by
        // the assignment, after the key has been looked up. Of two properties with one name the
        // later would stay.
        for (auto& p : back) in[p->name] = std::move(p);
        gridobj::adaptIncomingObject(4, in, kGid);
        benchmark::DoNotOptimize(in);
    }
}
BENCHMARK(ObjectRoundTrip)->Unit(benchmark::kMicrosecond);

void BerRoundTrip(benchmark::State& state) {
    // The converter is given the monitor's address, so the monitor is declared first and destroyed
    // last.
    objectio::NoReferenceMonitor monitor;
    objectio::ObjectConverter converter(&monitor);
    protocol::GridPropertyList list;
    // The conversion to grid properties happens once, ahead of the loop, which leaves BER encoding
    // and decoding as the timed work.
    objectio::convert_out_properties(converter, list.properties, object(), nullptr);
    static const protocol::guiProtocol factory;
    for (auto _ : state) {
        const std::string octets = protocol::encodeGridMessage(list);
        // A new parser for each round, so no parsing state carries over; the factory is static and
        // built once.
        protocol::BerParser parser(factory, false);
        parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                     protocol::BerParser::Stop::whileMessageWaits);
        std::unique_ptr<protocol::BerValue> value = parser.takeMessage();
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BerRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
