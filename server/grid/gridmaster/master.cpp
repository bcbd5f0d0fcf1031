#include "server/grid/gridmaster/master.h"

#include <utility>

#include "common/errors.h"
#include "queues/metric_requests.h"
#include "queues/queue_names.h"
#include "server/grid/gridmaster/get_root.h"
#include "tql/grid_objects.h"

namespace gridmaster {

namespace {

constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kReportClass = 5;

}  // namespace

Master::Master(Environment& env) : env_(env), hierarchy_(&env.database()) {}

Master::~Master() = default;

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

    objectChangeSerial_ = env_.nextSerial();
    dbms::Tql_Simple_Subscribe_Data changes;
    changes.root = tql::id_t{0, 1};
    changes.classes = {kAnyClass};
    changes.operations = {0, 1, 2};
    changes.include_own_operations = false;
    env_.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDatabase, objectChangeSerial_,
                                                             changes));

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
    // Only the procedures built so far are registered: a satellite that
    // calls another one gets the call failed, not a wrong answer.
    factories_.push_back(getRootFactory(*this));
    grpc::registerProcedure(1, factories_.back().get(), env_);
}

void Master::onDomainExportSelect(const queues::event_of<queues::RETURN_TQL_SELECT>& reply) {
    if (reply.payload.status != 0) {
        log("Got error from TQL subscription...");
        return;
    }
    if (reply.inresponse != domainSelectSerial_) return;
    if (reply.payload.res.size() != 1 || !reply.payload.res.front())
        throw error::EFatal("Select returned " + std::to_string(reply.payload.res.size()) +
                            " results");
    domainTree_ = std::make_unique<tql::select_result_t>(*reply.payload.res.front());
    rebuildExportTable(exportTable(), *domainTree_);
    hierarchy_.rebuild(*domainTree_);
    markIdleExports(*domainTree_);
}

void Master::markIdleExports(const tql::select_result_t& node) {
    if (node.class_ == cls::Domain) {
        for (const auto& child : node.children) {
            if (!child || child->class_ != cls::DomainExport) continue;
            // No synchronisation runs yet for any export: each is idle.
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
    // No synchronisation records are kept yet, so there is nothing to
    // refresh.
}

void Master::onEpsecChange(const router::EpsecChangeNotification_Data& notification) {
    gridobj::setStationVersion(notification);
}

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
    env_.send(queues::event_of<queues::RPC_PROCEDURECALLFAILED>(kSocketio, call.inresponse, failed));
    return true;
}

void Master::handleEvent(const queues::event& e) {
    if (refuseUnregisteredCall(e)) return;
    if (grpc::dispatch(e, env_)) return;
    if (meter::handleMetricRequest(e)) return;
    switch (e.type) {
        case queues::SYS_EXIT:
            log("Initiating shutdown");
            forgetSubscriptions();
            return;
        case queues::RETURN_TQL_SELECT:
            onDomainExportSelect(static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e));
            return;
        case queues::RETURN_TQL_SIMPLE_SUBSCRIBE:
            // Change notifications reach satellites once synchronisation
            // records exist; until then a change concerns nobody.
            return;
        case queues::RETURN_TQL_FORGET:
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
