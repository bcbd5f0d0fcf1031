// kelvun-fake-alarm: a stand-in for the alarm process on queue 5 ("alrm")
// in the database server's tests. The alarm process answers none of what
// the database server sends it (IMMEDIATE_STATE, CHECKIN), so the stand-in
// only forwards a copy of each message to queue 0, in order. The command
// "close" ends it, which ends its streams. Given a queue number, it stands
// on that queue instead (the alert process's, 6, for the alarm's tests).
#include <cstdlib>

#include "tests/server/database/dbms/fake_sibling.h"

namespace {

class FakeAlarm : public dbmstest::FakeSibling {
  public:
    bool command(const std::string& text) override { return text != "close"; }
    void request(std::unique_ptr<queues::event>) override {}
};

}  // namespace

int main(int argc, char** argv) {
    FakeAlarm fake;
    const queues::queue_t queue = argc > 1 ? std::atoi(argv[1]) : 5;
    return dbmstest::runFakeSibling(queue, fake);
}
