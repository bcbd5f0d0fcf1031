// The alarm process over a queue in memory, with a clock the test sets:
// the test hands it messages and reads back what it sent, log lines apart.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/event_stream.h"
#include "server/alarm/alarm_main.h"
#include "server/alarm/keepers.h"
#include "tests/queues/memory_streams.h"
#include "tql/subscriber.h"

namespace alarmtest {

// The cast is unchecked, so test e.type against T before calling. The reference points into the
// event and lasts only as long as the event does.
template <int T>
const auto& payloadOf(const queues::event& e) {
    return static_cast<const queues::event_of<T>&>(e).payload;
}

// The process with its parent queue over memory: the test hands it
// messages and reads back what it sent, log lines apart.
using Result = std::unique_ptr<tql::select_result_t>;

inline Result object(uint32_t classId, tql::id_t id) {
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = classId;
    r->id = std::move(id);
    return r;
}

// Returns the child as it sits in the parent, so calls can be nested to build a chain from the
// root down.
inline tql::select_result_t& add(tql::select_result_t& parent, Result child) {
    parent.children.emplace_back(std::move(child));
    return *parent.children.back();
}

// The property number goes in twice, as the map key and inside the property itself, and the two
// must agree. Setting the same number again replaces the earlier value. The setters below follow
// the same pattern and differ in the property type.
inline void setText(tql::select_result_t& r, uint32_t prop, std::string text) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_string_t>(prop, text));
}
inline void setUint(tql::select_result_t& r, uint32_t prop, uint32_t v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_uint_t>(prop, v));
}
inline void setInt(tql::select_result_t& r, uint32_t prop, int32_t v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_int_t>(prop, v));
}
inline void setBool(tql::select_result_t& r, uint32_t prop, bool v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_boolean_t>(prop, v));
}
inline void setDate(tql::select_result_t& r, uint32_t prop, int64_t v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_date_t>(prop, v));
}
inline void setIds(tql::select_result_t& r, uint32_t prop, const std::vector<tql::id_t>& ids) {
    tql::object_set_t set;
    for (const auto& id : ids) set.insert(tql::object_ref_t{id, {}});
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_object_set_t>(prop, set));
}

// Score settings of a check (or, with node true, of a node).
struct Scores {
    int32_t strategy = 0;
    bool acknowledge = false;
    int32_t good = 0, warn = 0, alert = 0;
};

// Every property is written even when it is zero or empty, so a check made with defaults still
// carries them all. The label stays empty unless given, which shows up in incident lines as a
// leading space.
inline tql::select_result_t& addCheck(tql::select_result_t& parent, tql::id_t id,
                                      const Scores& s = {}, const std::string& label = "") {
    auto& c = add(parent, object(classid::Check, std::move(id)));
    setBool(c, alarmlogic::kActive, true);
    setText(c, alarmlogic::kLongLabel, label);
    setInt(c, alarmlogic::kAlertStrategy, s.strategy);
    setBool(c, alarmlogic::kAcknowledgeAlerts, s.acknowledge);
    setInt(c, alarmlogic::kGoodScore, s.good);
    setInt(c, alarmlogic::kWarnScore, s.warn);
    setInt(c, alarmlogic::kAlertScore, s.alert);
    return c;
}

struct Thresholds {
    int32_t warn = 100, alert = 200, warnCeiling = 1000, alertCeiling = 1000;
};

inline tql::select_result_t& addNode(tql::select_result_t& parent, tql::id_t id,
                                     const Thresholds& t = {}) {
    auto& n = add(parent, object(classid::Node, std::move(id)));
    setInt(n, alarmlogic::kWarn, t.warn);
    setInt(n, alarmlogic::kAlert, t.alert);
    setInt(n, alarmlogic::kWarnCeiling, t.warnCeiling);
    setInt(n, alarmlogic::kAlertCeiling, t.alertCeiling);
    return n;
}

// A static inside an inline function is one object for the whole program, so the harness, the
// clock it installs and the tests all read and set the same time.
inline utime& testNow() {
    static utime now(1700000000, 0);
    return now;
}

// Tests hand events straight to process_.dispatch, while everything the process sends is written
// as bytes to out_ and parsed back by sent(). The clock, parent queue and log mask are global to
// the program, so two harnesses must not be alive at once.
class AlarmHarness : public ::testing::Test {
  protected:
    // The clock, parent queue and log mask are in place before subscribe() sends the select.
    // Reading sent() here also drains the start-up traffic, so a test begins with no old events.
    // The select is cloned because the vector that owns it dies with the loop, and its serial is
    // kept for the replies.
    AlarmHarness() : link_(&in_, &out_), q_(link_), process_(q_) {
        testNow() = utime(1700000000, 0);
        alarmlogic::setClock([] { return testNow(); });
        queues::setParentQueue(&q_);
        setLogMask(0);
        process_.subscribe();
        for (auto& e : sent())
            if (e->type == queues::TQL_SELECT) {
                serial_ = e->inresponse;
                select_ = e->clone();
            }
    }
    ~AlarmHarness() override {
        // The keepers go first, while the debug lines are still off.
        process_.subscriber().setInResponse(0);
        // This body runs before the members are destroyed, so the global pointer is cleared while
        // q_ still exists and is never left dangling.
        queues::setParentQueue(nullptr);
        alarmlogic::setClock(nullptr);
        setLogMask(~0u);
    }

    // Running out of bytes is the normal way out of the loop. Log lines pile up in logs_ until
    // logs() takes them, while the other events are moved out to the caller, so a second call
    // returns only what was sent since.
    std::vector<std::unique_ptr<queues::event>> sent() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    logs_.push_back(payloadOf<queues::SYSTEM_LOG_REQUEST>(*e).msg);
                else
                    events_.push_back(std::move(e));
            } catch (const testing_streams::EndOfData&) {
                return std::move(events_);
            }
        }
    }
    // Calls sent() to parse the waiting bytes and drops the events it returns. A test that wants
    // both events and log lines must call sent() first.
    std::vector<std::string> logs() {
        sent();
        return std::move(logs_);
    }

    // The subscription's full result.
    void load(Result root) {
        // The reply carries the serial of the select captured at start, since the process refuses
        // a select reply with any other serial.
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, serial_);
        e.payload.res.emplace_back(std::move(root));
        process_.dispatch(e);
    }
    // The chain runs from the root domain down to the object named by id. Its ancestors can be
    // bare objects with class and id, and the object may bring children of its own, as a plan
    // brings its events.
    void patch(const tql::id_t& id, Result chain) {
        queues::event_of<queues::RETURN_TQL_SELECT_PATCH> e(2, serial_);
        e.payload.id = id;
        e.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
        process_.dispatch(e);
    }
    void remove(const tql::id_t& id) {
        queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> e(2, serial_);
        e.payload.id = id;
        process_.dispatch(e);
    }
    void state(const tql::id_t& id, int32_t s) {
        queues::event_of<queues::IMMEDIATE_STATE> e(2, 0);
        e.payload.id = id;
        e.payload.state = s;
        process_.dispatch(e);
    }
    // Only moves the clock. Nothing happens until fireDue(), pass() or a direct call makes the
    // process look at the new time.
    void advance(int32_t seconds) { testNow() = utime(testNow().sec + seconds, testNow().usec); }
    // One main-loop pass; what it sent.
    std::vector<std::unique_ptr<queues::event>> pass() {
        process_.pass();
        return sent();
    }
    // Every time-out due by now, one per iteration as the loop takes them.
    void fireDue() {
        // The next due time is asked for again each round, as handling one time-out can change it.
        // A time-out due exactly now is taken too: a plan ending at start + 600 ends after
        // advance(600).
        while (!alarmlogic::isNever(process_.nextDue()) &&
               !utime_after(testNow(), process_.nextDue())) {
            process_.timeout();
            process_.pass();
        }
    }
    // Throws when there is no keeper, so that a wrong id is reported by name instead of being used
    // as a null pointer.
    alarmlogic::ScoreKeeper& keeper(const tql::id_t& id) {
        alarmlogic::ScoreKeeper* k = alarmlogic::findScoreKeeper(id);
        if (k == nullptr) throw std::runtime_error("no keeper " + tql::id_t::toString(id));
        return *k;
    }
    // The pointers refer to events owned by the vector passed in. A temporary will do only when
    // the result is used within the same expression, such as asking for its size.
    static std::vector<const queues::event*> ofType(
        const std::vector<std::unique_ptr<queues::event>>& events, int type) {
        std::vector<const queues::event*> out;
        for (const auto& e : events)
            if (e->type == type) out.push_back(e.get());
        return out;
    }

    // The smallest full result, a root domain with no children. The serial is a parameter, so the
    // caller chooses which select it answers.
    void answer(int32_t serial, int32_t status = 0) {
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, serial);
        e.payload.status = status;
        auto root = std::make_unique<tql::select_result_t>();
        root->class_ = classid::Domain;
        root->id = tql::rootDomainId();
        e.payload.res.emplace_back(std::move(root));
        process_.dispatch(e);
    }

    // Declaration order matters: members are built from the top down and destroyed from the bottom
    // up. link_ points to both streams, q_ uses link_ and process_ uses q_, so each must outlive
    // the ones after it.
    testing_streams::FeedIStream in_;
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    alarmlogic::AlarmProcess process_;
    int32_t serial_ = 0;
    // Stays null when no select was sent, so a test must check it before use.
    std::unique_ptr<queues::event> select_;
    std::vector<std::unique_ptr<queues::event>> events_;
    std::vector<std::string> logs_;
};

}  // namespace alarmtest
