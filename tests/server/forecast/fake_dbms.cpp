// A stand-in for kelvun-dbms in the forecaster's tests: queue 2 with one
// forecast-enabled check 1.1 below the Node 4.1 (alert group 9.9), its
// CheckGroup 22.1 and the root Domain, and the forecast objects that the
// forecaster creates below it. It answers the check-tree subscription (and
// sends it afresh after every change), the lock's, the check's and the
// host's selects, creates, version-checked updates and deletes, the
// measurement read and the forecast write, and the forget; a copy of every
// request goes to the daemon's queue, where the test reads them. Started
// with the argument "alert" it stands in for kelvun-alert instead (queue 6)
// and hands everything it gets to the daemon. Never installed.
//
// $KV_TEST_DBMS is a list of settings separated by ";":
//   signal <s>       the measurements: sine (a daily and a half-daily wave
//                    every 300 s over 30 days, the default), flat, short (one
//                    sample), none, bad (an incident in the middle)
//   locks <n>        n ForecastLock objects holding 1 exist already
//   race update|create  another process wins the first lock update (3) or
//                    the first lock create (4)
//   model <kind> <order> <fitlen> <sample time> <horizon>
//                    a ForecastModel exists, generated just now
//   age <seconds>    the existing model was generated that long ago
//   eval <age>       the model has a ForecastEval evaluated that long ago
//   refuse <type>    the first request of that message type is answered with
//                    an exception
//   limits <warn> <alert>  warnIfAbove and alertIfAbove (80 and 1000)
//   nowarn           warnOnForecast false
//   accum <n> <rolling> <period>  a CheckAccumulation 57.n below the check
//                    (rolling 0 or 1), answered to the accumulation
//                    subscription; its series keeps what is appended
#include <signal.h>
#include <sys/prctl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/data_interval.h"
#include "queues/messages.h"

namespace {

// Plays the daemon's peer at the other end of a message queue. standIn opens the queue, reports
// INIT_OK and then passes one event at a time to FakeDbms::handle, which answers from an in-memory
// map of objects and afterwards sends the daemon a copy. The map is first filled from a Script
// read out of the environment; creates, updates and deletes then change it, and publish sends the
// resulting tree to the remembered subscriber. Selects build their trees afresh from the map, so a
// reply shows the state at that moment. In the alert role there is no FakeDbms, and events are
// only copied back.
constexpr uint32_t kDomain = 3, kNode = 4, kCheckGroup = 22, kCheck = 1;
constexpr uint32_t kLock = 64, kModel = 65, kEval = 66, kAccum = 57;

// The settings of one start. A modelKind or evalAge of -1 means that there is no such object,
// because 0 is a usable kind and age; refuse 0 means that nothing is refused.
struct Script {
    std::string signal = "sine";
    int locks = 0;
    std::string race;
    int modelKind = -1;
    uint32_t order = 0, fitLen = 0;
    double sampleTime = 0, horizon = 0;
    int64_t age = 0;
    int64_t evalAge = -1;
    int refuse = 0;
    uint32_t warn = 80, alert = 1000;
    bool warnOn = true;
    // n becomes the second part of the id {57, n}, so two entries with the same n end up as one
    // object.
    struct Accum {
        uint32_t n;
        bool rolling;
        uint32_t period;
    };
    std::vector<Accum> accums;
};

// Splits the text at ";" and each setting at white space. An unknown key is ignored and a repeated
// one overrides the earlier, except accum, which adds another entry.
Script readScript() {
    Script s;
    const char* text = std::getenv("KV_TEST_DBMS");
    // getenv gives a null pointer for an unset variable, from which no string may be built; the
    // empty text yields no settings and leaves the defaults.
    std::stringstream settings(text == nullptr ? "" : text);
    std::string setting;
    while (std::getline(settings, setting, ';')) {
        std::istringstream in(setting);
        std::string key;
        in >> key;
        if (key == "signal") in >> s.signal;
        if (key == "locks") in >> s.locks;
        if (key == "race") in >> s.race;
        // Values left off the end keep their defaults: "model 1" gives kind 1 with order, fit
        // length, sample time and horizon 0.
        if (key == "model") in >> s.modelKind >> s.order >> s.fitLen >> s.sampleTime >> s.horizon;
        if (key == "age") in >> s.age;
        if (key == "eval") in >> s.evalAge;
        if (key == "refuse") in >> s.refuse;
        if (key == "limits") in >> s.warn >> s.alert;
        if (key == "nowarn") s.warnOn = false;
        if (key == "accum") {
            Script::Accum a{};
            // Read as a number because a stream accepts only 0 or 1 for a bool.
            int rolling = 0;
            in >> a.n >> rolling >> a.period;
            a.rolling = rolling != 0;
            s.accums.push_back(a);
        }
    }
    return s;
}

struct Object {
    uint32_t class_ = 0;
    tql::id_t id;
    tql::id_t parent;
    // The first part goes up by one with each accepted update, so {100, 1} becomes {102, 1} after
    // two.
    tql::version_t version{100, 1};
    tql::property_map properties;
};

// Keeps all objects in one flat map, linked only by their parent ids. It holds a reference to the
// queue, which must therefore outlive it.
class FakeDbms {
  public:
    FakeDbms(queues::childqueue& q, Script script) : q_(q), script_(std::move(script)) {
        // Taken once, so that all ages in the script count back from the same moment.
        const int64_t now = std::time(nullptr);
        add(kNode, {4, 1}, {0, 1});
        objects_.at({4, 1}).properties[203] =
            tql::property_object_t::create(203, tql::object_ref_t{{9, 9}, {}});
        add(kCheckGroup, {22, 1}, {4, 1});
        // The reference stays valid while more objects are added, since std::map does not move its
        // elements; the model below relies on this too when its id is used for the evaluation.
        Object& check = add(kCheck, {1, 1}, {22, 1});
        check.properties[400] = tql::property_boolean_t::create(400, true);
        check.properties[502] = tql::property_boolean_t::create(502, true);
        check.properties[401] = tql::property_boolean_t::create(401, script_.warnOn);
        check.properties[402] = std::make_unique<tql::property_enum_t>(402, 0, 65551);
        check.properties[403] = std::make_unique<tql::property_enum_t>(403, 4, 65552);
        check.properties[510] = tql::property_uint_t::create(510, script_.warn);
        check.properties[511] = tql::property_uint_t::create(511, script_.alert);
        check.properties[203] = tql::property_object_t::create(203, tql::object_ref_t{{0, 2}, {}});
        for (const Script::Accum& a : script_.accums) {
            Object& o = add(kAccum, {kAccum, a.n}, {1, 1});
            o.properties[651] = tql::property_boolean_t::create(651, a.rolling);
            o.properties[307] = std::make_unique<tql::property_enum_t>(307, a.period, 65561);
        }
        // Generated ids share one counter across classes: with "locks 2" and a model with an
        // evaluation they are {64, 1}, {64, 2}, {65, 3} and {66, 4}.
        for (int i = 0; i < script_.locks; ++i)
            add(kLock, {64, next_++}, {1, 1}).properties[413] =
                tql::property_uint_t::create(413, 1);
        if (script_.modelKind >= 0) {
            Object& m = add(kModel, {65, next_++}, {1, 1});
            m.properties[406] = tql::property_date_t::create(406, now - script_.age);
            m.properties[404] = std::make_unique<tql::property_enum_t>(
                404, static_cast<uint32_t>(script_.modelKind), 65547);
            m.properties[408] = tql::property_uint_t::create(408, script_.order);
            m.properties[409] = tql::property_uint_t::create(409, script_.fitLen);
            m.properties[410] = tql::property_real_t::create(410, script_.sampleTime);
            m.properties[411] = tql::property_real_t::create(411, script_.horizon);
            // The evaluation hangs below the model, so an eval setting without a model has no
            // effect.
            if (script_.evalAge >= 0)
                add(kEval, {66, next_++}, m.id).properties[407] =
                    tql::property_date_t::create(407, now - script_.evalAge);
        }
    }

    // The copy goes after the answer, so that a dialog of the daemon's own
    // never takes the copy of its request for the reply.
    void handle(const queues::event& e) {
        answer(e);
        std::unique_ptr<queues::event> copy = e.clone();
        // The request is const, so its clone is redirected instead, to queue 0, where INIT_OK went
        // as well.
        copy->dest = 0;
        q_.send(*copy);
    }

  private:
    // Replies carry the request's own dest and inresponse, so that they can be matched to it. The
    // casts rely on the type just switched on; a type without a case gets no answer, though handle
    // still copies it.
    void answer(const queues::event& e) {
        // Works once: the setting is cleared first, so a repeat of the request is answered
        // normally. A refused request changes no object.
        if (script_.refuse != 0 && e.type == script_.refuse) {
            script_.refuse = 0;
            q_.send(queues::exevent(e.dest, e.inresponse, "refused by the test"));
            return;
        }
        switch (e.type) {
            case queues::TQL_SELECT:
                select(e, static_cast<const queues::event_of<queues::TQL_SELECT>&>(e).payload);
                return;
            case queues::TQL_CREATE:
                create(e, static_cast<const queues::event_of<queues::TQL_CREATE>&>(e).payload);
                return;
            case queues::TQL_UPDATE:
                update(e, static_cast<const queues::event_of<queues::TQL_UPDATE>&>(e).payload);
                return;
            case queues::TQL_DELETE:
                remove(e, static_cast<const queues::event_of<queues::TQL_DELETE>&>(e).payload);
                return;
            case queues::TSDB_GET_DATA:
                measurements(e);
                return;
            // Acknowledged but not stored; the test sees the written forecast in the copy that
            // handle sends.
            case queues::TSDB_PUT_DATA:
                q_.send(queues::event_of<queues::RETURN_TSDB_PUT_DATA>(e.dest, e.inresponse));
                return;
            case queues::TSDB_GET_LATEST_DATA_RECORD: {
                queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD> reply(e.dest,
                                                                                   e.inresponse);
                reply.payload.data_type = 2;
                const auto& id =
                    static_cast<const queues::event_of<queues::TSDB_GET_LATEST_DATA_RECORD>&>(e)
                        .payload.id;
                // The first part of an id is its class, which tells an accumulation from other
                // series. The test for an empty id must come first, because id[0] needs an
                // element.
                if (!id.empty() && id[0] == kAccum) {
                    // An accumulation's own series: its newest record.
                    auto it = series_.find(id);
                    // Until something has been appended the reply has status 2 and no record.
                    if (it == series_.end() || it->second.empty()) {
                        reply.payload.status = 2;
                    } else {
                        reply.payload.data_type = 5;
                        reply.payload.data = it->second.back();
                    }
                }
                q_.send(reply);
                return;
            }
            case queues::TSDB_APPEND_DATA_RECORD: {
                const auto& append =
                    static_cast<const queues::event_of<queues::TSDB_APPEND_DATA_RECORD>&>(e)
                        .payload;
                // The first append creates the series. Series are kept apart from the objects, so
                // deleting an accumulation leaves its records in place.
                series_[append.id].push_back(append.data);
                q_.send(
                    queues::event_of<queues::RETURN_TSDB_APPEND_DATA_RECORD>(e.dest, e.inresponse));
                return;
            }
            case queues::TQL_FORGET:
                q_.send(queues::event_of<queues::RETURN_TQL_FORGET>(e.dest, e.inresponse));
                return;
            default:
                return;
        }
    }

    // For an id that exists already, class and parent are set again while version and properties
    // stay. The parent is not looked up.
    Object& add(uint32_t class_, tql::id_t id, tql::id_t parent) {
        Object& o = objects_[id];
        o.class_ = class_;
        o.id = id;
        o.parent = parent;
        return o;
    }

    // Scans the whole map and returns matches in id order. The pointers lead into the map and are
    // good only until an object is erased, so callers use them at once.
    std::vector<const Object*> childrenOf(const tql::id_t& parent, uint32_t class_) const {
        std::vector<const Object*> out;
        for (const auto& [id, o] : objects_)
            if (o.parent == parent && o.class_ == class_) out.push_back(&o);
        return out;
    }

    // Gives the object without children; the tree builders attach those.
    static std::unique_ptr<tql::select_result_t> result(const Object& o) {
        auto r = std::make_unique<tql::select_result_t>();
        r->class_ = o.class_;
        r->id = o.id;
        r->version = o.version;
        r->properties = o.properties;
        return r;
    }

    // The check with its lock and model (and the model's evaluation).
    std::unique_ptr<tql::select_result_t> checkTree(bool withModels) const {
        auto check = result(objects_.at({1, 1}));
        for (const Object* lock : childrenOf({1, 1}, kLock))
            check->children.push_back(deep_ptr<tql::select_result_t>(result(*lock)));
        // A select of the check alone leaves out models and evaluations, while the locks are
        // present either way.
        if (withModels) {
            for (const Object* model : childrenOf({1, 1}, kModel)) {
                auto m = result(*model);
                for (const Object* eval : childrenOf(model->id, kEval))
                    m->children.push_back(deep_ptr<tql::select_result_t>(result(*eval)));
                // The evaluations must be attached before this, since the move leaves m empty.
                check->children.push_back(deep_ptr<tql::select_result_t>(std::move(m)));
            }
        }
        return check;
    }

    // Builds the root by hand because the Domain is not in the map. The levels are joined from the
    // bottom up: a moved pointer is empty afterwards, so a node needs its children before it goes
    // into its parent. Node, group and check must still exist, or at() throws.
    std::unique_ptr<tql::select_result_t> wholeTree() const {
        auto domain = std::make_unique<tql::select_result_t>();
        domain->class_ = kDomain;
        domain->id = {0, 1};
        auto node = result(objects_.at({4, 1}));
        auto group = result(objects_.at({22, 1}));
        group->children.push_back(deep_ptr<tql::select_result_t>(checkTree(true)));
        node->children.push_back(deep_ptr<tql::select_result_t>(std::move(group)));
        domain->children.push_back(deep_ptr<tql::select_result_t>(std::move(node)));
        return domain;
    }

    // The active check with its accumulations.
    std::unique_ptr<tql::select_result_t> accumTree() const {
        auto domain = std::make_unique<tql::select_result_t>();
        domain->class_ = kDomain;
        domain->id = {0, 1};
        auto node = result(objects_.at({4, 1}));
        auto group = result(objects_.at({22, 1}));
        auto check = result(objects_.at({1, 1}));
        // Only accumulations are attached here; locks and models belong to the other subscription.
        for (const Object* a : childrenOf({1, 1}, kAccum))
            check->children.push_back(deep_ptr<tql::select_result_t>(result(*a)));
        group->children.push_back(deep_ptr<tql::select_result_t>(std::move(check)));
        node->children.push_back(deep_ptr<tql::select_result_t>(std::move(group)));
        domain->children.push_back(deep_ptr<tql::select_result_t>(std::move(node)));
        return domain;
    }

    // Follows the first child at each level to the deepest one. A pattern that runs from the
    // Domain down to CheckAccumulation gives 57, and one without further levels gives its own
    // class.
    static uint32_t leafClass(const tql::select_node_t& pattern) {
        const tql::select_node_t* p = &pattern;
        while (!p->next.empty()) p = p->next.front().get();
        return p->class_;
    }

    void publish() {
        // 0 means that nobody has subscribed yet. Otherwise the tree goes out under the inresponse
        // of the subscribing request, as the first answer did.
        if (subscription_ == 0) return;
        queues::event_of<queues::RETURN_TQL_SELECT> reply(subscriber_, subscription_);
        reply.payload.res.push_back(deep_ptr<tql::select_result_t>(wholeTree()));
        q_.send(reply);
    }

    void select(const queues::event& e, const dbms::Tql_Select_Data& request) {
        queues::event_of<queues::RETURN_TQL_SELECT> reply(e.dest, e.inresponse);
        const tql::select_node_t& pattern = *request.pattern;
        const tql::id_t& root = request.root_ids.at(0);
        // Bit 1 of the flags marks a subscription. Accumulations must be tested first: in the next
        // branch they would replace the remembered subscriber and receive the wrong tree. Their
        // own subscription is not remembered, so publish does not refresh it.
        if ((request.flags & 1) && leafClass(pattern) == kAccum) {
            reply.payload.res.push_back(deep_ptr<tql::select_result_t>(accumTree()));
        } else if (request.flags & 1) {
            // There is room for one subscriber; a later subscription takes the place of the
            // earlier.
            subscription_ = e.inresponse;
            subscriber_ = e.dest;
            reply.payload.res.push_back(deep_ptr<tql::select_result_t>(wholeTree()));
        } else if (root == tql::id_t{0, 1}) {
            // The host of a check: every level down to the check.
            reply.payload.res.push_back(deep_ptr<tql::select_result_t>(wholeTree()));
        } else if (objects_.count(root) != 0 && pattern.class_ == kAccum) {
            reply.payload.res.push_back(deep_ptr<tql::select_result_t>(result(objects_.at(root))));
        } else if (objects_.count(root) != 0 && pattern.class_ == kCheck) {
            // A pattern that ends at the check gets it bare; one that goes deeper gets its locks
            // as well.
            if (pattern.next.empty())
                reply.payload.res.push_back(
                    deep_ptr<tql::select_result_t>(result(objects_.at(root))));
            else
                reply.payload.res.push_back(deep_ptr<tql::select_result_t>(checkTree(false)));
        }
        // A root that fits no branch is still answered, with an empty result, so the asker is not
        // left waiting.
        q_.send(reply);
    }

    void create(const queues::event& e, const dbms::Tql_Create_Data& request) {
        queues::event_of<queues::RETURN_TQL_CREATE> reply(e.dest, e.inresponse);
        // Acts out a lost race once: the create fails with status 4, no object is added and no
        // tree is sent. The next attempt succeeds.
        if (request.class_ == kLock && script_.race == "create") {
            script_.race.clear();
            reply.payload.status = 4;
            reply.payload.details.push_back(tql::message_t{0, "duplicate"});
            q_.send(reply);
            return;
        }
        // The new id is the class and the next counter value: without locks or a model in the
        // script, the first ForecastLock created is {64, 1}.
        Object& o = add(request.class_, {request.class_, next_++}, request.parent_id);
        for (const auto& p : request.properties) o.properties[p->name] = p;
        reply.payload.new_id = o.id;
        reply.payload.new_version = o.version;
        // Sent before publish, so that the creator is told the new id ahead of the tree that
        // contains it.
        q_.send(reply);
        publish();
    }

    void update(const queues::event& e, const dbms::Tql_Update_Data& request) {
        queues::event_of<queues::RETURN_TQL_UPDATE> reply(e.dest, e.inresponse);
        auto it = objects_.find(request.id);
        if (it == objects_.end()) {
            reply.payload.status = 1;
            reply.payload.details.push_back(tql::message_t{0, "gone"});
        } else if (it->second.class_ == kLock && script_.race == "update") {
            // Clearing the setting lets a second attempt through. The lock keeps its value and
            // version, and status 3 is the same answer that an outdated version gets below.
            script_.race.clear();
            reply.payload.status = 3;
            reply.payload.details.push_back(tql::message_t{0, "changed"});
        } else if (!tql::versionEqual(request.version, it->second.version)) {
            reply.payload.status = 3;
            reply.payload.details.push_back(tql::message_t{0, "changed"});
        } else {
            // Only the properties named in the request are replaced; the others stay.
            for (const auto& p : request.properties) it->second.properties[p->name] = p;
            ++it->second.version.first;
            reply.payload.new_version = it->second.version;
        }
        q_.send(reply);
        // Reached after a refused update as well, so the subscriber then gets the current tree
        // once more.
        publish();
    }

    void remove(const queues::event& e, const dbms::Tql_Delete_Data& request) {
        queues::event_of<queues::RETURN_TQL_DELETE> reply(e.dest, e.inresponse);
        // erase returns the number of objects removed, so an unknown id gives status 1. Children
        // stay in the map, but trees reach an evaluation only through its model and no longer show
        // it.
        if (objects_.erase(request.id) == 0) reply.payload.status = 1;
        q_.send(reply);
        publish();
    }

    // The request's payload is not read: the script alone decides which data come back.
    void measurements(const queues::event& e) {
        queues::event_of<queues::RETURN_TSDB_GET_DATA> reply(e.dest, e.inresponse);
        reply.payload.data_type = 5;
        // Integer division rounds down to a full 300 s step, for example 1000 to 900.
        const int64_t end = std::time(nullptr) / 300 * 300;
        const int64_t days = script_.signal == "short" ? 0 : 30;
        // The fixed start makes each call produce the same noise sequence; the multiplication
        // below wraps round, which is well defined for unsigned numbers.
        uint32_t noise = 12345;
        // 30 days give 30 * 86400 / 300 = 8640 intervals. For "short" t starts at end, so only the
        // second half of the condition lets its single interval through.
        for (int64_t t = end - days * 86400; t < end || (days == 0 && t == end); t += 300) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = t;
            c->end = t + 300;
            double v = 50;
            if (script_.signal != "flat") {
                noise = noise * 1103515245u + 12345u;
                // The noise uses one byte, 0 to 255, scaled to between -0.05 and just under 0.05.
                // The sum stays below 50 + 20 + 8 + 0.05 = 78.05 and so under the default warning
                // limit of 80.
                v += 20 * std::sin(2 * std::numbers::pi * static_cast<double>(t) / 86400) +
                     8 * std::sin(2 * std::numbers::pi * static_cast<double>(t) / 43200) +
                     (static_cast<double>(noise >> 16 & 0xff) / 128.0 - 1) / 20;
            }
            c->min = c->avg = c->max = static_cast<float>(v);
            c->ngood = 1;
            reply.payload.data.emplace_back(std::move(c));
            // True only once: the incident itself raises the size to 4001.
            if (script_.signal == "bad" && reply.payload.data.size() == 4000) {
                auto incident = std::make_unique<tsdb::data_interval_incident_t>();
                incident->msg = "not a measurement";
                reply.payload.data.emplace_back(std::move(incident));
            }
            if (days == 0) break;
        }
        // The reply is still sent, with its data type but without intervals.
        if (script_.signal == "none") reply.payload.data.clear();
        q_.send(reply);
    }

    queues::childqueue& q_;
    Script script_;
    std::map<tql::id_t, Object> objects_;
    std::map<tql::id_t, tsdb::interval_vector> series_;
    // Only ever goes up, so the id of a deleted object is not given out again.
    uint32_t next_ = 1;
    int32_t subscription_ = 0;
    queues::queue_t subscriber_ = 0;
};

int standIn(int queue) {
    io::SiblingMessenger sm(queue, "smem");
    queues::childqueue q(sm);
    // Registers a pointer to a local object, which must be taken back before q is destroyed: at
    // the end of this function, or in main after an exception.
    queues::setParentQueue(&q);
    q.send(queues::event_of<queues::INIT_OK>(0, 0));
    std::unique_ptr<FakeDbms> dbms;
    // Left null for the alert role, which is how the loop tells the two apart.
    if (queue == 2) dbms = std::make_unique<FakeDbms>(q, readScript());
    for (;;) {
        io::waitReady(&q.front());
        std::unique_ptr<queues::event> e = q.receive();
        if (e) {
            if (dbms) {
                dbms->handle(*e);
            } else {
                // The alert stand-in: what the forecaster sends comes back to
                // the test, marked as this queue's.
                std::unique_ptr<queues::event> copy = e->clone();
                copy->dest = 0;
                q.send(*copy);
            }
        } else if (q.deadPeer(0)) {
            break;
        }
    }
    queues::setParentQueue(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        return standIn(argc > 1 && std::string(argv[1]) == "alert" ? 6 : 2);
    } catch (const error::Exception& e) {
        // The exception has skipped the reset at the end of standIn and unwinding has destroyed
        // the queue there, so the registered pointer must be cleared here.
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "fake dbms failed: %s\n", e.text().c_str());
        return 4;
    }
}
