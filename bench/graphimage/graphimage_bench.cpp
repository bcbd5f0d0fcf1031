// graphimage's graph of one check beside rrdtool's, in the same run: one day
// of 60-second samples (1440 continuous intervals as the time-series answer
// brings them) read into records, split into runs, converted into the
// display unit, laid out and drawn as a 600-pixel PNG; and librrd's
// rrd_graph_v drawing the same samples, stored in an RRD of a 60-second
// step, as a 600-pixel PNG returned in memory.
//
//   BuildAndDrawBesideRrd   target: ours <= 2 x rrd_graph_v ("ours/rrd")
#include <benchmark/benchmark.h>
#include <rrd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "cgi/graphimage/check_data.h"
#include "render/grapher/gd_canvas.h"
#include "render/grapher/graph.h"
#include "render/grapher/series_records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The two sides draw the same day: 1440 steps of 60 seconds make 86400 seconds, so kEnd is
// 1700086400.
constexpr int32_t kStep = 60;
constexpr int32_t kSamples = 1440;
constexpr int32_t kStart = 1700000000;
constexpr int32_t kEnd = kStart + kSamples * kStep;

// A slow sine with a 13-step sawtooth on top, between 60 and 152. It crosses the 150 threshold
// that both graphs carry (at i = 77 it is about 100 + 40 + 12) and stays below the one at 200.
double sample(int i) { return 100 + 40 * std::sin(i / 50.0) + (i % 13); }

// The intervals join without gaps: the first runs from 1700000000 to 1700000060, where the second
// starts, and the last ends at kEnd.
graphimage::IntervalList answer() {
    graphimage::IntervalList list;
    for (int i = 0; i < kSamples; ++i) {
        auto* c = new protocol::DataIntervalContinuous;
        c->start = kStart + i * kStep;
        c->end = c->start + kStep;
        c->min = sample(i) - 5;
        c->avg = sample(i);
        c->max = sample(i) + 5;
        c->ngood = 1;
        // Gives 15 of the 1440 intervals (i = 0, 97, up to 1358) a bad sample beside the good one.
        c->nbad = i % 97 == 0 ? 1 : 0;
        auto interval = std::make_unique<protocol::DataInterval>();
        interval->data.reset(c);
        list.push_back(std::move(interval));
    }
    return list;
}

// What graphimage does for a single continuous check once its answer is in.
std::size_t ours(const graphimage::IntervalList& intervals) {
    grapher::Graph graph(grapher::Graph::CARTESIAN, kStart, kEnd);
    grapher::DataSeries main;
    main.unit = units::Unit("ms");
    // The forecast gets a unit but no records; it fills the second place of the group entry below.
    grapher::DataSeries forecast;
    forecast.unit = main.unit;
    // CheckData is lent a pointer to the caller's list, which must therefore outlive the call.
    graphimage::addContinuous(main, graphimage::CheckData{5, &intervals});
    main.warnIfAbove = 150;
    main.alertIfAbove = 200;
    // The series is in ms already, so source and target unit agree; the step still counts in the
    // measured time.
    grapher::convertToUnit(main, units::Unit("ms"));
    graph.addContinuousGroup().push_back({main, forecast, ""});
    graph.showMinMax = true;
    grapher::GDCanvasFactory factory;
    graph.draw(factory, TimeZone(0), nullptr);
    // The canvas comes from the factory that draw was given, so this must follow draw. Asking for
    // the PNG's size puts its encoding inside the timed call.
    return factory.getGDCanvas()->pngData().size();
}

// An RRD file filled once by the constructor and then drawn by graph() as often as asked. A
// failing librrd call becomes a std::runtime_error with librrd's text. Instances share one path,
// so a second one replaces the file of the first.
class Rrd {
  public:
    Rrd() {
        // Static, so the directory is made at the first construction and kept until the program
        // ends.
        static mdbbench::BenchDir dir("kelvun-graphimage-bench");
        path_ = (dir.path / "check.rrd").string();
        fs::remove(path_);
        // The heartbeat of 120 seconds is two steps. Archives of 1500 one-step rows have room for
        // the whole day of 1440 steps, so no early sample is overwritten.
        std::vector<std::string> defs{"DS:v:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:1500",
                                      "RRA:MIN:0.5:1:1500", "RRA:MAX:0.5:1:1500"};
        std::vector<const char*> argv;
        for (const auto& d : defs) argv.push_back(d.c_str());
        // librrd keeps its last error between calls; clearing it makes the text thrown below
        // belong to this call.
        rrd_clear_error();
        // RRD refuses updates at or before its start time, so the file starts one step ahead of
        // the first sample at kStart.
        if (rrd_create_r(path_.c_str(), kStep, kStart - kStep, int(argv.size()), argv.data()) != 0)
            throw std::runtime_error(std::string("rrd_create_r: ") + rrd_get_error());
        std::vector<std::string> values;
        // One update more than kSamples, 1441 in all, so that the last step, ending at kEnd, is
        // closed too. The first reads "1700000000:100.000000".
        for (int i = 0; i <= kSamples; ++i)
            values.push_back(std::to_string(kStart + i * kStep) + ":" + std::to_string(sample(i)));
        // The pointers lead into the strings of values, so they are gathered once that vector has
        // stopped growing.
        std::vector<const char*> args;
        for (const auto& v : values) args.push_back(v.c_str());
        if (rrd_update_r(path_.c_str(), nullptr, int(args.size()), args.data()) != 0)
            throw std::runtime_error(std::string("rrd_update_r: ") + rrd_get_error());
    }

    // rrd_graph_v of the day as a 600-pixel PNG into memory; its size.
    std::size_t graph() {
        // DEF separates its fields by colons, so the path must not contain one.
        const std::string avg = "DEF:a=" + path_ + ":v:AVERAGE";
        const std::string low = "DEF:l=" + path_ + ":v:MIN";
        const std::string high = "DEF:h=" + path_ + ":v:MAX";
        // The first word stands where a program name would and is skipped as such; "-" as the file
        // name brings the image back in the info list. The two HRULE values match the thresholds
        // set in ours().
        std::vector<std::string> words{"graph",
                                       "-",
                                       "--imgformat",
                                       "PNG",
                                       "--start",
                                       std::to_string(kStart),
                                       "--end",
                                       std::to_string(kEnd),
                                       "--width",
                                       "600",
                                       "--height",
                                       "150",
                                       avg,
                                       low,
                                       high,
                                       "LINE1:l#c0c0c0",
                                       "LINE1:h#c0c0c0",
                                       "LINE1:a#0000ff",
                                       "HRULE:150#ffcc00",
                                       "HRULE:200#ff0000"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        rrd_clear_error();
        rrd_info_t* info = rrd_graph_v(int(argv.size()), argv.data());
        if (info == nullptr)
            throw std::runtime_error(std::string("rrd_graph_v: ") + rrd_get_error());
        // Stays 0 if the list has no "image" entry, which the benchmark loop treats as a failure.
        std::size_t bytes = 0;
        for (rrd_info_t* i = info; i != nullptr; i = i->next)
            if (std::string(i->key) == "image") bytes = i->value.u_blo.size;
        // The list and the image in it belong to the caller; the size is read before they are
        // freed.
        rrd_info_free(info);
        return bytes;
    }

  private:
    std::string path_;
};

// The two take turns, so that they share what the machine does meanwhile.
void BM_BuildAndDrawBesideRrd(benchmark::State& state) {
    // The answer and the filled RRD are made before the loop, so their cost is in neither time.
    const graphimage::IntervalList intervals = answer();
    Rrd rrd;
    double oursTime = 0;
    double rrdTime = 0;
    std::size_t rounds = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        benchmark::DoNotOptimize(ours(intervals));
        const auto b = Clock::now();
        const std::size_t png = rrd.graph();
        const auto c = Clock::now();
        // Tested after the last clock reading, so the check isn't timed.
        if (png == 0) throw std::runtime_error("rrd_graph_v returned no image");
        oursTime += std::chrono::duration<double>(b - a).count();
        rrdTime += std::chrono::duration<double>(c - b).count();
        ++rounds;
    }
    // Mean milliseconds per round: 0.5 seconds over 50 rounds would give 10. The benchmark's own
    // time covers both sides together, so the split shows in these counters.
    state.counters["ours_ms"] = oursTime / double(rounds) * 1e3;
    state.counters["rrd_ms"] = rrdTime / double(rounds) * 1e3;
    state.counters["ours/rrd"] = oursTime / rrdTime;
}

BENCHMARK(BM_BuildAndDrawBesideRrd)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
