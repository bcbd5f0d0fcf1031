// The metrics registry: named measurements of a program's own work
// (counters, timings, gauges) in one tree of groups, found by their path of
// names from the root group.
//
// Metrics are mostly static objects, constructed before main in no defined
// order. Until the program publishes its metrics (meter::publishMetrics,
// which also tells the parent that the program answers metric requests),
// each new group, table and metric only links itself into a pending list;
// publishing adds them to their groups, and objects made afterwards join
// their group at once. A name is unique within its group whatever the kind
// of its members; a duplicate is an assertion failure.
//
// Updating a metric touches the object alone; paths are resolved only when
// a request arrives. Single-threaded: the event loop's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/utime.h"

namespace meter {

class Group;
class Metric;
class Table;

// The row of a table that a path selected; the caller of find owns it.
class Instance {
  public:
    virtual ~Instance() = default;
};

// The instance names that a path gave on its way through tables, the
// innermost table's first: for a path through two nested tables the inner
// table's instance is on top, the outer one's below it.
class InstanceStack : public Instance {
  public:
    void push(std::string name) { names_.insert(names_.begin(), std::move(name)); }
    // Innermost first.
    const std::vector<std::string>& names() const { return names_; }
    bool empty() const { return names_.empty(); }
    // The innermost instance's name; the stack must not be empty.
    const std::string& top() const { return names_.front(); }

  private:
    std::vector<std::string> names_;
};

// A table metric asked for a row that does not exist.
class ENoSuchInstance : public error::Exception {
  public:
    std::string message() const override { return "No such instance"; }
};

// Where a metric's value goes when it is asked for it.
class Answer {
  public:
    virtual ~Answer() = default;
    virtual void uint64Value(uint64_t value) = 0;
    virtual void doubleValue(double value) = 0;
    virtual void timingValue(uint64_t n, uint64_t min, uint64_t max, uint64_t sum,
                             uint64_t sum_squares) = 0;
};

using Path = std::vector<std::string>;
using PathIterator = Path::const_iterator;

class Object {
  public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    // The metric that the names [pos, end) lead to from here, or null. A
    // table may fill the instance selector.
    virtual Metric* find(std::unique_ptr<Instance>& instance, PathIterator pos,
                         PathIterator end) = 0;

    // The group given at construction; null means the root group.
    Group* parent() const { return parent_; }
    const std::string& name() const { return name_; }

  protected:
    Object(Group* parent, std::string name) : parent_(parent), name_(std::move(name)) {}

  private:
    Group* parent_;
    std::string name_;
};

class Group : public Object {
  public:
    Group(Group* parent, std::string name);
    ~Group() override;

    Metric* find(std::unique_ptr<Instance>& instance, PathIterator pos, PathIterator end) override;

    // Members in the order in which they were added.
    const std::vector<Group*>& groups() const { return groups_; }
    const std::vector<Table*>& tables() const { return tables_; }
    const std::vector<Metric*>& metrics() const { return metrics_; }
    // The member of that name, or null.
    Object* member(const std::string& name) const;

    // Adds a table member: its name into the index, the table to the tables.
    void addTable(Table* table);

  protected:
    enum class Kind { group, table };
    Group(Group* parent, std::string name, Kind kind);

  private:
    friend class Metric;
    friend class Table;
    friend struct Registry;
    friend Group& root();
    struct RootTag {};
    explicit Group(RootTag);

    void addGroup(Group* group);
    void addMetric(Metric* metric);
    void addName(const std::string& name, Object* member);
    void removeMember(Object* member);

    std::map<std::string, Object*> index_;
    std::vector<Group*> groups_;
    std::vector<Table*> tables_;
    std::vector<Metric*> metrics_;
    // The group this one was added to, and the pending list's link.
    Group* attached_ = nullptr;
    Group* next_pending_ = nullptr;
    bool pending_ = false;
    bool is_table_ = false;
};

// A metric group registered among its parent's tables, whose rows are the
// instances of its metrics. Programs derive their tables from it. A path
// names a member of a table by the table, an instance name, then the
// member: "event", "proc", "dbms", "time" is the metric "time" of the table
// "proc" for the instance "dbms".
class Table : public Group {
  public:
    Table(Group* parent, std::string name);
    ~Table() override;

    // A table is not a metric: an empty rest of the path finds nothing.
    // Otherwise its first name goes onto the instance stack (which replaces
    // any other kind of instance) and the rest is looked up among the
    // table's members; a path that ends at the instance finds nothing.
    Metric* find(std::unique_ptr<Instance>& instance, PathIterator pos, PathIterator end) override;

    // The names of the rows, for the table's description.
    virtual std::vector<std::string> rowNames() const = 0;

  private:
    friend struct Registry;
    Table* next_pending_table_ = nullptr;
};

// Metric kinds, as GET_METRIC_TYPE reports them.
enum MetricType : int32_t {
    INTEGER_GAUGE = 0,
    DOUBLE_GAUGE = 1,
    INTEGER_COUNTER = 2,
    TIMING = 3,
};

class Metric : public Object {
  public:
    Metric(Group* parent, std::string name, std::string unit, std::string description);
    ~Metric() override;

    // Itself for an empty rest of the path, else null.
    Metric* find(std::unique_ptr<Instance>& instance, PathIterator pos, PathIterator end) override;
    virtual int32_t type() const = 0;
    // Gives the value (of the selected instance, for a table's metric) to
    // the answer. A missing instance raises ENoSuchInstance.
    virtual void report(Answer& answer, Instance* instance) = 0;

    const std::string& unit() const { return unit_; }
    const std::string& description() const { return description_; }

  private:
    friend struct Registry;
    friend class Group;
    std::string unit_;
    std::string description_;
    Group* attached_ = nullptr;
    Metric* next_pending_ = nullptr;
    bool pending_ = false;
};

class IntegerCounter : public Metric {
  public:
    using Metric::Metric;
    int32_t type() const override { return INTEGER_COUNTER; }
    void report(Answer& answer, Instance*) override { answer.uint64Value(value); }

    IntegerCounter& operator+=(uint64_t n) {
        value += n;
        return *this;
    }
    IntegerCounter& operator++() {
        ++value;
        return *this;
    }

    uint64_t value = 0;
};

class Timing : public Metric {
  public:
    using Metric::Metric;
    int32_t type() const override { return TIMING; }
    void report(Answer& answer, Instance*) override {
        answer.timingValue(count, minimum, maximum, total, sum_squares);
    }

    // One sample: unsigned comparisons, sums that wrap.
    void sample(uint64_t d) {
        ++count;
        total += d;
        sum_squares += d * d;
        if (d < minimum) minimum = d;
        if (d > maximum) maximum = d;
    }

    uint64_t count = 0;
    uint64_t minimum = ~uint64_t{0};
    uint64_t maximum = 0;
    uint64_t total = 0;
    uint64_t sum_squares = 0;
};

// A timing of durations in microseconds.
class MicroSecondTiming : public Timing {
  public:
    using Timing::sample;
    using Timing::Timing;
    // A duration (utime_diff of two moments).
    void sample(const utime& duration) {
        sample(static_cast<uint64_t>(static_cast<int64_t>(duration.sec) * 1000000 + duration.usec));
    }
};

// A counter read through a function when it is asked for.
class IntegerCounterCallback : public Metric {
  public:
    using Callback = std::function<uint64_t()>;
    IntegerCounterCallback(Group* parent, std::string name, std::string unit,
                           std::string description, Callback callback)
        : Metric(parent, std::move(name), std::move(unit), std::move(description)),
          callback_(std::move(callback)) {}
    int32_t type() const override { return INTEGER_COUNTER; }
    void report(Answer& answer, Instance*) override { answer.uint64Value(callback_()); }

  private:
    Callback callback_;
};

// A level kept in the metric.
class IntegerGauge : public Metric {
  public:
    using Metric::Metric;
    int32_t type() const override { return INTEGER_GAUGE; }
    void report(Answer& answer, Instance*) override { answer.uint64Value(value); }

    uint64_t value = 0;
};

// The five words of a timing: count and durations.
struct TimingRecord {
    uint64_t count = 0;
    uint64_t minimum = ~uint64_t{0};
    uint64_t maximum = 0;
    uint64_t total = 0;
    uint64_t sum_squares = 0;
};

// A timing computed when it is asked for, from the instance names of the
// path (empty outside tables). The function may raise ENoSuchInstance.
class TimingCallback : public Metric {
  public:
    using Callback = std::function<TimingRecord(const InstanceStack& instances)>;
    TimingCallback(Group* parent, std::string name, std::string unit, std::string description,
                   Callback callback)
        : Metric(parent, std::move(name), std::move(unit), std::move(description)),
          callback_(std::move(callback)) {}
    int32_t type() const override { return TIMING; }
    void report(Answer& answer, Instance* instance) override;

  private:
    Callback callback_;
};

// The root group: no name, no parent.
Group& root();
// True once the metrics were published.
bool ready();
// Makes the registry ready and adds every pending group (the root aside),
// then every pending table, then every pending metric to its group (the
// root when it has none), each kind in the order of construction.
// meter::publishMetrics does this and then tells the parent.
void publishPending();

// The built-in timing of metric requests: "metering" / "time".
MicroSecondTiming& meteringTime();

}  // namespace meter
