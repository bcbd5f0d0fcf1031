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
//   "close"               ends the program.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "server/alert/job_store.h"
#include "server/alert/object_locks.h"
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
