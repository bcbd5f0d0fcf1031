#include "server/socketio/agent_checks.h"

#include <algorithm>
#include <type_traits>
#include <typeinfo>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/type_name.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "tql/property_helpers.h"

namespace socketio {

namespace {

constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kTsdbIndex = 2600;
constexpr int32_t kSubscribeFlags = 17;
constexpr int64_t kSubscribeInterval = 15;
const tql::id_t kRootId{0, 1};

constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kAlarm = 5;
constexpr queues::queue_t kTimeSeries = 20;

// The check types and what their results become.
enum CheckType : uint32_t {
    integerContinuous = 0,
    uptime = 4,
    logCheck = 6,
    floatContinuous = 7,
    agentAction = 8,
    advancedLog = 9,
    lastEnum = 15,
};
constexpr int32_t kSawtooth = 2;
constexpr int32_t kEnum = 3;
constexpr int32_t kIncidents = 4;
constexpr int32_t kContinuous = 5;

bool isContinuous(uint32_t type) {
    return type == integerContinuous || type == floatContinuous || type == uptime;
}
bool isLog(uint32_t type) { return type == logCheck || type == advancedLog; }

// Statuses 0 to 2 are good; a negative one is not.
bool goodStatus(int32_t status) { return static_cast<uint32_t>(status) <= 2; }

int32_t immediateState(int32_t status) {
    switch (status) {
        case 0:
            return 0;
        case 1:
            return 2;
        case 2:
            return 3;
        default:
            return 1;
    }
}

uint32_t incidentSeverity(int32_t status) {
    if (status == 0) return 1;
    if (status == 1) return 2;
    return 4;
}

// The value as that final class, or null: a comparison of the type's
// identity, where a dynamic_cast would search the hierarchy, several times
// for each result of a check-in.
template <typename T, typename Base>
T* exactly(Base* value) {
    static_assert(std::is_final_v<T>);
    return value != nullptr && typeid(*value) == typeid(T) ? static_cast<T*>(value) : nullptr;
}

using Int32Value = protocol::BerIntegerTemplate<int32_t>;

float realValue(const protocol::BerValue* value) {
    if (const auto* i = exactly<const Int32Value>(value)) return static_cast<float>(i->value());
    if (const auto* r = exactly<const protocol::BerReal>(value))
        return static_cast<float>(r->value());
    throw error::MessageException(
        "No real conversion for received check result (" +
        (value == nullptr ? std::string("(null)") : kvtype::nameOf(typeid(*value))) + ")");
}

int32_t maskValue(const protocol::BerValue* value) {
    if (const auto* i = exactly<const Int32Value>(value)) return i->value();
    throw error::MessageException("No mask conversion for received check result");
}

const std::string& textValue(const protocol::BerValue* value) {
    if (const auto* s = exactly<const protocol::BerString>(value)) return s->value();
    throw error::MessageException("No string conversion for received check result");
}

// What one result says, folded to a number: a result sent again says the
// same, a new one at the same second (an agent whose clock offset moved)
// most likely does not. Its comment is left out: an agent sends it only with
// a check's last result of a check-in, so the same result sent again beside
// a newer one comes without it.
uint64_t resultPrint(const protocol::CheckResult& result) {
    uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const void* bytes, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    const int32_t status = static_cast<int32_t>(result.status);
    mix(&status, sizeof status);
    const protocol::BerValue* value = result.value.get();
    if (const auto* i = exactly<const Int32Value>(value)) {
        const int32_t v = i->value();
        mix("i", 1);
        mix(&v, sizeof v);
    } else if (const auto* r = exactly<const protocol::BerReal>(value)) {
        const double v = r->value();
        mix("r", 1);
        mix(&v, sizeof v);
    } else if (const auto* t = exactly<const protocol::BerString>(value)) {
        mix("s", 1);
        mix(t->value().data(), t->value().size());
    } else {
        mix("?", 1);
    }
    return h;
}

bool isEmptyText(const protocol::BerValue* value) {
    const auto* s = exactly<const protocol::BerString>(value);
    return s != nullptr && s->value().empty();
}

uint32_t numberOf(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null)
        throw errors::tql(9, "Missing property " + tql::propertyName(property));
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(p)) return e->value;
    if (const auto* i = dynamic_cast<const tql::property_index_t*>(p)) return i->value;
    uint32_t out = 0;
    p->getUint(out);
    return out;
}

bool below(const tql::IncrementalSubscriber::Object* object,
           const tql::IncrementalSubscriber::Object* ancestor) {
    for (const auto* o = object->parent; o != nullptr; o = o->parent)
        if (o == ancestor) return true;
    return false;
}

std::string pathText(const std::list<std::string>& path) {
    std::string text;
    for (const std::string& element : path) text += "->" + element;
    return text;
}

// A debug line, its text composed only when debug lines are on: a check-in
// would otherwise build one text per series it sends.
template <typename Text>
void debug(const Text& text) {
    if (debugEnabled()) logDebug(text());
}

std::unique_ptr<tql::IncrementalSubscriber::Object> makeObject(
    tql::IncrementalSubscriber::Object* parent, std::unique_ptr<tql::select_result_t> node) {
    const uint32_t class_ = node->class_;
    if (class_ == classid::Check) return std::make_unique<AgentDataCheck>(parent, std::move(node));
    if (class_ == classid::Node) return std::make_unique<AgentDataNode>(parent, std::move(node));
    return std::make_unique<AgentDataObject>(parent, std::move(node));
}

tsdb::put_series_t& batchFor(CheckResultBatches& out, int32_t index, int32_t dataType) {
    const CheckResultBatches::SeriesKey key{index, dataType};
    auto& series = out.series;
    auto it = series.end();
    if (!series.empty() && !(series.back().first < key)) {
        it = std::lower_bound(series.begin(), series.end(), key,
                              [](const auto& batch, const auto& k) { return batch.first < k; });
        if (it != series.end() && it->first == key) return it->second;
    }
    it = series.emplace(it);
    it->first = key;
    it->second.handle = static_cast<uint32_t>(index);
    it->second.data_type = dataType;
    return it->second;
}

// The interval of one result for the check's series; a wrong kind of
// value raises its text.
void appendInterval(CheckResultBatches& out, uint32_t type, int32_t index,
                    const protocol::CheckResult& result) {
    const bool good = goodStatus(result.status);
    const protocol::BerValue* value = result.value.get();
    if (isContinuous(type)) {
        const float v = realValue(value);
        auto interval = std::make_unique<tsdb::data_interval_continuous_t>();
        interval->start = interval->end = result.checkTime;
        interval->min = interval->avg = interval->max = good ? v : 0;
        interval->ngood = good ? 1 : 0;
        interval->nbad = good ? 0 : 1;
        batchFor(out, index, type == uptime ? kSawtooth : kContinuous)
            .data.emplace_back(std::move(interval));
    } else if (isLog(type)) {
        const std::string& message = textValue(value);
        if (message.empty()) return;
        auto interval = std::make_unique<tsdb::data_interval_incident_t>();
        interval->msg = message;
        interval->itime = result.checkTime;
        interval->sev = incidentSeverity(result.status);
        batchFor(out, index, kIncidents).data.emplace_back(std::move(interval));
    } else if (type == agentAction) {
        throw error::MessageException("Got data for AgentAction, ignoring");
    } else if (type <= lastEnum) {
        const uint32_t shift = static_cast<uint32_t>(maskValue(value)) % 32;
        auto interval = std::make_unique<tsdb::data_interval_enum_t>();
        interval->start = interval->end = result.checkTime;
        interval->mask = good ? uint32_t{1} << shift : 0;
        interval->ngood = good ? 1 : 0;
        interval->nbad = good ? 0 : 1;
        batchFor(out, index, kEnum).data.emplace_back(std::move(interval));
    }
}

}  // namespace

void AgentDataNode::beginCheckin(uint64_t generation) {
    if (generation != generation_) {
        known_.clear();
        generation_ = generation;
    } else if (!next_.empty()) {
        known_.swap(next_);
    }
    next_.clear();
    next_.reserve(known_.size());
    cursor_ = 0;
}

AgentDataCheck* AgentDataNode::knownCheck(const tql::id_t& id) {
    for (std::size_t k = cursor_; k < known_.size() && k < cursor_ + 2; ++k)
        if (known_[k].id == id) {
            cursor_ = k + 1;
            return known_[k].check;
        }
    return nullptr;
}

std::unique_ptr<tql::IncrementalSubscriber::Object> AgentDataObject::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return makeObject(this, std::move(node));
}

std::unique_ptr<tql::IncrementalSubscriber::Object> AgentData::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return makeObject(nullptr, std::move(node));
}

AgentData& agentData() {
    // Never destroyed: the subscribers' table of serials may be gone before
    // a static copy would leave it at the end of the process.
    static AgentData* data = new AgentData;
    return *data;
}

dbms::Tql_Select_Data agentChecksSelect(const std::string& name) {
    tql::condition_list named;
    named.push_back(
        tql::condition_t{tql::property_string_t::create(kSiblingName, name), tql::REL_EQ});
    tql::condition_list active;
    active.push_back(tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ});
    auto check = tql::select_node_t::createWithWhere(classid::Check, active, 0);
    check->wanted_properties = {kTsdbIndex, kCheckType};
    // From the check up to the root, each level the next of the one above.
    std::unique_ptr<tql::select_node_t> levels[] = {
        tql::select_node_t::create(classid::Domain, 1),
        tql::select_node_t::create(classid::MountPoint, 1),
        tql::select_node_t::create(classid::Domain, 1),
        tql::select_node_t::create(classid::Node, 4),
        tql::select_node_t::createWithWhere(classid::CheckGroup, named, 0),
        tql::select_node_t::create(classid::CheckGroup, 1),
    };
    std::unique_ptr<tql::select_node_t> root = std::move(check);
    for (auto level = std::rbegin(levels); level != std::rend(levels); ++level) {
        (*level)->addNext(std::move(root));
        root = std::move(*level);
    }
    dbms::Tql_Select_Data select;
    select.root_ids = {kRootId};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(root));
    select.flags = kSubscribeFlags;
    select.min_eval_interval = kSubscribeInterval;
    return select;
}

namespace {

// A check-in of a node the agent data does not hold (yet): one a
// check-in, which its agent sends as often as it likes.
void nodeNotFound(const tql::id_t& nodeId) {
    static logging::LineGate unknownNodes(
        "Check-ins of nodes not found not logged one by one since the last such line");
    if (unknownNodes.pass(logging::LineSource::peer("node " + tql::id_t::toString(nodeId))))
        log_message("No node found with id " + tql::id_t::toString(nodeId));
}

}  // namespace

int collectCheckResults(queues::childqueue& q, uint32_t& stored, uint32_t& discarded,
                        const tql::id_t& nodeId, const CheckResults& results,
                        CheckResultBatches& out) {
    AgentData& data = agentData();
    auto* node = exactly<AgentDataNode>(data.find(nodeId));
    if (node == nullptr) {
        nodeNotFound(nodeId);
        return 0;
    }
    int outcome = 1;
    const uint64_t list = ++data.lists;
    node->beginCheckin(data.generation());
    // The agent that sent the results, as the log's gates count it: its
    // node, which only its key opens.
    const auto source = [&nodeId] {
        return logging::LineSource::peer("node " + tql::id_t::toString(nodeId));
    };
    out.series.reserve(results.size());
    out.immediate.states.reserve(results.size());
    // The ids the results named, with their paths, newest last: a result
    // without an id takes the newest id given for its path. Only such a
    // result searches, and only the results that gave an id, so a check-in
    // of results without ids costs no search at all.
    std::vector<std::pair<const std::list<std::string>*, tql::id_t>> named;
    named.reserve(results.size());
    const bool tracing = debugEnabled();
    // The check of the result before, and whether it is the node's: the
    // results of one check mostly come one after another, and the id then
    // costs no search of the copy and no walk up its tree.
    tql::id_t lastId;
    AgentDataCheck* lastCheck = nullptr;
    bool lastBelow = false;
    // That check's newest state in out, once one of its results made it.
    services::agentcheck_stat* lastState = nullptr;
    for (const auto& owned : results) {
        const protocol::CheckResult& result = *owned;
        const protocol::BerValue* value = result.value.get();
        tql::id_t checkId;
        if (!result.objectId.empty()) {
            checkId = parseDottedNumbers(result.objectId);
            named.emplace_back(&result.path, checkId);
        } else {
            for (auto it = named.rbegin(); it != named.rend(); ++it)
                if (*it->first == result.path) {
                    checkId = it->second;
                    break;
                }
        }
        // The id's text only for the lines that show it.
        const auto idText = [&checkId] { return tql::id_t::toString(checkId); };
        if (tracing) logDebug("Will process result from check id " + idText());

        AgentDataCheck* check = lastCheck;
        if (check == nullptr || !(checkId == lastId)) {
            check = node->knownCheck(checkId);
            if (check != nullptr) {
                lastBelow = true;
            } else {
                check = exactly<AgentDataCheck>(data.find(checkId));
                lastBelow = check != nullptr && below(check, node);
            }
            if (lastBelow) node->noteCheck(checkId, check);
            lastId = checkId;
            lastCheck = check;
            lastState = nullptr;
        }
        if (check == nullptr) {
            if (isEmptyText(value)) continue;
            // One a result: an agent's check-in may carry any number.
            static logging::LineGate unknownChecks(
                "Results for checks not found not logged one by one since the last such line");
            if (unknownChecks.pass(source()))
                log_message("No check found with id " + idText() + "; " + pathText(result.path));
            ++discarded;
            continue;
        }
        if (!lastBelow) {
            static logging::LineGate othersChecks(
                "Results for checks of other nodes not logged one by one since the last such "
                "line");
            if (othersChecks.pass(source()))
                log_message("Check " + idText() + " is not a child of node " +
                            tql::id_t::toString(nodeId));
            ++discarded;
            outcome = 0;
            continue;
        }
        try {
            if (!check->seriesKnown) {
                check->type = numberOf(*check->node, kCheckType);
                check->seriesIndex = static_cast<int32_t>(numberOf(*check->node, kTsdbIndex));
                check->seriesKnown = true;
            }
            const uint32_t type = check->type;
            const int32_t index = check->seriesIndex;
            // A result a check-in took before, sent again by an agent that
            // was not told it was received (its answer lost, or its wait
            // ended first), at whatever second among the check's recent
            // ones: received, and sent nowhere, as its state and immediate
            // state went with the first copy.
            const uint64_t print = resultPrint(result);
            if (check->takenBefore(result.checkTime, print, list)) {
                debug([&] {
                    return "Result of check " + idText() + " at " +
                           std::to_string(result.checkTime) +
                           " taken from an earlier check-in; not stored again";
                });
                ++stored;
                continue;
            }
            if (result.checkTime < check->newestTime) {
                // One a result, at whatever times the agent gives them.
                static logging::LineGate oldResults(
                    "Results older than their check's newest not logged one by one since the "
                    "last such line");
                if (oldResults.pass(source()))
                    log_message("Got old data for check " + idText() + ". Discarding");
                ++discarded;
                continue;
            }
            check->take(result.checkTime, print, list);

            // The newest state; its conversions come first, so that a
            // value of the wrong kind leaves no entry behind.
            const std::string& comment = isLog(type) ? textValue(value) : result.comment;
            const bool valid = isContinuous(type) && goodStatus(result.status);
            const float stateValue = valid ? realValue(value) : 0;
            // A second result of the check in one check-in keeps the
            // status of the first unless it gives one of its own.
            if (lastState == nullptr) {
                auto [it, made] = out.states.data.try_emplace(checkId);
                if (made) it->second.status = 0;
                lastState = &it->second;
            }
            services::agentcheck_stat& entry = *lastState;
            entry.ctime = result.checkTime;
            if (result.status >= 0 && result.status <= 3) entry.status = result.status;
            entry.comment = comment;
            entry.has_valid_value = valid;
            entry.value = stateValue;
            out.immediate.states.push_back({checkId, immediateState(result.status)});

            if (type == uptime) {
                if (!goodStatus(result.status)) {
                    ++discarded;
                    continue;
                }
                const float up = realValue(value);
                if (node->lastUptime > up) {
                    debug([] { return std::string("Host rebooted. Notifying database"); });
                    queues::event_of<queues::HOST_REBOOTED> rebooted(kDatabase, 0);
                    rebooted.payload.host = nodeId;
                    rebooted.payload.uptime_check = checkId;
                    q.send(rebooted);
                }
                node->lastUptime = up;
            }
            appendInterval(out, type, index, result);
            ++stored;
        } catch (const error::Exception& e) {
            // One a result whose value the agent chose.
            static logging::LineGate unreadable(
                "Results that could not be stored not logged one by one since the last such "
                "line");
            if (unreadable.pass(source()))
                log_message("When inserting in check " + idText() + " on agent " +
                            tql::id_t::toString(nodeId) + ": " + e.message());
            ++discarded;
        }
    }
    debug([&] { return "Done processing " + std::to_string(stored + discarded) + " results"; });
    return outcome;
}

int processCheckResults(queues::childqueue& q, uint32_t& stored, uint32_t& discarded,
                        const tql::id_t& node, const CheckResults& results,
                        const std::function<int32_t()>& lastSerial) {
    if (exactly<AgentDataNode>(agentData().find(node)) == nullptr) {
        nodeNotFound(node);
        return 0;
    }
    CheckResultBatches out;
    const int outcome = collectCheckResults(q, stored, discarded, node, results, out);
    if (!out.series.empty()) {
        queues::event_of<queues::PUT_DATA> put(kTimeSeries, lastSerial ? lastSerial() : 0);
        put.payload.orig_requester.value = -1;
        put.payload.operation = tsdb::PUT_AppendSeries;
        put.payload.series.reserve(out.series.size());
        for (auto& [key, batch] : out.series) {
            const int32_t index = key.first;
            const std::size_t count = batch.data.size();
            debug([index, count] {
                return "Sending " + std::to_string(count) + " results for TSDB index " +
                       std::to_string(index);
            });
            put.payload.series.push_back(std::move(batch));
        }
        q.send(put);
    }
    debug([&out] {
        return "Sending " + std::to_string(out.states.data.size()) + " status updates to DBMS";
    });
    queues::event_of<queues::DATA_AGENTCHECK> states(kDatabase, 0);
    states.payload = std::move(out.states);
    q.send(states);
    debug([&out] {
        return "Sending " + std::to_string(out.immediate.states.size()) +
               " status updates to ALARM";
    });
    queues::event_of<queues::IMMEDIATE_STATES> immediate(kAlarm, 0);
    immediate.payload = std::move(out.immediate);
    q.send(immediate);
    return outcome;
}

void subscribeAgentChecks(const std::string& name) {
    queues::childqueue& q = siblingQueue();
    const int32_t serial = q.nextSerial();
    agentData().subscribe(serial);
    q.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, agentChecksSelect(name)));
}

}  // namespace socketio
