/*
 * Lists the server's metrics as a tree and samples chosen ones in an endless loop. Both commands
 * use TimedCall: procedure 1 fetches the tree, procedure 3 describes one metric by its path and
 * procedure 2 fetches its current values. createMonitor picks the kind of monitor by the class in
 * the description; a monitor keeps its path, its call under way and, where it shows differences,
 * the previous sample. Each round sends the calls of all monitors before it awaits the first, then
 * prints the fields in the order of the arguments, so the columns stay fixed.
 */
#include "kvtools/tool/metric_commands.h"

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "cgi/query_requests.h"
#include "common/errors.h"
#include "common/text_parse.h"
#include "kvtools/tool/object_path.h"
#include "tql/value_codec.h"

namespace kvtool {

namespace {

constexpr uint32_t kTextListType = 11;
constexpr uint32_t kUint64Type = 16;
constexpr unsigned kSampleSeconds = 5;

// A call that notes when its answer arrived, and reports a failure's texts.
class TimedCall : public tqlquery::Call {
  public:
    TimedCall(int32_t procedure, tqlquery::PropertyList arguments, std::ostream& err)
        : Call(procedure, std::move(arguments), {}), err_(err) {}

    void onSuccess() override {
        // The time is taken when the answer arrives, not when it is printed, so that waiting for
        // other monitors does not distort the interval TimingMonitor divides by.
        timeval now{};
        ::gettimeofday(&now, nullptr);
        seconds = static_cast<uint32_t>(now.tv_sec);
        microseconds = static_cast<uint32_t>(now.tv_usec);
    }
    void onError(int32_t code, const std::list<std::string>& texts) override {
        (void)code;
        for (const std::string& text : texts) err_ << text << std::endl;
    }

    uint32_t seconds = 0;
    uint32_t microseconds = 0;

  private:
    // Only a reference is kept, so the stream must outlive the call.
    std::ostream& err_;
};

using CallHandle = std::unique_ptr<TimedCall, ReleaseRequest>;

protocol::Property pathProperty(const std::vector<std::string>& path) {
    protocol::Property p;
    tql::encode(p, "name", kTextListType, std::list<std::string>(path.begin(), path.end()));
    return p;
}

// Being noreturn, it lets need() use the iterator it found right after the check.
[[noreturn]] void metricsFailed(Tool& tool) {
    tool.err << "Error getting Kelvun server metrics" << std::endl;
    throw ExitCode{1};
}

void metricLine(std::ostream& out, const tqlquery::Object& metric, const std::string& prefix) {
    out << prefix << requiredText(metric, "name") << '\t' << metric.className() << '\t'
        << requiredText(metric, "unit") << '\t' << requiredText(metric, "description") << '\n';
}

// A sample takes two steps: requestSample sends the call and printSample awaits it. They must
// alternate, because printSample uses the pending call without testing for one. The call is
// released only after print has run, as print reads the answer it holds.
class MetricMonitor {
  public:
    explicit MetricMonitor(std::vector<std::string> path) : path_(std::move(path)) {}
    virtual ~MetricMonitor() = default;

    // Sends the next sample's call without waiting.
    void requestSample(Tool& tool) {
        pending_.reset(new TimedCall(2, {pathProperty(path_)}, tool.err));
        tool.session->send(*pending_);
    }
    // Awaits the sample and writes its field.
    void printSample(Tool& tool, std::ostream& out) {
        tool.session->await(*pending_);
        print(tool, out, *pending_);
        pending_.reset();
    }

  protected:
    virtual void print(Tool& tool, std::ostream& out, const TimedCall& answer) = 0;

    // The value of a property the kind needs; a missing one ends the run.
    static const protocol::Property& need(Tool& tool, const TimedCall& answer,
                                          const std::string& name) {
        const auto found = answer.resultProperties().find(name);
        if (found == answer.resultProperties().end()) metricsFailed(tool);
        return found->second;
    }
    static uint64_t unsignedValue(Tool& tool, const TimedCall& answer, const std::string& name) {
        // This check comes first so that a missing property ends the run with the tool's own
        // message; readUnsignedInt64 alone would throw std::out_of_range from at().
        need(tool, answer, name);
        return readUnsignedInt64(answer.resultProperties(), name);
    }

  private:
    std::vector<std::string> path_;
    CallHandle pending_;
};

// Shows the growth since the previous sample. The first sample has nothing to compare with and
// prints "-", which keeps its column in place: the values 100, 130 and 135 print as "-", "30" and
// "5".
class DiffCounterMonitor : public MetricMonitor {
  public:
    using MetricMonitor::MetricMonitor;
    void print(Tool& tool, std::ostream& out, const TimedCall& answer) override {
        const uint64_t value = unsignedValue(tool, answer, "value");
        if (hasPrevious_)
            out << value - previous_;
        else
            out << '-';
        hasPrevious_ = true;
        previous_ = value;
    }

  private:
    bool hasPrevious_ = false;
    uint64_t previous_ = 0;
};

// "CounterInt64" without differences and "GaugeInt64".
class AbsCounterMonitor : public MetricMonitor {
  public:
    using MetricMonitor::MetricMonitor;
    void print(Tool& tool, std::ostream& out, const TimedCall& answer) override {
        out << unsignedValue(tool, answer, "value");
    }
};

class GaugeMonitor : public AbsCounterMonitor {
  public:
    using AbsCounterMonitor::AbsCounterMonitor;
};

class GaugeDoubleMonitor : public MetricMonitor {
  public:
    using MetricMonitor::MetricMonitor;
    void print(Tool& tool, std::ostream& out, const TimedCall& answer) override {
        double value = 0;
        tql::decode(need(tool, answer, "value"), 4, value);
        out << value;
    }
};

// Shows event timings either as totals so far or, with difference_ set, for the interval between
// two answers. In the second form n, the sum and the sum of squares are differences, while min and
// max are printed as the server gave them.
class TimingMonitor : public MetricMonitor {
  public:
    TimingMonitor(std::vector<std::string> path, int mode, double scale, bool difference)
        : MetricMonitor(std::move(path)), mode_(mode), scale_(scale), difference_(difference) {}

    void print(Tool& tool, std::ostream& out, const TimedCall& answer) override {
        const uint64_t n = unsignedValue(tool, answer, "n");
        const uint64_t min = unsignedValue(tool, answer, "min");
        const uint64_t max = unsignedValue(tool, answer, "max");
        const uint64_t sum = unsignedValue(tool, answer, "sum");
        const uint64_t squares = unsignedValue(tool, answer, "sumSquares");
        if (!difference_) {
            // The elapsed time is passed as 0 here; timingText divides by it only in its
            // difference form.
            out << timingText(mode_, false, n, min, max, static_cast<double>(sum),
                              static_cast<double>(squares), static_cast<double>(n), scale_, 0);
            return;
        }
        if (!hasPrevious_) {
            out << '-';
        } else {
            // Both parts are converted to double before subtracting, since the microseconds may
            // run backwards and an unsigned difference would wrap. From 9 s 900000 us to 15 s
            // 100000 us gives -0.8 + 6 = 5.2 seconds.
            const double seconds =
                (static_cast<double>(answer.microseconds) - static_cast<double>(microseconds_)) /
                    1000000.0 +
                (static_cast<double>(answer.seconds) - static_cast<double>(seconds_));
            // The totals are subtracted as integers and converted afterwards: beyond 2^53 a double
            // cannot hold every integer, and a small difference between large totals would lose
            // digits.
            out << timingText(mode_, true, n - n_, min, max, static_cast<double>(sum - sum_),
                              static_cast<double>(squares - squares_), static_cast<double>(n - n_),
                              scale_, seconds);
        }
        hasPrevious_ = true;
        n_ = n, sum_ = sum, squares_ = squares;
        seconds_ = answer.seconds, microseconds_ = answer.microseconds;
    }

  private:
    int mode_;
    double scale_;
    bool difference_;
    bool hasPrevious_ = false;
    uint64_t n_ = 0, sum_ = 0, squares_ = 0;
    uint32_t seconds_ = 0, microseconds_ = 0;
};

// The factor from a metric's unit to seconds, which the share of time in timingText needs. A unit
// other than "us" and "ms" is taken with factor 1.
double unitScale(const std::string& unit) {
    if (unit == "us") return 0.000001;
    if (unit == "ms") return 0.001;
    return 1.0;
}

struct MonitorSettings {
    bool difference = true;
    int mode = 1;
};

// Asks the server what the path names and builds the monitor for that class with the settings as
// they stand now. An answer without exactly one object ends the run, whereas a class with no
// monitor here returns null, which the caller reports before going on to the next argument.
std::unique_ptr<MetricMonitor> createMonitor(Tool& tool, const std::string& text,
                                             const MonitorSettings& settings) {
    const std::vector<std::string> path = splitToList(text, '.', false);
    CallHandle call(new TimedCall(3, {pathProperty(path)}, tool.err));
    tool.session->send(*call);
    tool.session->await(*call);
    if (call->resultObjects().size() != 1) {
        tool.err << "Could not monitor: " << text << std::endl;
        throw ExitCode{1};
    }
    const tqlquery::Object& kind = *call->resultObjects().front();
    const std::string unit = requiredText(kind, "unit");
    const std::string& name = kind.className();
    if (name == "CounterInt64") {
        if (settings.difference) return std::make_unique<DiffCounterMonitor>(path);
        return std::make_unique<AbsCounterMonitor>(path);
    }
    if (name == "GaugeInt64") return std::make_unique<GaugeMonitor>(path);
    if (name == "GaugeDouble") return std::make_unique<GaugeDoubleMonitor>(path);
    if (name == "Timing")
        return std::make_unique<TimingMonitor>(path, settings.mode, unitScale(unit),
                                               settings.difference);
    return nullptr;
}

}  // namespace

// Mode 0 shows the time spent, mode 1 the mean and deviation, any other mode just the count. In
// mode 0 with differences, a sum of 250000 us over 5 seconds gives 0.25 / 5 * 100, "5.0%". Only
// that form uses the scale; mean, deviation and range stay in the metric's unit.
std::string timingText(int mode, bool difference, uint64_t n, uint64_t min, uint64_t max,
                       double sum, double squares, double count, double scale, double seconds) {
    // Formatting in a stream of its own keeps the fixed notation and the single decimal from
    // carrying over to the numbers other monitors write to the output.
    std::ostringstream text;
    text << std::fixed << std::setprecision(1);
    if (mode == 0) {
        if (difference)
            text << sum * scale / seconds * 100 << '%';
        else
            text << n << ": " << static_cast<uint64_t>(sum);
    } else if (mode == 1) {
        // One event or none has no deviation: shown as 0 rather than the
        // quotient by zero.
        const double mean = count > 0 ? sum / count : 0;
        // The sample variance from running sums. The events 2, 4 and 6 have sum 12 and squares 56:
        // (56 - 144 / 3) / 2 = 4, printed as "3: 4.0 +/- 2.0". Rounding can bring the result
        // slightly below zero, so the square root is taken of 0 then.
        const double variance = count > 1 ? (squares - sum * sum / count) / (count - 1) : 0;
        text << n << ": " << mean << " +/- " << std::sqrt(variance > 0 ? variance : 0);
        // The range is left out when min lies above max.
        if (min <= max) text << " [" << min << ";" << max << "]";
    } else {
        text << n;
    }
    return text.str();
}

// Walks the tree and extends the prefix with each group's or table's name and a dot, so every
// metric is listed under its dotted path.
void printMetricGroup(std::ostream& out, const tqlquery::Object& group, const std::string& prefix) {
    if (group.className() != "Group") error::assertFail("Invalid argument");
    for (const auto& child : group.children()) {
        const std::string& name = child->className();
        if (name == "Group")
            printMetricGroup(out, *child, prefix + requiredText(*child, "name") + ".");
        else if (name == "Table")
            printMetricTable(out, *child, prefix + requiredText(*child, "name") + ".");
        else
            metricLine(out, *child, prefix);
    }
}

// Prints a table's metrics once with "*" in place of the instance, then the instances it stands
// for. A table "disk" with instances "sda" and "sdb" and a metric "reads" gives a line starting
// "disk.*.reads" and then "Where * in {sda,sdb}". A nested table adds its own "*" and prints its
// own line of instances before the outer one.
void printMetricTable(std::ostream& out, const tqlquery::Object& table, const std::string& prefix) {
    if (table.className() != "Table") error::assertFail("Invalid argument");
    std::string instances;
    bool any = false;
    for (const auto& child : table.children()) {
        if (child->className() != "Instance") continue;
        instances += (any ? "," : "") + requiredText(*child, "name");
        any = true;
    }
    // Without instances nothing in the table can be addressed, so its metrics and everything
    // nested in it are left out.
    if (!any) return;
    const std::string rows = prefix + "*.";
    for (const auto& child : table.children()) {
        const std::string& name = child->className();
        if (name == "Group")
            printMetricGroup(out, *child, rows + requiredText(*child, "name") + ".");
        else if (name == "Table")
            printMetricTable(out, *child, rows + requiredText(*child, "name") + ".");
        else if (name != "Instance")
            metricLine(out, *child, rows);
    }
    out << "Where * in {" << instances << "}\n";
}

// The property must be present, as at() throws otherwise. A wrong type or a null value is raised
// as an error instead of being read as 0.
uint64_t readUnsignedInt64(const std::map<std::string, protocol::Property>& answer,
                           const std::string& name) {
    const protocol::Property& p = answer.at(name);
    if (tql::typeCode(p.type) != kUint64Type)
        throw errors::tql(9, "Type mismatch for property: " + name + ", wanted 16 got " +
                                 std::to_string(tql::typeCode(p.type)));
    if (tql::holdsNull(p)) throw errors::tql(9, "Null given for integer property: " + name);
    uint64_t value = 0;
    tql::decode(p, kUint64Type, value);
    return value;
}

void runListMetrics(Tool& tool, int argc, char** argv, int first) {
    (void)argc, (void)argv, (void)first;
    connectToServer(tool);
    CallHandle call(new TimedCall(1, {}, tool.err));
    tool.session->send(*call);
    tool.session->await(*call);
    if (call->resultObjects().size() != 1) {
        tool.err << "Error getting Kelvun server metrics" << std::endl;
        return;
    }
    printMetricGroup(tool.out, *call->resultObjects().front(), "");
    tool.out.flush();
}

void runMonitorMetrics(Tool& tool, int argc, char** argv, int first) {
    connectToServer(tool);
    MonitorSettings settings;
    std::vector<std::unique_ptr<MetricMonitor>> monitors;
    // Options and metrics may be mixed, and an option holds for the metrics after it until another
    // changes it: "-a x -d y" shows x as a total and y as differences.
    for (int index = first; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "-a") {
            settings.difference = false;
        } else if (argument == "-d") {
            settings.difference = true;
        } else if (argument == "-s") {
            settings.mode = 0;
        } else if (argument == "-i") {
            settings.mode = 1;
        } else if (argument == "-c") {
            settings.mode = 2;
        } else if (auto monitor = createMonitor(tool, argument, settings)) {
            monitors.push_back(std::move(monitor));
        } else {
            tool.err << "Could not monitor: " << argument << std::endl;
        }
    }
    tool.err << "Got " << monitors.size() << " metrics" << std::endl;
    for (;;) {
        // All the calls go out before the first is awaited, so one slow answer does not delay the
        // sending of the others.
        for (auto& monitor : monitors) monitor->requestSample(tool);
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (i > 0) tool.out << '\t';
            monitors[i]->printSample(tool, tool.out);
        }
        // endl flushes each finished line, so a reader at the other end of a pipe sees it before
        // the pause.
        tool.out << std::endl;
        ::sleep(kSampleSeconds);
    }
}

}  // namespace kvtool
