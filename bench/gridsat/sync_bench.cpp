// A full synchronisation of 10 000 objects between a master and a satellite
// station on loopback, each a whole server, beside creating the same number
// of objects in the satellite's database with one TQL_CREATE each, one at
// a time, in the same run (target: the synchronisation takes at most 10
// times the creates). The synchronisation is timed from the satellite's
// start to its last copy; the creates from the first request to the last
// answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/server/grid/grid_stations.h"

namespace {

using namespace gridstations;

constexpr int kObjects = 10000;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

tql::property_vector named(const std::string& name) {
    tql::property_vector v;
    v.push_back(text(kName, name));
    return v;
}

// kObjects domains below parent, one request at a time.
void createDomains(Offline& db, const tql::id_t& parent) {
    for (int i = 0; i < kObjects; ++i) db.create(parent, classid::Domain, named("d" + std::to_string(i)));
}

void BM_FullSyncAgainstCreates(benchmark::State& state) {
    for (auto _ : state) {
        Station master{kMasterGid, kSatelliteGid, "master", 61};
        Station satellite{kSatelliteGid, kMasterGid, "satellite", 71};
        tql::id_t exported;
        master.seed_ = [&](Offline& db) {
            exported = db.create(kRoot, classid::Domain, named("exported"));
            tql::property_vector station;
            station.push_back(gidValue(kGid, kSatelliteGid));
            db.create(exported, classid::DomainExport, std::move(station));
            createDomains(db, exported);
        };
        double creates = 0;
        satellite.seed_ = [&](Offline& db) {
            tql::property_vector mount;
            mount.push_back(text(kName, "from master"));
            mount.push_back(gidValue(kGid, kMasterGid));
            mount.push_back(text(kExportPath, "exported"));
            db.create(kRoot, classid::MountPoint, std::move(mount));
            // The same number of objects in a domain of the satellite's own.
            const tql::id_t own = db.create(kRoot, classid::Domain, named("own"));
            const auto begun = std::chrono::steady_clock::now();
            createDomains(db, own);
            creates = seconds(std::chrono::steady_clock::now() - begun);
        };
        master.prepare(satellite);
        satellite.prepare(master);
        master.start();
        const auto begun = std::chrono::steady_clock::now();
        satellite.start();
        // The mount root and every domain below it.
        const bool done = waitFor([&] { return satellite.tally("Created local copy") >= kObjects + 1; },
                                  1800);
        const double sync = seconds(std::chrono::steady_clock::now() - begun);
        satellite.stop();
        master.stop();
        if (!done) {
            state.SkipWithError("the satellite did not copy every object");
            return;
        }
        state.SetIterationTime(sync);
        state.counters["creates_s"] = creates;
        state.counters["sync_s"] = sync;
        state.counters["ratio"] = sync / creates;
        std::fprintf(stderr, "full sync %.2f s, %d creates %.2f s, ratio %.2f (target <= 10)\n",
                     sync, kObjects, creates, sync / creates);
    }
}
BENCHMARK(BM_FullSyncAgainstCreates)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
