// kelvun-fake-locker: a test sibling that takes and releases the locks of
// kelvun-alert on objects of the real kelvun-dbms, on the queue its first
// argument names. Commands from the test, each answered with one text to
// queue 0:
//   "fetch <id> <class>"  reads the object (all properties) → "fetched"
//                         or "missing"
//   "lock"                tryLock on the copy → "won" or "lost"
//   "unlock"              releases the lock taken → "unlocked"
//   "release <attemptNo>" unlockAndUpdate writing attemptNo → "released"
//   "update <attemptNo>"  a plain versioned update of the copy → "updated"
//                         or "refused <code>"
//   "claim <group> <node>" runs the path selection of an alert of the node
//                         → "entries <n>", then forgets its claims
//   "status <object> <node> <old> <new>" sends OBJECT_STATUS_CHANGE to
//                         kelvun-alert (queue 6), as the alarm process does
//                         → "sent"
//   "close"               ends the program.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "server/alert/object_locks.h"
#include "server/alert/path_selection.h"
#include "server/alert/status_jobs.h"
#include "tests/server/database/dbms/fake_sibling.h"
#include "tql/property_helpers.h"

namespace {

constexpr uint32_t kAttemptNo = 3910;

class FakeLocker : public dbmstest::FakeSibling {
  public:
    FakeLocker() { forwardCopies = false; }

    bool command(const std::string& text) override {
        if (text == "close") return false;
        if (!link_) link_ = std::make_unique<tqlutil::dbms_link>(tqlutil::queueLink(queue()));
        std::istringstream in(text);
        std::string verb;
        in >> verb;
        std::string answer = "unknown";
        try {
            answer = run(verb, in);
        } catch (const error::Exception& e) {
            answer = "error " + e.text();
        }
        reply(queues::event_of<queues::RETURN_PURE_ENTROPY>(0, 0, answer));
        return true;
    }
    void request(std::unique_ptr<queues::event>) override {}

  private:
    std::string run(const std::string& verb, std::istringstream& in) {
        if (verb == "fetch") {
            std::string id;
            uint32_t class_id = 0;
            in >> id >> class_id;
            copy_ = tqlutil::getObject(parseDottedNumbers(id), class_id, *link_);
            return copy_ ? "fetched" : "missing";
        }
        if (verb == "status") {
            std::string object, node;
            alert::Object_Status_Change_Data c;
            in >> object >> node >> c.old_status >> c.new_status;
            c.object = parseDottedNumbers(object);
            c.node = parseDottedNumbers(node);
            reply(queues::event_of<queues::OBJECT_STATUS_CHANGE>(6, 0, c));
            return "sent";
        }
        if (verb == "claim") {
            std::string group, node;
            in >> group >> node;
            // The selection reads the database only; the copies stay empty.
            alert::JobsSubscriber jobs([](alert::Channel) { return true; });
            alert::AlertConfSubscriber conf;
            alert::NodeCheckSubscriber nodes(conf, nullptr);
            alert::Decisions d(*link_, jobs, conf, nodes);
            alert::AlertRequest r;
            r.group = parseDottedNumbers(group);
            r.node = parseDottedNumbers(node);
            r.object = r.node;
            r.kind = static_cast<int32_t>(alert::kForecastJob);
            r.status = 13;
            const size_t n = alert::choosePaths(d, r).size();
            alert::claimSet().clear();
            return "entries " + std::to_string(n);
        }
        if (!copy_) return "no copy";
        if (verb == "lock") {
            lock_ = std::make_unique<alert::Lock>(alert::prop::workerNode, *link_);
            return lock_->lock(*copy_) ? "won" : "lost";
        }
        if (verb == "unlock") {
            lock_->unlock();
            return "unlocked";
        }
        uint32_t attempt = 0;
        in >> attempt;
        tql::property_vector v;
        v.emplace_back(tql::property_uint_t::create(kAttemptNo, attempt));
        if (verb == "release") {
            lock_->unlockAndUpdate(v);
            return "released";
        }
        if (verb == "update") {
            try {
                const tqlutil::UpdateResult r = tqlutil::update(copy_->id, copy_->version, v, 0, *link_);
                copy_->version = r.new_version;
                return "updated";
            } catch (const errors::tql& e) {
                return "refused " + std::to_string(e.code());
            }
        }
        return "unknown";
    }

    std::unique_ptr<tqlutil::dbms_link> link_;
    std::unique_ptr<tql::select_result_t> copy_;
    std::unique_ptr<alert::Lock> lock_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FakeLocker fake;
    return dbmstest::runFakeSibling(static_cast<queues::queue_t>(std::atoi(argv[1])), fake);
}
