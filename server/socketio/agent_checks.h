// The front end's live copy of every active agent check, and the turning of
// an agent's check results into the messages for the database, the
// time-series and the alarm servers.
//
// The copy ("agentchecks") is one process-wide incremental subscription: a
// node keeps the last up-time value its agent reported, a check the time of
// its newest result, both in memory only (0 whenever the object enters the
// copy). processCheckResults reads the copy without asking the database:
// each result becomes an entry of the check's newest state, an immediate
// state and, by the check's type, one interval of its time series. One
// result that cannot be taken (an unknown or foreign check, old data, a
// value of the wrong kind) is one log line and counts as discarded; the
// others go on. A result at the second of one of its check's last results,
// sent in an earlier check-in and saying what that result said, is that
// result again (the agent was not told the first was received): it counts
// as stored and is sent nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "protocol/messages_agent.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "tql/incremental_subscriber.h"

namespace socketio {

// Every object of the copy: its parent, id and fetched properties as the
// subscriber keeps them; its children are made by their class.
class AgentDataObject : public tql::IncrementalSubscriber::Object {
  public:
    using Object::Object;
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
};

class AgentDataCheck final : public AgentDataObject {
  public:
    using AgentDataObject::AgentDataObject;
    // The time of the newest result taken; older ones are discarded.
    int64_t newestTime = 0;

    // The results taken last, at most kRemembered: a result at one of
    // their seconds that says what it said (as resultPrint folds status
    // and value), from a later result list (AgentData::lists), is the
    // agent sending again what it was not told was received; one list may
    // hold several results of one second, and a result of another value at
    // a second taken (an agent whose clock offset moved) is a value of its
    // own. Equal results of one second are remembered once: a burst of
    // them (a log check's repeated line) would otherwise push the other
    // values of that second out.
    struct Taken {
        int64_t time;
        uint64_t print;
        uint64_t list;
    };
    static constexpr std::size_t kRemembered = 64;
    bool takenBefore(int64_t time, uint64_t print, uint64_t list) const {
        // Taken in the order of their seconds (an older one is never
        // taken): from the newest back, the search ends at an older second,
        // so a result of a new second costs one comparison.
        const std::size_t n = taken_.size();
        for (std::size_t k = 0; k < n; ++k) {
            const Taken& t = taken_[(oldest_ + n - 1 - k) % n];
            if (t.time < time) break;
            if (t.time == time && t.print == print && t.list != list) return true;
        }
        return false;
    }
    void take(int64_t time, uint64_t print, uint64_t list) {
        newestTime = time;
        // One that says the same at that second came from this list: one
        // that came from an earlier list would not be taken.
        const std::size_t n = taken_.size();
        for (std::size_t k = 0; k < n; ++k) {
            const Taken& t = taken_[(oldest_ + n - 1 - k) % n];
            if (t.time < time) break;
            if (t.time == time && t.print == print) return;
        }
        // Once full, the oldest gives its place: a ring, so that every result
        // taken does not move the others.
        if (taken_.size() < kRemembered) {
            taken_.push_back({time, print, list});
        } else {
            taken_[oldest_] = {time, print, list};
            oldest_ = (oldest_ + 1) % kRemembered;
        }
    }
    // The check's type and series index as its node gives them, read once
    // per version of the node: a check-in asks for them with every result.
    bool seriesKnown = false;
    uint32_t type = 0;
    int32_t seriesIndex = 0;
    void onUpdate(bool /*direct*/) override { seriesKnown = false; }

  private:
    std::vector<Taken> taken_;
    // Where the oldest lies once taken_ is full (the ring's start).
    std::size_t oldest_ = 0;
};

class AgentDataNode final : public AgentDataObject {
  public:
    using AgentDataObject::AgentDataObject;
    // A smaller up-time value than this one means the host rebooted.
    float lastUptime = 0;

    // The checks of the node's last check-in, in the order it named them,
    // each found below this node while the copy stood as it stands now (its
    // generation): an agent names its checks in the same order every time,
    // so each is found again here without a search of the whole copy or a
    // walk up its tree. A check-in begins with the copy's generation; one
    // of another generation forgets them all, as any of them may be gone.
    void beginCheckin(uint64_t generation);
    // The check of that id next in the last check-in's order (or the one
    // after it, for a check the agent no longer has); null otherwise.
    AgentDataCheck* knownCheck(const tql::id_t& id);
    // A check of this check-in, found below this node.
    void noteCheck(const tql::id_t& id, AgentDataCheck* check) { next_.push_back({id, check}); }

  private:
    struct Known {
        tql::id_t id;
        AgentDataCheck* check;
    };
    std::vector<Known> known_;
    std::vector<Known> next_;
    uint64_t generation_ = 0;
    std::size_t cursor_ = 0;
};

class AgentData final : public tql::IncrementalSubscriber {
  public:
    // The result lists taken so far, each one's number the count.
    uint64_t lists = 0;
    // Moves on with every change of the copy, so that nothing found in one
    // generation is used in another: a change is made whole within one
    // reply, between two check-ins.
    uint64_t generation() const { return generation_; }
    // Releases the copy for the replies to that serial's select.
    void subscribe(int32_t serial) {
        ++generation_;
        setInResponse(serial);
    }

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
    void onSelect(dbms::Return_Tql_Select_Data&) override { ++generation_; }
    void onPatch(dbms::Return_Tql_Select_Patch_Data&) override { ++generation_; }
    void onDeletePatch(dbms::Return_Tql_Select_Delete_Patch_Data&) override { ++generation_; }

  private:
    uint64_t generation_ = 1;
};

// The process's copy.
AgentData& agentData();

// The subscription's select: the checks of the agent-check groups named
// `name`, with their series index and check type.
dbms::Tql_Select_Data agentChecksSelect(const std::string& name);

// What one call sends, before it is sent: the series batches by index and
// data type (ascending; a sorted vector, as a check-in's checks mostly come
// in the order of their series and each makes a batch of its own), the
// newest state of every check, the immediate states in result order.
struct CheckResultBatches {
    using SeriesKey = std::pair<int32_t, int32_t>;
    std::vector<std::pair<SeriesKey, tsdb::put_series_t>> series;
    dbms::Data_AgentCheck_Data states;
    alarms::Immediate_States_Data immediate;
};

using CheckResults = decltype(protocol::CheckinReq::results);

// Turns the node's results into the batches; stored and discarded count
// up. Reboots go to q at once. Returns 0 for an unknown node (nothing
// is filled) or when a result named a check outside the node, else 1.
int collectCheckResults(queues::childqueue& q, uint32_t& stored, uint32_t& discarded,
                        const tql::id_t& node, const CheckResults& results,
                        CheckResultBatches& out);

// collectCheckResults, then the batches: one PUT_DATA of every series to
// the time-series server (operation PUT_AppendSeries, sent only when there
// is a series), DATA_AGENTCHECK to the database and IMMEDIATE_STATES to the
// alarm server, the last two also when empty. Nothing is sent for an
// unknown node. The PUT_DATA carries the serial that lastSerial gives, when
// given (called only when there is a PUT_DATA to send): the time-series
// server answers it once it has journaled the values of every series.
int processCheckResults(queues::childqueue& q, uint32_t& stored, uint32_t& discarded,
                        const tql::id_t& node, const CheckResults& results,
                        const std::function<int32_t()>& lastSerial = {});

}  // namespace socketio
