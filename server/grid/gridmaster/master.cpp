/*
 * Holds the master's state and routes its events. start() subscribes to object changes, waits for
 * the domain tree and only then registers the grid procedures, which share the hierarchy, the
 * class cache and the synchronisation records kept here. handleEvent offers an event first to the
 * running calls and then to the Master's own cases: new domain trees, object changes,
 * endpoint-security changes and the exit. The end takes two steps: SYS_EXIT cancels the
 * subscriptions, and the database's answer to the last cancellation sets shuttingDown_ and starts
 * the messenger's shutdown.
 */
#include "server/grid/gridmaster/master.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "queues/tqlutil.h"
#include "server/grid/gridmaster/get_root.h"
#include "server/grid/gridmaster/procedures.h"
#include "tql/grid_objects.h"
#include "tql/grpc_call.h"

namespace gridmaster {

namespace {

constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kReportClass = 5;

}  // namespace

// The records receive a reference to a Master whose later members, such as classes_, are not
// constructed yet at this point.
Master::Master(Environment& env) : env_(env), hierarchy_(&env.database()), syncs_(*this) {}

// The records go first: their ends report the exports idle.
Master::~Master() { syncs_.clear(); }

// The order matters: the domain tree is awaited before the procedures are registered, so the first
// served call meets the export table that tree has filled.
void Master::start() {
    subscribeDatabase();
    registerProcedures();
    env_.send(queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(kRouter, 0,
                                                             router::SubscribeEpsecChange_Data{}));
}

void Master::subscribeDatabase() {
    if (subscribeDone_) return;
    subscribeDone_ = true;
    if (syncTrace()) env_.log("Subscribing to all database object changes", kSyncTraceBit);

    // The change subscription goes out before the select, so a change made between the two is
    // reported rather than lost.
    objectChangeSerial_ = env_.nextSerial();
    dbms::Tql_Simple_Subscribe_Data changes;
    changes.root = tql::id_t{0, 1};
    changes.classes = {kAnyClass};
    changes.operations = {0, 1, 2};
    changes.include_own_operations = false;
    env_.send(
        queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDatabase, objectChangeSerial_, changes));

    // The serial is kept beyond the first reply: later results of this select carry it too, and
    // onDomainExportSelect compares them with it.
    domainSelectSerial_ = env_.nextSerial();
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::id_t{0, 1}};
    auto domain = tql::select_node_t::create(cls::Domain, 5);
    domain->addNext(tql::select_node_t::create(cls::User, 0));
    domain->addNext(tql::select_node_t::create(kReportClass, 0));
    domain->addNext(
        tql::select_node_t::createWithProperties(cls::DomainExport, {EXPORT_GID_PROPERTY}, 0));
    select.pattern = deep_ptr<tql::select_node_t>(std::move(domain));
    select.flags = 1;
    select.min_eval_interval = 0;
    env_.send(queues::event_of<queues::TQL_SELECT>(kDatabase, domainSelectSerial_, select));

    // Only this first result is waited for here; later ones arrive through handleEvent. The checks
    // below run in a fixed order: null first, then the exception, whose event is of another class,
    // then the type that the final cast relies on.
    std::unique_ptr<queues::event> reply = env_.waitForReply(domainSelectSerial_, kDatabase);
    if (!reply) throw error::EFatal("The object database ended before it sent the domain tree");
    // The database's refusal ends the start like any other fatal start-up
    // error, with the database's own text.
    if (reply->exception) throw error::EFatal(static_cast<const queues::exevent&>(*reply).text);
    if (reply->type != queues::RETURN_TQL_SELECT)
        throw error::EFatal("Unexpected reply to the domain-export select: " +
                            queues::eventTypeName(reply->type));
    onDomainExportSelect(static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(*reply));
}

void Master::registerProcedures() {
    auto add = [this](uint16_t number, std::unique_ptr<grpc::rpc_handler_factory_base_t> f) {
        // factories_ owns the factory while the handler table gets a bare pointer. Growth of the
        // vector moves the owners but not the factories, so the registered pointers stay valid.
        factories_.push_back(std::move(f));
        grpc::registerProcedure(number, factories_.back().get(), env_);
    };
    // The numbers 7 to 9 are not registered here; a call for a number without a handler ends in
    // refuseUnregisteredCall.
    add(1, getRootFactory(*this));
    add(2, std::make_unique<MasterFactory<RPCgetNext>>(*this));
    add(3, std::make_unique<MasterFactory<RPCget>>(*this));
    add(4, std::make_unique<MasterFactory<RPCput>>(*this));
    add(5, std::make_unique<MasterFactory<RPCtsdbAppend>>(*this));
    add(6, std::make_unique<MasterFactory<RPCfullsyncStart>>(*this));
    add(10, std::make_unique<MasterFactory<RPCinfoSatsyncState>>(*this));
    add(11, std::make_unique<MasterFactory<RPCcheckinNotify>>(*this));
}

void Master::onDomainExportSelect(const queues::event_of<queues::RETURN_TQL_SELECT>& reply) {
    // A failed result leaves the previous tree, export table and hierarchy as they were.
    if (reply.payload.status != 0) {
        log("Got error from TQL subscription...");
        return;
    }
    // forgetSubscriptions sets the serial to 0, so a result still under way for the cancelled
    // select no longer matches and is dropped.
    if (reply.inresponse != domainSelectSerial_) return;
    if (reply.payload.res.size() != 1 || !reply.payload.res.front())
        throw error::EFatal("Select returned " + std::to_string(reply.payload.res.size()) +
                            " results");
    // Copied because the event belongs to the caller, while the tree has to outlive it. The table,
    // the hierarchy and the idle reports are then all taken from this one copy.
    domainTree_ = std::make_unique<tql::select_result_t>(*reply.payload.res.front());
    rebuildExportTable(exportTable(), *domainTree_);
    hierarchy_.rebuild(*domainTree_);
    markIdleExports(*domainTree_);
}

// Walks the whole tree and reports state 0 for every export without a running record. An export
// whose station identifier is missing or null cannot have its record looked up and is reported
// idle as well.
void Master::markIdleExports(const tql::select_result_t& node) {
    if (node.class_ == cls::Domain) {
        for (const auto& child : node.children) {
            if (!child || child->class_ != cls::DomainExport) continue;
            const auto* gid =
                dynamic_cast<const tql::property_gid_t*>(child->findProperty(EXPORT_GID_PROPERTY));
            // A running synchronisation reports its own state.
            if (gid != nullptr && !gid->is_null && syncs_.find(gid->value, node.id) != nullptr)
                continue;
            dbms::Data_DomainExport_State_Data state;
            state.id = child->id;
            state.state = 0;
            env_.send(queues::event_of<queues::DATA_DOMAINEXPORT_STATE>(kDatabase, 0, state));
        }
    }
    for (const auto& child : node.children)
        if (child) markIdleExports(*child);
}

void Master::refreshExportStates() {
    // The pass reports export states to the database, a sibling.
    if (shuttingDown_) return;
    syncs_.refreshExportStates(env_.now(), refreshPeriod_);
}

// The station's version is noted for every notification; an unconfirmed one also ends the
// station's records.
void Master::onEpsecChange(const router::EpsecChangeNotification_Data& notification) {
    gridobj::setStationVersion(notification);
    if (!notification.confirmed) syncs_.dropStation(notification.gid, "Lost EPSEC");
}

// Answers from the cache and otherwise asks the database synchronously. A failed lookup is not
// cached, so the next call asks again. The wider signed return type keeps -1 apart from every
// 32-bit class number.
int64_t Master::classOf(const tql::id_t& id) {
    auto it = classes_.find(id);
    if (it != classes_.end()) return it->second;
    try {
        std::unique_ptr<tql::select_result_t> object =
            tqlutil::getObject(id, kAnyClass, env_.database());
        if (!object) return -1;
        rememberClass(object->id, object->class_);
        return object->class_;
    } catch (const errors::tql&) {
        return -1;
    } catch (const errors::remote_error&) {
        return -1;
    }
}

void Master::rememberClass(const tql::id_t& id, uint32_t classId) {
    if (!id.empty()) classes_[id] = classId;
}

// Each entry is the child of the one before it: a trace of A, B, C records B below A and C below
// B. A single entry yields its class but no link.
void Master::learnTrace(const std::vector<dbms::trace_entry_t>& trace) {
    for (size_t i = 0; i < trace.size(); ++i) {
        rememberClass(trace[i].id, trace[i].class_);
        if (i > 0) hierarchy_.learn(trace[i].id, trace[i - 1].id);
    }
}

// Follows the select result down while a node has exactly one child; at a leaf or a fork it stops
// after noting that node's class.
void Master::learnChain(const tql::select_result_t& top) {
    const tql::select_result_t* node = &top;
    while (node != nullptr) {
        rememberClass(node->id, node->class_);
        const tql::select_result_t* child =
            node->children.size() == 1 ? node->children.front().get() : nullptr;
        if (child) hierarchy_.learn(child->id, node->id);
        node = child;
    }
}

// The properties pass through a map keyed by property name: null entries fall away, and of two
// with the same name the later one stays. After an exception the vector holds moved-out pointers,
// so the caller has to give up the request.
void Master::convertFromPeer(uint32_t classId, tql::property_vector& properties, uint32_t gid) {
    tql::property_map map;
    for (auto& p : properties)
        if (p) map[p->name] = std::move(p);
    try {
        gridobj::adaptIncomingObject(classId, map, gid);
    } catch (const errors::tql&) {
        // A query error keeps its own code; the handler below would turn it into code 10.
        throw;
    } catch (const error::Exception& e) {
        throw errors::tql(10, e.message());
    }
    properties.clear();
    for (auto& [id, p] : map) properties.push_back(std::move(p));
}

// Blocks until the database answers this serial, so checkinNotify can finish within its start().
bool Master::completeCheckin(const tql::id_t& node, uint32_t time) {
    dbms::Checkin_Complete_Data data;
    data.node_id = node;
    data.checkin_time = time;
    const int32_t serial = env_.nextSerial();
    env_.send(queues::event_of<queues::CHECKIN_COMPLETE>(kDatabase, serial, data));
    std::unique_ptr<queues::event> reply = env_.waitForReply(serial, kDatabase);
    return reply && !reply->exception;
}

namespace {

int64_t recordTime(const tsdb::data_interval_t& r) {
    switch (r.kind()) {
        case tsdb::data_interval_incident_t::kind_:
            return static_cast<const tsdb::data_interval_incident_t&>(r).itime;
        case tsdb::data_interval_continuous_t::kind_:
            return static_cast<const tsdb::data_interval_continuous_t&>(r).start;
        default:
            // Every kind not named above is read as an enum record; a further kind of interval
            // needs its own case here.
            return static_cast<const tsdb::data_interval_enum_t&>(r).start;
    }
}

}  // namespace

// Asks for the stored records at the time of the first new one and cuts the overlap from the front
// of the append. When the lookup fails in any way, the append stays whole.
void Master::skipStoredBoundary(const tql::id_t& object, dbms::TSDB_Append_Data_Data& append) {
    if (append.data.empty() || !append.data.front()) return;
    const tsdb::data_interval_t& first = *append.data.front();
    dbms::TSDB_Get_Data_Data request;
    request.id = object;
    request.index_property = append.index_property;
    request.raw = true;
    request.start = recordTime(first);
    request.end = recordTime(first);
    const int32_t serial = env_.nextSerial();
    env_.send(queues::event_of<queues::TSDB_GET_DATA>(kDatabase, serial, request));
    std::unique_ptr<queues::event> reply = env_.waitForReply(serial, kDatabase);
    if (!reply || reply->exception || reply->type != queues::RETURN_TSDB_GET_DATA) return;
    const auto& stored =
        static_cast<const queues::event_of<queues::RETURN_TSDB_GET_DATA>&>(*reply).payload;
    if (stored.status != 0) return;
    // The stored records of that very time (the lookup also finds longer
    // records that only reach into it), in their order.
    std::vector<const tsdb::data_interval_t*> same;
    for (const auto& r : stored.data)
        if (r && recordTime(*r) == recordTime(first)) same.push_back(r.get());
    // The longest run that ends the stored ones and begins the append:
    // several records of one second all come again.
    for (size_t k = std::min(same.size(), append.data.size()); k > 0; --k) {
        bool equal = true;
        for (size_t i = 0; i < k && equal; ++i)
            equal = append.data[i] && *append.data[i] == *same[same.size() - k + i];
        if (equal) {
            // This may empty the list, and it destroys the record that first refers to, hence the
            // immediate return.
            append.data.erase(append.data.begin(), append.data.begin() + static_cast<long>(k));
            return;
        }
    }
}

// Has to run before the dispatch. The failure carries the call's own serial, so the sender can
// match it to its request, and the program goes on.
bool Master::refuseUnregisteredCall(const queues::event& e) {
    if (e.type != queues::RPC_PROCEDURECALL) return false;
    const auto& call = static_cast<const queues::event_of<queues::RPC_PROCEDURECALL>&>(e);
    const grpc::HandlerTable& table = grpc::handlerTable();
    auto it = table.find(call.payload.function);
    if (it != table.end() && it->second != nullptr) return false;
    const std::string text = "Received call request for function " +
                             std::to_string(call.payload.function) +
                             " for which we never registered as handler";
    log(text);
    socketio::RPC_ProcedureCallFailed_Data failed;
    failed.explanation = text;
    env_.send(
        queues::event_of<queues::RPC_PROCEDURECALLFAILED>(kSocketio, call.inresponse, failed));
    return true;
}

void Master::handleEvent(const queues::event& e) {
    if (shuttingDown_) {
        // Whatever it would send (a station's call, the next step of one, an
        // acknowledgement) goes to a sibling that may have let us go.
        log("Ignoring " + queues::eventTypeName(e.type) + " during shutdown");
        return;
    }
    if (refuseUnregisteredCall(e)) return;
    try {
        // Replies that continue a served call are consumed here; what falls through concerns the
        // Master itself.
        if (grpc::dispatch(e, env_)) return;
    } catch (const errors::rpc_error& x) {
        // A station's answer to a notification that cannot be read: the
        // master does not read the answer anyway.
        log("Ignoring unreadable call reply: " + x.message());
        return;
    }
    if (meter::handleMetricRequest(e)) return;
    switch (e.type) {
        case queues::SYS_EXIT:
            log("Initiating shutdown");
            // The shutdown does not start yet: the database first has to confirm the cancellation.
            // A repeated SYS_EXIT finds both serials at 0 and sends nothing.
            forgetSubscriptions();
            return;
        case queues::RETURN_TQL_SELECT:
            onDomainExportSelect(
                static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e));
            return;
        case queues::RETURN_TQL_SIMPLE_SUBSCRIBE:
            syncs_.onObjectChange(
                static_cast<const queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(e)
                    .payload);
            return;
        case queues::RETURN_TQL_FORGET:
            // Set before the shutdown starts, so that no later event or timer pass sends to a
            // sibling.
            shuttingDown_ = true;
            env_.initiateShutdown();
            return;
        case queues::EPSECCHANGENOTIFICATION:
            onEpsecChange(
                static_cast<const queues::event_of<queues::EPSECCHANGENOTIFICATION>&>(e).payload);
            return;
        default:
            log("Got unexpected event " + queues::eventTypeName(e.type));
            return;
    }
}

// Lets a single RETURN_TQL_FORGET reach handleEvent, where it starts the shutdown. With both
// subscriptions active, the answer to the first cancellation is taken here by waitForReply and
// only the second arrives as an event; with the change subscription alone, its answer is left for
// handleEvent.
void Master::forgetSubscriptions() {
    auto forget = [this](int32_t serial) {
        dbms::Tql_Forget_Data f;
        f.req_id_to_forget = serial;
        const int32_t own = env_.nextSerial();
        env_.send(queues::event_of<queues::TQL_FORGET>(kDatabase, own, f));
        return own;
    };
    if (objectChangeSerial_ != 0) {
        const int32_t own = forget(objectChangeSerial_);
        if (domainSelectSerial_ != 0) env_.waitForReply(own, kDatabase);
        objectChangeSerial_ = 0;
    }
    if (domainSelectSerial_ != 0) {
        forget(domainSelectSerial_);
        domainSelectSerial_ = 0;
    }
}

}  // namespace gridmaster
