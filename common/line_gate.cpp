#include "common/line_gate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/logging.h"

namespace logging {

namespace {

// The gates that have lines counted, in the order they began to count.
std::vector<LineGate*>& countingGates() {
    static std::vector<LineGate*> gates;
    return gates;
}

// Every gate that lives.
std::vector<LineGate*>& allGates() {
    static std::vector<LineGate*> gates;
    return gates;
}

// Both lists are made before the gate, so that they outlive it: made only
// when the first gate counts, the list of counting gates would be
// destroyed at exit before a gate of static storage made earlier.
void enlist(LineGate* gate) {
    countingGates();
    allGates().push_back(gate);
}

bool before(const utime& a, const utime& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

}  // namespace

void SourceTally::add(const std::string& source, int64_t lines) {
    lines_ += lines;
    if (bySource_.size() < kSourcesKept) {
        bySource_[source] += lines;
        return;
    }
    auto it = bySource_.find(source);
    if (it != bySource_.end())
        it->second += lines;
    else
        others_ += lines;
}

void SourceTally::clear() {
    bySource_.clear();
    others_ = 0;
    lines_ = 0;
}

std::string SourceTally::describe() const {
    if (lines_ == 0) return "";
    const std::size_t sources = bySource_.size();
    std::string text = "from " + std::to_string(sources) + (sources == 1 ? " source" : " sources");
    if (others_ > 0) text += " and other sources holding " + std::to_string(others_) + " lines";
    if (sources == 0) return text;
    // The greatest counts first; among equals, the sources in the order of
    // their texts, so that a line reads the same for the same counts.
    std::vector<std::pair<const std::string*, int64_t>> named;
    named.reserve(sources);
    for (const auto& [source, n] : bySource_) named.emplace_back(&source, n);
    const std::size_t shown = std::min(kSourcesNamed, named.size());
    std::partial_sort(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(shown),
                      named.end(), [](const auto& a, const auto& b) {
                          if (a.second != b.second) return a.second > b.second;
                          return *a.first < *b.first;
                      });
    const int64_t top = named.front().second;
    if (2 * top > lines_)
        return text + ", most from " + *named.front().first + " (" + std::to_string(top) + ")";
    text += ", none above " + std::to_string(top) + ":";
    for (std::size_t i = 0; i < shown; ++i)
        text +=
            (i == 0 ? " " : "; ") + *named[i].first + " (" + std::to_string(named[i].second) + ")";
    return text;
}

LineGate::LineGate(std::string what, int linesASecond, Writer writer)
    : what_(std::move(what)), linesASecond_(linesASecond), writer_(writer) {
    enlist(this);
}

LineGate::LineGate(Summary summary, int linesASecond, Writer writer)
    : summary_(std::move(summary)), linesASecond_(linesASecond), writer_(writer) {
    enlist(this);
}

LineGate::~LineGate() {
    for (auto* gates : {&countingGates(), &allGates()})
        gates->erase(std::remove(gates->begin(), gates->end(), this), gates->end());
}

void LineGate::reset() {
    second_ = INT32_MIN;
    written_ = 0;
    tally_.clear();
    unknown_ = 0;
    due_ = utime_never;
    ownersWritten_.clear();
}

void LineGate::write(const std::string& line) const {
    if (writer_ != nullptr)
        writer_(line);
    else
        log_message(line, 0);
}

bool LineGate::pass(const LineSource& source) { return pass(source, utime_now()); }

bool LineGate::pass(const LineSource& source, const utime& now) {
    // What fell due meanwhile is told first, so that a count line stands
    // before the lines that came after what it counts.
    writeDueCounts(now);
    if (now.sec != second_) {
        second_ = now.sec;
        written_ = 0;
        if (due_.sec == INT32_MAX) ownersWritten_.clear();
    }
    const bool owner = source.kind == LineSource::Kind::LocalOwner;
    if (written_ < linesASecond_) {
        ++written_;
        if (owner && ownersWritten_.size() < SourceTally::kSourcesKept)
            ownersWritten_.insert(source.text);
        return true;
    }
    // A local account is one of few: its first line since the last count
    // stands, whatever a crowd of others spent of the budget.
    if (owner && ownersWritten_.size() < SourceTally::kSourcesKept &&
        ownersWritten_.insert(source.text).second)
        return true;
    count(source, now);
    return false;
}

void LineGate::count(const LineSource& source, const utime& now) {
    if (source.kind == LineSource::Kind::Unknown)
        ++unknown_;
    else
        tally_.add(source.text);
    if (due_.sec == INT32_MAX) {
        due_ = utime(now.sec + kCountSeconds, now.usec);
        countingGates().push_back(this);
    }
}

void LineGate::log(const std::string& line, const LineSource& source) {
    log(line, source, utime_now());
}

void LineGate::log(const std::string& line, const LineSource& source, const utime& now) {
    if (pass(source, now)) write(line);
}

void LineGate::flush() {
    if (due_.sec == INT32_MAX) return;
    const int64_t n = counted();
    const std::string sources = tally_.describe();
    tally_.clear();
    unknown_ = 0;
    due_ = utime_never;
    ownersWritten_.clear();
    auto& gates = countingGates();
    gates.erase(std::remove(gates.begin(), gates.end(), this), gates.end());
    if (summary_) {
        write(summary_(n, sources));
        return;
    }
    write(what_ + ": " + std::to_string(n) + (sources.empty() ? "" : ", " + sources));
}

void writeDueCounts(const utime& now) {
    auto& gates = countingGates();
    if (gates.empty() || before(now, nextCountDue())) return;
    // A flush takes its gate out of the list, and a line written may count
    // in another: the due ones are taken first.
    std::vector<LineGate*> due;
    for (LineGate* g : gates)
        if (!before(now, g->countDue())) due.push_back(g);
    for (LineGate* g : due)
        if (std::find(gates.begin(), gates.end(), g) != gates.end()) g->flush();
}

utime nextCountDue() {
    utime next = utime_never;
    for (const LineGate* g : countingGates())
        if (before(g->countDue(), next)) next = g->countDue();
    return next;
}

void writeAllCounts() {
    std::vector<LineGate*> all = countingGates();
    for (LineGate* g : all) g->flush();
}

void resetGates() {
    countingGates().clear();
    for (LineGate* g : allGates()) g->reset();
}

}  // namespace logging
