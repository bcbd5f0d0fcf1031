// The program's queue to its parent over memory, for tests of what a
// program sends its parent: metric requests are handed to the request
// handler as the loop would, and what the program sent back is read from
// the output.
#pragma once

#include <memory>

#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "tests/queues/memory_streams.h"

namespace testing_streams {

class ParentQueue {
  public:
    ParentQueue() : parent_(&in_, &out_), q_(parent_) { queues::setParentQueue(&q_); }
    ~ParentQueue() { queues::setParentQueue(nullptr); }
    ParentQueue(const ParentQueue&) = delete;
    ParentQueue& operator=(const ParentQueue&) = delete;

    // The one event the program sent since the last call, or null.
    std::unique_ptr<queues::event> sent() {
        if (out_.bytes.empty()) return nullptr;
        MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        std::unique_ptr<queues::event> e;
        r >> e;
        return e;
    }

    // The answer to a metric request, or null when it is none.
    std::unique_ptr<queues::event> ask(const queues::event& request) {
        if (!meter::handleMetricRequest(request)) return nullptr;
        return sent();
    }

  private:
    MemoryIStream in_{""};
    MemoryOStream out_;
    fdio parent_;
    queues::childqueue q_;
};

}  // namespace testing_streams
