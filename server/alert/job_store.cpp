/*
 * Keeps the waiting notification jobs in three maps ordered by due time, one per channel, fed by a
 * database subscription. After start(), the records that arrive become a JDomain with Job
 * children; each Job enters itself in its map, moves when updated and leaves it when destroyed.
 * nextJob() picks from these maps, and markUnavailable() takes a job out until the database
 * reports it again. The functions at the end create and delete job objects in the database, and
 * the deleting ones tell the store as well.
 */
#include "server/alert/job_store.h"

#include <limits>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

constexpr uint32_t kDatabase = 2;
constexpr int32_t kSubscribeFlags = 17;
constexpr int64_t kMinEvalInterval = 15;
// A pattern node marked "!": every property of its matches.
constexpr int32_t kAllProperties = 2;
// Query error codes of a lost race: the object is gone, or another worker
// changed it since our copy.
constexpr int32_t kNotFound = 1;
constexpr int32_t kUpdatedElsewhere = 3;
// Another server may keep deleting and making jobs of the same object; the
// passes stop here rather than hold the loop for good.
constexpr int kMaxPasses = 100;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

tql::id_t objectOf(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return {};
    tql::object_ref_t ref;
    p->getObject(ref);
    return ref.id;
}

tql::condition_t equalObject(uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::condition_t{tql::property_object_t::create(property, ref), tql::REL_EQ};
}

// Limits the deletions below to status jobs; test, generic and other jobs about the same object
// are left alone.
tql::condition_t statusJobType() {
    return tql::condition_t{
        std::make_unique<tql::property_enum_t>(prop::alertNotifyJobType, kStatusJob, kJobTypeEnum),
        tql::REL_EQ};
}

// The root's children of class NotificationJob in the select result.
std::vector<const tql::select_result_t*> jobsIn(const tql::select_result_t* result) {
    // The pointers borrow from result, which must outlive the list. A null result, when nothing
    // matched, gives an empty list.
    std::vector<const tql::select_result_t*> jobs;
    if (result == nullptr) return jobs;
    for (const auto& child : result->children)
        if (child->class_ == classid::NotificationJob) jobs.push_back(child.get());
    return jobs;
}

// Deletes one job under the version of the result; true when the pass is
// to be repeated because another worker got there first.
bool deleteJob(JobsSubscriber& store, const tql::select_result_t& job, const std::string& logged,
               tqlutil::dbms_link& link) {
    try {
        tqlutil::deleteObject(job.id, job.version, link);
        // Marked only once the delete has succeeded; after a failure the job stays in its queue.
        store.markUnavailable(job.id);
        if (logEnabled(kTrace)) log_message(logged + idText(job.id), kTrace);
        return false;
    } catch (const errors::tql& e) {
        if (logEnabled(kTrace))
            log_message("Error treating notification job for deletion: " + e.text(), kTrace);
        // Only a lost race is worth another pass with fresh versions. Any other error gives false,
        // so a lasting database failure does not keep the callers looping.
        return e.code() == kNotFound || e.code() == kUpdatedElsewhere;
    }
}

void gaveUp(const tql::id_t& id) {
    log_message("Giving up deleting NotificationJobs of " + idText(id) + " after " +
                std::to_string(kMaxPasses) + " passes");
}

}  // namespace

// Enum and index properties are read from their value directly, the rest through getUint. The
// fallback serves for an absent or null property only.
uint32_t unsignedOf(const tql::select_result_t& node, uint32_t property, uint32_t fallback) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return fallback;
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(p)) return e->value;
    if (const auto* i = dynamic_cast<const tql::property_index_t*>(p)) return i->value;
    uint32_t out = 0;
    p->getUint(out);
    return out;
}

// A job without a due time gets 0, which sorts it to the front and makes it due at once.
int64_t dueOf(const tql::select_result_t& node) {
    const tql::property_t* p = node.findProperty(prop::transmissionDue);
    if (p == nullptr || p->is_null) return 0;
    int64_t out = 0;
    p->getDate(out);
    return out;
}

// Leaves out as it was when the property is absent or null, so a default set by the caller
// survives.
void readIfSet(const tql::select_result_t& node, uint32_t property, std::string& out) {
    const tql::property_t* p = node.findProperty(property);
    if (p != nullptr && !p->is_null) p->getString(out);
}

// ---- Records ----

JobsSubscriber::JDomain::JDomain(JobsSubscriber& store, std::unique_ptr<tql::select_result_t> node)
    : Object(nullptr, std::move(node)), store_(store) {}

std::unique_ptr<tql::IncrementalSubscriber::Object> JobsSubscriber::JDomain::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    // The subscription asks for nothing but jobs below the domain, so another class here means
    // that the pattern and the records no longer fit together.
    if (node->class_ != classid::NotificationJob)
        error::assertFail("Wrong class for Job: " + tql::className(node->class_) + " " +
                          idText(node->id));
    return std::make_unique<Job>(store_, this, std::move(node));
}

JobsSubscriber::Job::Job(JobsSubscriber& store, Object* parent,
                         std::unique_ptr<tql::select_result_t> node_)
    : Object(parent, std::move(node_)), store_(store) {
    // Reads the member node; the parameter node_ is empty after the move into the base.
    const uint32_t m = unsignedOf(*node, prop::method, 0);
    // The map is chosen once and kept. position_ is a place inside this very map, so queue_ must
    // not change while position_ is set. An unknown method throws here, and no record comes about.
    queue_ = &store_.mapFor(m);
    channel_ = queue_ == &store_.mailQueue_    ? Channel::mail
               : queue_ == &store_.pagerQueue_ ? Channel::pager
                                               : Channel::custom;
    onUpdate(true);
}

JobsSubscriber::Job::~Job() {
    // The map holds plain pointers to the jobs, so the entry has to go before the record does.
    if (position_) queue_->erase(*position_);
}

void JobsSubscriber::Job::onUpdate(bool) {
    workerNode_ = unsignedOf(*node, prop::workerNode, 0);
    method_ = unsignedOf(*node, prop::method, 0);
    // A new state from the database overrides what we marked ourselves. The flag is cleared before
    // requeue(), which would otherwise turn the time into -1 and keep the job out.
    taken_ = false;
    requeue(dueOf(*node));
}

// Valid only while the job stands in its queue: the time is the key of its map entry and is not
// stored elsewhere.
int64_t JobsSubscriber::Job::getTransmissionDue() const {
    if (!position_) error::assertFail("getTransmissionDue() invoked on unavailable Job");
    return (*position_)->first;
}

// The time -1 means out of the queue. A job at 100 moved to 160 is erased and entered again; moved
// to 100 it keeps its place; a taken job is removed whatever time is asked for.
void JobsSubscriber::Job::requeue(int64_t t) {
    if (taken_) t = -1;
    if (!position_) {
        if (t != -1) position_ = queue_->emplace(t, this);
        return;
    }
    if (t == -1) {
        queue_->erase(*position_);
        // The erased entry leaves the position dangling, so it is cleared for the destructor and
        // for later calls.
        position_.reset();
        return;
    }
    if ((*position_)->first == t) return;
    queue_->erase(*position_);
    position_ = queue_->emplace(t, this);
}

// ---- The store ----

JobsSubscriber::JobsSubscriber(ChannelFree channelFree) : channelFree_(std::move(channelFree)) {}

JobsSubscriber::~JobsSubscriber() {
    // The base frees the records after these queues are gone: they must
    // not reach back into them then.
    for (TimeMap* q : {&mailQueue_, &pagerQueue_, &customQueue_}) {
        // With position_ empty, the destructor of Job skips its erase.
        for (auto& entry : *q) entry.second->position_.reset();
        q->clear();
    }
}

std::unique_ptr<tql::IncrementalSubscriber::Object> JobsSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    if (node->class_ != classid::Domain)
        error::assertFail("Wrong class for JDomain: " + tql::className(node->class_) + " " +
                          idText(node->id));
    return std::make_unique<JDomain>(*this, std::move(node));
}

// A job without a method reads as 0 and so lands in the mail queue. Unknown numbers throw instead
// of waiting in a queue whose channel cannot deliver them.
JobsSubscriber::TimeMap& JobsSubscriber::mapFor(uint32_t method) {
    if (mailMethod(method)) return mailQueue_;
    switch (method) {
        case 2:
        case 3:
            return pagerQueue_;
        case 5:
            return customQueue_;
        default:
            throw error::EFatal("Unhandled path type in getTimeMap()");
    }
}

const JobsSubscriber::TimeMap& JobsSubscriber::queueOf(Channel c) const {
    return c == Channel::mail ? mailQueue_ : c == Channel::pager ? pagerQueue_ : customQueue_;
}

// Finds the earliest unclaimed job among the channels that are free. Mail has 100 (claimed) and
// 120, pager 110, custom 110: mail offers 120, pager beats it with 110, and custom stops at its
// first entry because 110 is not below the limit. On a tie the earlier channel wins.
JobsSubscriber::Job* JobsSubscriber::nextJob() const {
    Job* candidate = nullptr;
    for (Channel c : {Channel::mail, Channel::pager, Channel::custom}) {
        if (!channelFree_(c)) continue;
        const int64_t limit =
            candidate ? candidate->getTransmissionDue() : std::numeric_limits<int64_t>::max();
        for (const auto& [due, job] : queueOf(c)) {
            if (due >= limit) break;
            // Jobs claimed by a worker are passed over but stay in the map, so an update that sets
            // the worker node back to 0 makes them eligible again.
            if (job->workerNode_ == 0) {
                candidate = job;
                break;
            }
        }
    }
    return candidate;
}

// The time may lie in the past when a job is overdue. With no candidate, including when no channel
// is free, the answer is utime_never.
utime JobsSubscriber::nextDueTime() const {
    const Job* job = nextJob();
    if (job == nullptr) return utime_never;
    return utime(job->getTransmissionDue(), 0);
}

void JobsSubscriber::markUnavailable(const tql::id_t& id) {
    auto* job = dynamic_cast<Job*>(find(id));
    if (job == nullptr) return;
    // The flag goes beyond removing the entry: it keeps later requeue() calls from bringing the
    // job back before the next update from the database.
    job->taken_ = true;
    job->requeue(-1);
}

dbms::Tql_Select_Data jobsSelect() {
    auto domain = tql::select_node_t::create(classid::Domain, 0);
    // These are the three properties a Job reads from its node. One that reads another must have
    // it added here, or it will see the fallback value.
    domain->addNext(tql::select_node_t::createWithProperties(
        classid::NotificationJob, {prop::transmissionDue, prop::workerNode, prop::method}, 0));
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(domain));
    select.flags = kSubscribeFlags;
    select.min_eval_interval = kMinEvalInterval;
    return select;
}

void JobsSubscriber::start(queues::childqueue& q) {
    const int32_t serial = q.nextSerial();
    // The serial is kept because stop() needs it to name the subscription to forget.
    setInResponse(serial);
    q.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, jobsSelect()));
}

void JobsSubscriber::stop() {
    const int32_t serial = inResponse();
    // Zero means that there is no subscription, so a second stop() does nothing.
    if (serial == 0) return;
    setInResponse(0);
    queues::qdialog<queues::TQL_FORGET>(dbms::Tql_Forget_Data{serial});
}

// ---- Jobs made and deleted here ----

bool mailMethod(uint32_t method) { return method == 0 || method == 1 || method == 4; }

// Returns the method of the path, which tells the caller the channel the test goes through. The
// result is optional because 0 is itself a method; nothing is returned when the path is gone or
// the create failed.
std::optional<uint32_t> createTestJob(const tql::id_t& path, tqlutil::dbms_link& link) {
    try {
        std::unique_ptr<tql::select_result_t> p =
            tqlutil::getObject(path, classid::AlertPath, link);
        if (p == nullptr) return std::nullopt;
        tql::object_ref_t ref;
        ref.id = path;
        tql::property_vector v;
        const uint32_t method = unsignedOf(*p, prop::method, 0);
        addObjectProperty(v, prop::path, ref);
        // The method is copied into the job since the store sorts jobs by their own property and
        // does not look at the path.
        addEnumProperty(v, prop::method, method, kPathTypeEnum);
        addEnumProperty(v, prop::alertNotifyJobType, kTestJob, kJobTypeEnum);
        // Due immediately, so the job is ready as soon as it reaches a queue whose channel is
        // free.
        addDateProperty(v, prop::transmissionDue, utime_now().sec);
        const tqlutil::CreateResult made =
            tqlutil::create(tql::rootDomainId(), classid::NotificationJob, v, 0, link);
        if (logEnabled(kTrace))
            log_message("Created NotificationJob id " + idText(made.new_id), kTrace);
        return method;
    } catch (const errors::tql& e) {
        log_message("Notification job create failed: " + e.text());
    }
    return std::nullopt;
}

void deleteStatusJobs(JobsSubscriber& store, const tql::id_t& node, const tql::id_t& object,
                      tqlutil::dbms_link& link) {
    // Each pass queries again, so a retry works with current versions and also catches jobs made
    // in the meantime. It ends with the first pass in which no delete lost a race.
    for (int pass = 0;; ++pass) {
        if (pass == kMaxPasses) return gaveUp(object);
        tql::condition_list where;
        where.push_back(equalObject(prop::alertNotifyNode, node));
        where.push_back(equalObject(prop::alertNotifyObject, object));
        where.push_back(statusJobType());
        auto any = tql::select_node_t::create(classid::Dot, 0);
        any->addNext(
            tql::select_node_t::createWithWhere(classid::NotificationJob, where, kAllProperties));
        std::unique_ptr<tql::select_result_t> result =
            tqlutil::selectOne(tql::rootDomainId(), std::move(any), 0, link);
        bool again = false;
        for (const tql::select_result_t* job : jobsIn(result.get()))
            again |= deleteJob(store, *job, "Deleted NotificationJob id ", link);
        if (!again) return;
    }
}

// Leaves one job for each path in paths and deletes the others; what remains in paths on return
// are those without a job. With paths {A, B} and jobs 1 for A, 2 for A and 3 for C, job 1 stays, 2
// and 3 are deleted, and {B} is left.
void pruneStatusJobs(JobsSubscriber& store, const tql::id_t& object, std::set<tql::id_t>& paths,
                     tqlutil::dbms_link& link) {
    std::set<tql::id_t> kept;
    for (int pass = 0;; ++pass) {
        if (pass == kMaxPasses) return gaveUp(object);
        tql::condition_list where;
        where.push_back(equalObject(prop::alertNotifyObject, object));
        where.push_back(statusJobType());
        auto jobs = tql::select_node_t::createWithWhere(classid::NotificationJob, where, 0);
        jobs->wanted_properties = {prop::path};
        auto any = tql::select_node_t::create(classid::Dot, 0);
        any->addNext(std::move(jobs));
        std::unique_ptr<tql::select_result_t> result =
            tqlutil::selectOne(tql::rootDomainId(), std::move(any), 0, link);
        bool again = false;
        for (const tql::select_result_t* job : jobsIn(result.get())) {
            // A job kept by an earlier pass has taken its path out of the
            // set already: it stays, or the repeat would delete it.
            if (kept.count(job->id) != 0) continue;
            const tql::id_t path = objectOf(*job, prop::path);
            // The erase tests and uses up the path in one step, which is why a second job for the
            // same path fails the test and is deleted.
            if (paths.erase(path) != 0) {
                kept.insert(job->id);
                continue;
            }
            again |= deleteJob(store, *job, "Deleted NotificationJob with id ", link);
        }
        if (!again) return;
    }
}

}  // namespace alert
