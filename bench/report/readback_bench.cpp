// Reading a stored report back from the real kelvun-dbms:
//   BM_BareSelect   one TQL_SELECT of a result folder with its 10^4 rows (the
//                   select the folder view sends) and its RETURN_TQL_SELECT,
//                   between this process and the server (as
//                   bench/dbms/tql_request_bench.cpp's BM_SelectOverMessenger)
//   BM_ReadBack     the same folder's contents through the report views:
//                   the select, the sort by order, one view per row and
//                   each row's name and text (target: within 1.5x of
//                   BM_BareSelect)
// Each run reports rows_per_s.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/report/result_objects.h"
#include "server/report/result_writers.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

// Times the same stored folder read in two ways, so that the cost of the report views shows
// against that of the bare request. Both benchmarks take their data from one process-wide Server,
// which starts the daemon and fills the folder on first use. They call server() before their
// timing loops, so this setup stays out of the measured time. Each iteration checks that kRows
// entries came back and throws otherwise, so a short reply cannot pass as a fast one.
constexpr int kRows = 10000;
const tql::id_t kRoot{0, 1};
constexpr uint32_t kName = 51;

struct Server {
    dbmstest::FakeDaemon d;
    tqlutil::dbms_link link;
    reporter::ResultSource source;
    // Shared by the select and create lambdas and incremented before use, so each request carries
    // its own number, the first being 2.
    int32_t serial = 1;
    tql::id_t instance, folder;

    Server() {
        setLogMask(0);
        // The database has to exist before the daemon starts on it, and the daemon must be
        // initialized before the first create below.
        dbmstest::createEmptyDatabase(d.dbPath(), 4096, 4);
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms did not start");
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        // The source keeps a pointer to a member of this object, and the lambdas above capture
        // this, so a Server must stay at its address.
        source.link = &link;
        auto make = [&](const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
            return tqlutil::create(parent, class_, v, 0, link).new_id;
        };
        tql::property_vector dv;
        tql::appendStringProperty(dv, kName, "Reports");
        // Each create returns the id its children need as parent, which fixes the order: domain,
        // report, instance, folder, rows.
        const tql::id_t domain = make(kRoot, classid::Domain, std::move(dv));
        tql::property_vector r;
        tql::appendStringProperty(r, kName, "big");
        tql::addEnumProperty(r, 500, 1, 0x1001E);
        tql::addEnumProperty(r, 320, 0, 0x10011);
        const tql::id_t report = make(domain, classid::Report, std::move(r));
        tql::property_vector v;
        tql::appendStringProperty(v, kName, "big");
        tql::addDateProperty(v, 320, 1);
        // Refers to the report by its new id, so the report has to be created first.
        tql::addObjectProperty(v, 304, tql::object_ref_t{report, {}});
        tql::addDateProperty(v, 305, 0);
        tql::addDateProperty(v, 306, 1);
        tql::addDateProperty(v, 328, 1);
        instance = make(report, classid::ReportInstance, std::move(v));
        folder = reporter::createResultFolder(link, instance, reporter::NRT_Node, "web", {});
        for (int i = 0; i < kRows; ++i)
            reporter::createResultRow(link, folder, "row " + std::to_string(i), "99.000 %", {});
    }
};

Server& server() {
    // Built on the first call and reused, so the rows are written once for both benchmarks.
    static Server s;
    return s;
}

// The select the folder view sends for its contents.
dbms::Tql_Select_Data rowsRequest(const tql::id_t& folder) {
    dbms::Tql_Select_Data r;
    r.root_ids = {folder};
    r.pattern = reporter::folderContentsPattern();
    return r;
}

void BM_BareSelect(benchmark::State& state) {
    Server& s = server();
    const dbms::Tql_Select_Data request = rowsRequest(s.folder);
    for (auto _ : state) {
        auto reply = s.link.select(request);
        // The empty test comes first because front() on an empty result is undefined.
        if (reply.res.empty() || reply.res.front()->children.size() != kRows)
            throw std::runtime_error("rows missing");
        benchmark::DoNotOptimize(reply);
    }
    // A rate counter is divided by elapsed time: 20 iterations in 4 s give 20 * 10000 / 4 = 50000
    // rows per second.
    state.counters["rows_per_s"] =
        benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
// Real time is used because the server works in another process, whose CPU time this one's does
// not include.
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBack(benchmark::State& state) {
    Server& s = server();
    reporter::ServerReportInstance instance(s.source, s.instance);
    std::vector<std::unique_ptr<report::ReportFolderContent>> top;
    instance.contents(top);
    // A borrowed pointer: top owns the folder and must outlive the loop.
    auto* folder = dynamic_cast<report::ReportFolder*>(top.at(0).get());
    if (folder == nullptr) throw std::runtime_error("no folder");
    for (auto _ : state) {
        // A new vector for each iteration, so freeing the views is timed too.
        std::vector<std::unique_ptr<report::ReportFolderContent>> items;
        folder->contents(items);
        size_t bytes = 0;
        for (const auto& item : items) {
            // The unchecked cast relies on the setup having put only rows into this folder.
            auto& row = static_cast<report::ReportRow&>(*item);
            bytes += row.name().size() + row.text().size();
        }
        if (items.size() != kRows) throw std::runtime_error("rows missing");
        // Summing the lengths and keeping the total stops the compiler from dropping the reads of
        // name and text.
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
