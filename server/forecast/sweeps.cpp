/*
 * Mirrors the tree of checks through a database subscription and walks it to start model
 * generation and forecasts. subscribe_check_tree has to run first; until the subscriber has a
 * root, both sweeps return without doing anything. Each walk goes down the whole tree and hands
 * the checks it finds to the callbacks given to the constructor. The subscription's serial links
 * the request, the subscriber that takes the results and the later forget request.
 */
#include "server/forecast/sweeps.h"

#include "common/errors.h"
#include "common/logging.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/forecast/debug_log.h"
#include "server/forecast/forecast_lock.h"
#include "server/forecast/model_generation.h"

namespace forecast {

namespace {

constexpr queues::queue_t kDbms = 2;
constexpr uint32_t kDomainClass = 3;
constexpr uint32_t kNodeClass = 4;
constexpr uint32_t kCheckGroupClass = 22;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kActive = 502;
constexpr int64_t kFreshFor = 1800;
constexpr utime kSweepInterval{60, 0};

}  // namespace

std::unique_ptr<tql::IncrementalSubscriber::Object> CheckTreeSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    debug("Root created in check subscription");
    return IncrementalSubscriber::createChild(std::move(node));
}

const tql::IncrementalSubscriber::Object* firstChildOfClass(
    const tql::IncrementalSubscriber::Object& record, uint32_t class_id) {
    for (const auto& [id, child] : record.children)
        if (child->node && child->node->class_ == class_id) return child;
    return nullptr;
}

const tql::IncrementalSubscriber::Object* lastChildOfClass(
    const tql::IncrementalSubscriber::Object& record, uint32_t class_id) {
    const tql::IncrementalSubscriber::Object* last = nullptr;
    for (const auto& [id, child] : record.children)
        if (child->node && child->node->class_ == class_id) last = child;
    return last;
}

ForecastSweeps::ForecastSweeps(Clock clock, Generate generate, Run run)
    : clock_(std::move(clock)), generate_(std::move(generate)), run_(std::move(run)) {}

// Built from the check outwards, because adding a node to its parent moves it away: each level
// must be complete before it is handed over. The walks read 404 from the model and 407 from the
// evaluation, so both must stay in the wanted lists.
std::unique_ptr<tql::select_node_t> ForecastSweeps::pattern() {
    tql::condition_list where;
    where.push_back(
        tql::condition_t{tql::property_boolean_t::create(kForecastEnabled, true), tql::REL_EQ});
    where.push_back(tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ});
    auto check = tql::select_node_t::createWithWhere(kCheckClass, where, 4);
    check->wanted_properties = {401, 402, 403, 511, 510, 203};
    auto lock = tql::select_node_t::createWithProperties(kForecastLockClass, {413}, 0);
    auto model = tql::select_node_t::createWithProperties(kForecastModelClass,
                                                          {409, 410, 404, 408, 411, 406}, 4);
    model->addNext(tql::select_node_t::createWithProperties(kForecastEvalClass, {407}, 0));
    check->setNext(tql::select_node_t::makeList(std::move(lock), std::move(model)));
    auto group = tql::select_node_t::create(kCheckGroupClass, 1);
    group->addNext(std::move(check));
    auto node = tql::select_node_t::create(kNodeClass, 0);
    node->addNext(std::move(group));
    auto domain = tql::select_node_t::create(kDomainClass, 1);
    domain->addNext(std::move(node));
    return domain;
}

void ForecastSweeps::subscribe_check_tree(queues::childqueue& q) {
    dbms::Tql_Select_Data request;
    request.root_ids = {tql::id_t{0, 1}};
    request.pattern = pattern();
    request.flags = 17;
    request.min_eval_interval = 15;
    serial_ = q.nextSerial();
    // Set before the request is sent, so the subscriber already knows the serial when a result
    // arrives.
    subscriber_.setInResponse(serial_);
    q.send(queues::event_of<queues::TQL_SELECT>(kDbms, serial_, std::move(request)));
    debug("Subscribed to check tree");
}

void ForecastSweeps::forget_check_tree(queues::childqueue& q) {
    dbms::Tql_Forget_Data forget;
    // The message travels under a new serial and names the subscription by its old one, so
    // subscribe_check_tree must have run before; until then serial_ is 0.
    forget.req_id_to_forget = serial_;
    q.send(queues::event_of<queues::TQL_FORGET>(kDbms, q.nextSerial(), forget));
}

void ForecastSweeps::model_walk_if_due() {
    if (utime_after(clock_(), utime_add(lastModelSweep_, kSweepInterval))) return;
    // Leaves lastModelSweep_ untouched, so waiting for the tree does not use up an interval.
    if (subscriber_.root() == nullptr) return;
    model_walk(*subscriber_.root());
    // The clock is read again after the walk, so the next interval counts from the end of this
    // sweep, however long it took.
    lastModelSweep_ = clock_();
}

void ForecastSweeps::forecast_walk_if_due() {
    if (utime_after(clock_(), utime_add(lastForecastSweep_, kSweepInterval))) return;
    if (subscriber_.root() == nullptr) return;
    forecast_walk(*subscriber_.root());
    lastForecastSweep_ = clock_();
}

// Visits children before the record itself. The try block sits inside the recursion, so an
// errors::tql raised for one check is logged in that check's own call and its siblings are still
// visited; other exceptions end the sweep. A check's lock and model records are visited as well
// and drop out at the class test.
void ForecastSweeps::model_walk(const tql::IncrementalSubscriber::Object& record) {
    try {
        for (const auto& [id, child] : record.children) model_walk(*child);
        if (!record.node || record.node->class_ != kCheckClass) return;
        const auto* model = firstChildOfClass(record, kForecastModelClass);
        generate_(*record.node, model != nullptr ? model->node.get() : nullptr);
    } catch (const errors::tql& e) {
        log_message("RM got TQL error: " + e.text());
    }
}

void ForecastSweeps::forecast_walk(const tql::IncrementalSubscriber::Object& record) {
    try {
        for (const auto& [id, child] : record.children) forecast_walk(*child);
        if (!record.node || record.node->class_ != kCheckClass) return;
        const auto* model = firstChildOfClass(record, kForecastModelClass);
        if (model == nullptr) return;
        uint32_t kind = 0;
        model->node->getProperty(kForecastModelProp).getEnum(kind, kModelType);
        // Kind 0 means the model object exists but no model was found, so there is nothing to
        // forecast with. The kind is tested first, which spares such checks the look at their
        // evaluation.
        if (kind == 0 || forecast_is_fresh(record)) return;
        const auto* eval = lastChildOfClass(*model, kForecastEvalClass);
        run_(*record.node, *model->node, eval != nullptr ? eval->node.get() : nullptr);
    } catch (const errors::tql& e) {
        log_message("RF got TQL error: " + e.text());
    }
}

bool ForecastSweeps::forecast_is_fresh(const tql::IncrementalSubscriber::Object& check) const {
    const auto* model = firstChildOfClass(check, kForecastModelClass);
    if (model == nullptr) return false;
    const auto* eval = firstChildOfClass(*model, kForecastEvalClass);
    // Without an evaluation the forecast counts as stale, so a newly generated model gets its
    // first run in the next forecast sweep.
    if (eval == nullptr) return false;
    int64_t last = 0;
    eval->node->getProperty(kForecastLastModelEval).getDate(last);
    // The limit is inclusive: an evaluation at 10000 is fresh up to 11800 and stale from 11801. A
    // failed property read raises errors::tql, which forecast_walk logs before going on with the
    // other checks.
    return last + kFreshFor >= clock_().sec;
}

}  // namespace forecast
