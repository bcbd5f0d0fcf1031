// The jobs of a scan: one job probes one port of one address. Every job is
// a Handler of the scan's selector: the scan's loop hands it each ready
// selectable it watches and deletes it once it reports that it is done.
// Each job carries a deadline timer; a kind that sets none has its handler
// called at the scan's next wait.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "io/always_ready.h"
#include "io/selector.h"
#include "io/clock_timer.h"

namespace netscan {

class Handler;
using ScanSelector = io::Selector<Handler*>;
class ScanContext;

class Handler {
  public:
    explicit Handler(ScanSelector& selector) : selector_(selector) {}
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler() = default;

    virtual void handle(io::Selectable* ready) = 0;
    virtual bool isDone() = 0;

    // Adds the selectable to the selector with this handler, or removes it;
    // repeating a call changes nothing.
    void watch(bool on, io::Selectable* s);
    bool watches(io::Selectable* s) const { return watched_.count(s) != 0; }

  protected:
    ScanSelector& selector_;

  private:
    std::set<io::Selectable*> watched_;
};

class ScanJob : public Handler {
  public:
    // address in network order; the job enters the context's job list.
    ScanJob(ScanContext& context, uint32_t address, tql::id_t node, uint16_t port,
            uint32_t variant);
    // Leaves the job list and counts the probe as finished for its target.
    ~ScanJob() override;

    virtual void abort() = 0;
    // Child processes the job holds while it lives.
    virtual int processCount() const { return 1; }

    // A positive probe: finds or creates the target's node and records the
    // service with its result strings under the job's port.
    void reportSuccess(std::vector<std::string> strings);

    uint32_t address() const { return address_; }
    const tql::id_t& node() const { return node_; }
    uint16_t port() const { return port_; }

  protected:
    io::ClockTimer timeout_;
    ScanContext& context_;
    uint32_t address_;
    tql::id_t node_;
    uint16_t port_;
    uint32_t variant_;
    bool finished_ = false;

  private:
    std::list<ScanJob*>::iterator position_;
};

// The job of a target without an address: it ends at the first wait and
// only counts its probe.
class DoomedScanJob : public ScanJob {
  public:
    DoomedScanJob(ScanContext& context, uint32_t address, tql::id_t node);
    void handle(io::Selectable*) override {}
    bool isDone() override { return true; }
    void abort() override {}
    int processCount() const override { return 0; }

  private:
    io::AlwaysReady always_;
};

}  // namespace netscan
