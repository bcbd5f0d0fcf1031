// Work the database server does while it has nothing else to do: the
// server polls its event loop without blocking while any task reports
// work, and when nothing is ready it runs one step of every such task. A
// step must be short, so that the next message waits for one step only.
#pragma once

namespace idle {

class IdleTask {
  public:
    virtual ~IdleTask() = default;
    virtual bool hasWork() const = 0;
    // One step; called only while hasWork() answers true.
    virtual void doWork() = 0;
};

}  // namespace idle
