// The loop of the stand-in sibling programs of the database server's
// tests: a program on its own queue that sends INIT_OK to queue 0 once it
// is reachable, forwards a copy of every message it gets from another
// sibling to queue 0 (so the test sees what was asked, in order) and then
// hands it to the stand-in, takes RETURN_PURE_ENTROPY texts from queue 0
// as commands (other messages of queue 0 are served like any other's), and
// ends in order at SYS_EXIT.
#pragma once

#include <memory>
#include <string>

#include "queues/childqueue.h"
#include "queues/messages.h"

namespace dbmstest {

class FakeSibling {
  public:
    virtual ~FakeSibling() = default;
    // A command from the test; false ends the program at once (its
    // streams end with it).
    virtual bool command(const std::string& text) = 0;
    // A message from another sibling, after its copy went to queue 0.
    virtual void request(std::unique_ptr<queues::event> e) = 0;

    // Sends, ignoring a peer that has gone.
    void reply(const queues::event& e);
    queues::childqueue& queue() { return *q_; }

  protected:
    // Off: the messages are no longer copied to queue 0 (long runs).
    bool forwardCopies = true;

  private:
    friend int runFakeSibling(queues::queue_t, FakeSibling&);
    queues::childqueue* q_ = nullptr;
};

// The program's main loop on queue id; its exit code.
int runFakeSibling(queues::queue_t id, FakeSibling& fake);

}  // namespace dbmstest
