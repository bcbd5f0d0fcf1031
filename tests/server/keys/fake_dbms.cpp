// A stand-in for kelvun-dbms in the key generator's tests: queue 2 with the
// GridConfig objects below the root Domain that $KV_TEST_DBMS describes.
// It answers the station select, the select of one object and
// version-checked updates, and hands a copy of every request it gets to the
// daemon's queue, where the test reads them. Never installed.
//
// Like the real engine it asks the daemon for kelvun-keygen
// (REQUEST_SPAWN_PROCESS, queue 11) once it is up, and it never returns the
// private exponents 3412 and 3417 for "all properties", only to a select
// that names them.
//
// $KV_TEST_DBMS is a list of settings separated by ";":
//   stations <n>   the number of GridConfig objects (1); ids 7.1, 7.2, ...
//   keys           all six key properties present (absent otherwise)
//   null <p>       property p present and null
//   lock <v>       workerNode (3309) starts at v (0)
//   bump           after the first station select another writer takes the
//                  lock: the version changes and workerNode becomes 1
//   stale <c>      the status of an update naming an old version (3)
//   lockfail <c>   the first update that sets workerNode to 1 is refused
//                  with status c
//   keyfail <c>    the first key update is refused with status c
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace {

constexpr queues::queue_t kDbms = 2;
constexpr uint32_t kDomain = 3;
constexpr uint32_t kGridConfig = 51;
constexpr uint32_t kWorkerNode = 3309;
constexpr uint32_t kKeyProperties[] = {3410, 3411, 3412, 3415, 3416, 3417};

bool isSecret(uint32_t property) { return property == 3412 || property == 3417; }

struct Station {
    tql::id_t id;
    tql::version_t version{100, 7};
    tql::property_map properties;
};

struct Script {
    int stations = 1;
    bool keys = false;
    std::vector<uint32_t> nulls;
    uint32_t lock = 0;
    bool bump = false;
    int32_t stale = 3;
    int32_t lockfail = 0;
    int32_t keyfail = 0;
};

Script readScript() {
    Script s;
    const char* text = std::getenv("KV_TEST_DBMS");
    std::stringstream settings(text == nullptr ? "" : text);
    std::string setting;
    while (std::getline(settings, setting, ';')) {
        std::istringstream in(setting);
        std::string key;
        in >> key;
        if (key == "stations") in >> s.stations;
        if (key == "keys") s.keys = true;
        if (key == "null") {
            uint32_t p = 0;
            in >> p;
            s.nulls.push_back(p);
        }
        if (key == "lock") in >> s.lock;
        if (key == "bump") s.bump = true;
        if (key == "stale") in >> s.stale;
        if (key == "lockfail") in >> s.lockfail;
        if (key == "keyfail") in >> s.keyfail;
    }
    return s;
}

class FakeDbms {
  public:
    FakeDbms(queues::childqueue& q, Script script) : q_(q), script_(std::move(script)) {
        for (int i = 0; i < script_.stations; ++i) {
            Station s;
            s.id = tql::id_t{7, static_cast<uint32_t>(i + 1)};
            s.properties[kWorkerNode] = tql::property_uint_t::create(kWorkerNode, script_.lock);
            if (script_.keys) {
                for (uint32_t p : kKeyProperties)
                    s.properties[p] = tql::property_bignum_t::create(p, security::BigNum(p));
            }
            for (uint32_t p : script_.nulls) {
                auto value = tql::property_bignum_t::create(p, security::BigNum());
                value->is_null = true;
                s.properties[p] = std::move(value);
            }
            stations_.push_back(std::move(s));
        }
    }

    void handle(const queues::event& e) {
        std::unique_ptr<queues::event> copy = e.clone();
        copy->dest = 0;
        q_.send(*copy);
        if (e.type == queues::TQL_SELECT)
            select(e, static_cast<const queues::event_of<queues::TQL_SELECT>&>(e).payload);
        if (e.type == queues::TQL_UPDATE)
            update(e, static_cast<const queues::event_of<queues::TQL_UPDATE>&>(e).payload);
    }

  private:
    // The object as a result node: every property but the secret ones, and
    // those only when the node names them.
    static deep_ptr<tql::select_result_t> result(const Station& s,
                                                 const std::set<uint32_t>& wanted) {
        auto r = std::make_unique<tql::select_result_t>();
        r->class_ = kGridConfig;
        r->id = s.id;
        r->version = s.version;
        for (const auto& [p, value] : s.properties)
            if (!isSecret(p) || wanted.count(p) != 0) r->properties[p] = value;
        return deep_ptr<tql::select_result_t>(std::move(r));
    }

    Station* find(const tql::id_t& id) {
        for (Station& s : stations_)
            if (s.id == id) return &s;
        return nullptr;
    }

    void select(const queues::event& e, const dbms::Tql_Select_Data& request) {
        queues::event_of<queues::RETURN_TQL_SELECT> reply(e.dest, e.inresponse);
        const tql::select_node_t& pattern = *request.pattern;
        const tql::id_t& root = request.root_ids.at(0);
        if (pattern.class_ == kDomain && root == tql::id_t{0, 1}) {
            if (!stations_.empty() && !pattern.next.empty()) {
                auto domain = std::make_unique<tql::select_result_t>();
                domain->class_ = kDomain;
                domain->id = root;
                for (const Station& s : stations_)
                    domain->children.push_back(result(s, pattern.next[0]->wanted_properties));
                reply.payload.res.push_back(deep_ptr<tql::select_result_t>(std::move(domain)));
            }
            if (script_.bump && !bumped_) {
                bumped_ = true;
                for (Station& s : stations_) {
                    ++s.version.first;
                    s.properties[kWorkerNode] = tql::property_uint_t::create(kWorkerNode, 1);
                }
            }
        } else if (const Station* s = find(root); s != nullptr && pattern.class_ == kGridConfig) {
            reply.payload.res.push_back(result(*s, pattern.wanted_properties));
        }
        q_.send(reply);
    }

    void update(const queues::event& e, const dbms::Tql_Update_Data& request) {
        queues::event_of<queues::RETURN_TQL_UPDATE> reply(e.dest, e.inresponse);
        Station* s = find(request.id);
        bool locks = false, keys = false;
        for (const auto& p : request.properties) {
            if (p->name == kWorkerNode) {
                uint32_t v = 0;
                p->getUint(v);
                locks = v == 1;
            }
            if (p->name == kKeyProperties[0]) keys = true;
        }
        if (s == nullptr) {
            refuse(reply, 2, "no such object");
        } else if (locks && script_.lockfail != 0) {
            refuse(reply, std::exchange(script_.lockfail, 0), "lock refused by the test");
        } else if (keys && script_.keyfail != 0) {
            refuse(reply, std::exchange(script_.keyfail, 0), "key update refused by the test");
        } else if (!tql::versionEqual(request.version, s->version)) {
            refuse(reply, script_.stale, "the object has changed");
        } else {
            for (const auto& p : request.properties) s->properties[p->name] = p;
            ++s->version.first;
            reply.payload.new_version = s->version;
        }
        q_.send(reply);
    }

    static void refuse(queues::event_of<queues::RETURN_TQL_UPDATE>& reply, int32_t status,
                       const std::string& why) {
        reply.payload.status = status;
        reply.payload.details.push_back(tql::message_t{0, why});
        reply.payload.details.push_back(tql::message_t{0, "second detail"});
    }

    queues::childqueue& q_;
    Script script_;
    std::vector<Station> stations_;
    bool bumped_ = false;
};

}  // namespace

int main() {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        io::SiblingMessenger sm(kDbms, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        q.send(queues::event_of<queues::INIT_OK>(0, 0));
        q.send(queues::event_of<queues::REQUEST_SPAWN_PROCESS>(0, 0, queues::queue_value{11}));
        FakeDbms dbms(q, readScript());
        for (;;) {
            io::waitReady(&q.front());
            std::unique_ptr<queues::event> e = q.receive();
            if (e) {
                dbms.handle(*e);
            } else if (q.deadPeer(0)) {
                break;
            }
        }
        queues::setParentQueue(nullptr);
        return 0;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "fake dbms failed: %s\n", e.text().c_str());
        return 4;
    }
}
