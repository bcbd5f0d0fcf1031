/*
 * Evaluates an expression tree into measured series and adds series whose points lie at different
 * times. evaluateSumExpression gathers the series of the terms by recursion, brings them to one
 * unit and hands them to accumulateSeries. That function sweeps the merged times from left to
 * right with one Cursor per input, taking a point as it stands or asking interpolatePoint for a
 * value between two neighbours. Units must therefore be converted before the accumulation, which
 * merely asserts that they agree.
 */
#include "cgi/graphimage/sums.h"

#include <cmath>
#include <limits>
#include <list>
#include <set>

#include "render/grapher/series_records.h"

namespace graphimage {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The reading position in one input. The point at run and point is the next one not yet used, and
// previous is the last one used in the same run; hasPrevious is false at the start of a run, so
// nothing is interpolated across a gap.
struct Cursor {
    const grapher::DataSeries* series;
    std::size_t run = 0;
    std::size_t point = 0;
    bool hasPrevious = false;
    grapher::DataPoint previous{};
    // This cursor's own element of the grid, or end() when the input is exhausted. Multiset
    // iterators stay valid while other elements come and go.
    std::multiset<int64_t>::iterator entry;

    bool exhausted() const { return run >= series->runs.size(); }
    const grapher::DataPoint& current() const { return series->runs[run][point]; }
};

struct SumPoint {
    grapher::DataPoint point{};
    bool contributed = false;

    // The first contribution is copied, later ones are added to min, avg and max. The loss is not
    // summed: it keeps the value given by the first contributor.
    void add(const grapher::DataPoint& p, double loss) {
        if (!contributed) {
            point.min = p.min;
            point.avg = p.avg;
            point.max = p.max;
            point.loss = loss;
            contributed = true;
        } else {
            point.min += p.min;
            point.avg += p.avg;
            point.max += p.max;
        }
    }
};

}  // namespace

grapher::DataPoint interpolatePoint(int64_t x, const grapher::DataPoint& previous,
                                    const grapher::DataPoint& next) {
    if (x < previous.time) error::assertFail("Extrapolation to the left");
    if (x > next.time) error::assertFail("Extrapolation to the right");
    // The share of the way from previous to next: for times 0 and 10 and x = 5 it is 0.5, so
    // averages 10 and 20 give 15. Min and max are not interpolated but take the wider bounds of
    // the two neighbours.
    const double f = double(x - previous.time) / double(next.time - previous.time);
    grapher::DataPoint p;
    p.time = x;
    p.avg = (1 - f) * previous.avg + f * next.avg;
    p.min = previous.min > next.min ? next.min : previous.min;
    p.max = next.max > previous.max ? next.max : previous.max;
    p.loss = std::nan("");
    return p;
}

void accumulateSeries(grapher::DataSeries& out, const std::vector<grapher::DataSeries>& inputs) {
    // Opposite infinities let the first point replace both limits. A sum without points keeps
    // them.
    out.min = kInfinity;
    out.max = -kInfinity;
    out.sum = 0;
    out.count = 0;

    // Holds the next time of each input that is not exhausted. It is a multiset because several
    // inputs can have a point at the same time, and each needs an entry of its own.
    std::multiset<int64_t> grid;
    std::vector<Cursor> cursors;
    cursors.reserve(inputs.size());
    for (const grapher::DataSeries& input : inputs) {
        Cursor& c = cursors.emplace_back();
        c.series = &input;
        c.entry = grid.end();
        if (!c.exhausted()) {
            // current() reads a point without a check, so an empty run must be caught before a
            // cursor stands on it.
            if (input.runs.front().empty()) error::assertFail("Empty contiguous range");
            c.entry = grid.insert(c.current().time);
        }
    }

    // Take A with 10 at time 0 and 20 at time 10, and B with 1 at time 5 and 3 at time 15. Time 0
    // gives nothing because B has not begun; time 5 starts a run with 15 + 1 = 16; time 10 adds 20
    // + 2 = 22; at time 15 A is exhausted, so the run ends there.
    while (!grid.empty()) {
        const int64_t x = *grid.begin();
        SumPoint sum;
        sum.point.time = x;
        bool allPresent = true;
        bool continueRun = true;
        std::vector<Cursor*> noted;
        for (Cursor& c : cursors) {
            if (c.exhausted()) {
                allPresent = false;
                continueRun = false;
            } else if (c.current().time == x) {
                noted.push_back(&c);
                sum.add(c.current(), c.current().loss);
                // An input that begins a run here forces a new run in the sum too, even if the
                // other inputs go on without a gap.
                if (!c.hasPrevious) continueRun = false;
            } else if (!c.hasPrevious) {
                allPresent = false;
                continueRun = false;
            } else {
                sum.add(interpolatePoint(x, c.previous, c.current()), std::nan(""));
            }
        }
        if (noted.empty()) error::assertFail("Found no series at time x=" + std::to_string(x));
        if (allPresent) {
            if (!continueRun) out.runs.emplace_back();
            if (out.runs.empty()) error::assertFail("No contiguous on lazy insertion");
            if (!sum.contributed) error::assertFail("About to use empty accumulator");
            out.runs.back().push_back(sum.point);
        }
        // The cursors move on after the whole sum is formed. Erasing by iterator removes one
        // entry, where erasing by value would also drop those of other inputs at this time.
        for (Cursor* c : noted) {
            grid.erase(c->entry);
            c->previous = c->current();
            c->hasPrevious = true;
            const grapher::Run& run = c->series->runs[c->run];
            if (++c->point >= run.size()) {
                ++c->run;
                c->point = 0;
                c->hasPrevious = false;
                if (!c->exhausted() && c->series->runs[c->run].empty())
                    error::assertFail("Empty contiguous range");
            }
            c->entry = c->exhausted() ? grid.end() : grid.insert(c->current().time);
        }
    }

    for (const grapher::DataSeries& input : inputs) {
        if (!input.unit.sameAs(out.unit))
            error::assertFail("Differing units: " + out.unit.label() + " vs. " +
                              input.unit.label());
        // Adds averages, not raw sums: inputs with sum 30 and count 3, and sum 8 and count 2, give
        // 10 + 4 = 14. The count of 1 makes sum divided by count return that total.
        out.sum = out.sum + input.sum / double(input.count);
        out.count = 1;
    }
    for (const grapher::Run& run : out.runs)
        for (const grapher::DataPoint& p : run) {
            if (p.min < out.min) out.min = p.min;
            if (p.max > out.max) out.max = p.max;
        }
}

std::vector<grapher::DataSeries> evaluateSumExpression(const tqlquery::Object& e,
                                                       const ExpressionIndex& index,
                                                       CheckDataBatch& batch) {
    std::vector<grapher::DataSeries> results;
    const std::string& kind = e.className();
    if (kind == "CheckExpression") {
        if (e.has("check") && !e.is_null("check"))
            results.push_back(checkSeries(e.get_object("check"), batch));
    } else if (kind == "MultiCheckExpression") {
        std::list<std::string> checks;
        e.get_objectset("check", checks);
        for (const std::string& id : checks) results.push_back(checkSeries(id, batch));
    } else if (kind == "SumExpression") {
        std::list<std::string> terms;
        e.get_objectset("terms", terms);
        for (const std::string& id : terms) {
            const auto term = index.find(id);
            // The sum needs every term: one the series does not hold is no
            // sum at all.
            if (term == index.end()) throw errors::EDataseries("Unknown term in sum: " + id);
            // A term may itself give several series, as a multi-check does; they are all added to
            // the same sum.
            for (grapher::DataSeries& s : evaluateSumExpression(*term->second, index, batch))
                results.push_back(std::move(s));
        }
        if (results.empty()) return results;
        // Taken by value because the loop converts the series that this unit was read from.
        const units::Unit first = results.front().unit;
        for (grapher::DataSeries& r : results) {
            if (!units::Unit::compatible(r.unit, first))
                throw errors::EDataseries("Incompatible units: " + r.unit.label() + " vs. " +
                                          first.label());
            grapher::convertToUnit(r, first);
        }
        grapher::DataSeries sum;
        sum.unit = first;
        accumulateSeries(sum, results);
        results.clear();
        results.push_back(std::move(sum));
    }
    return results;
}

}  // namespace graphimage
