// Stacked selectables: an object that multiplexes one underlying channel (a
// back: the sibling messenger, the child queue) offers fronts to the event
// loop. A selector never waits on a front itself: it waits on the back's
// watched underlying selectables, lets the back digest what arrived
// (underlyingIsReady) and then hands out the fronts that became ready.
#pragma once

#include <map>
#include <set>

#include "io/selectable.h"

namespace io {

class StackedSelectableBack;

class StackedSelectableFront : public virtual Selectable {
  public:
    explicit StackedSelectableFront(StackedSelectableBack* back);
    ~StackedSelectableFront() override;

    platform::Handle handle() const override { return platform::kNullHandle; }
    bool isReady() override { return ready; }
    bool ignoreSignal() override { return false; }
    void prepareWait() override {}
    bool getDeadline(utime&) const override { return false; }
    // The back's own wait, if it has one.
    bool waitAlone() override;
    void addSelector(SelectorBase* selector) override;
    void removeSelector(SelectorBase* selector) override;

    StackedSelectableBack* back() const { return back_; }

    // Set and cleared by the owner (the back or the object that holds the
    // front).
    bool ready = false;

  private:
    friend class StackedSelectableBack;
    StackedSelectableBack* back_;
};

class StackedSelectableBack {
  public:
    StackedSelectableBack() = default;
    StackedSelectableBack(const StackedSelectableBack&) = delete;
    StackedSelectableBack& operator=(const StackedSelectableBack&) = delete;
    virtual ~StackedSelectableBack();

    // One of the watched underlying selectables is ready: take in what it
    // has, update the fronts and, as the back sees fit, stop watching it.
    // It must not raise.
    virtual void underlyingIsReady(Selectable* s) = 0;

    // A blocking wait for one of the fronts alone (Selectable::waitAlone):
    // the back may wait in a way of its own, cheaper than a selector's, when
    // nothing else the thread has in flight needs the wait. Returns true once
    // front is ready; false, without having slept, when the thread's usual
    // wait is needed (the default).
    virtual bool waitAlone(StackedSelectableFront& /*front*/) { return false; }

    // Starts or stops watching an underlying selectable in every selector
    // that holds one of the fronts.
    void watchUnderlying(Selectable* s, bool on);

    // Called by the fronts only.
    void addSelector(SelectorBase* selector);
    void removeSelector(SelectorBase* selector);

    const std::set<StackedSelectableFront*>& fronts() const { return fronts_; }
    const std::set<Selectable*>& underlying() const { return underlying_; }

  private:
    friend class StackedSelectableFront;
    std::set<Selectable*> underlying_;
    std::set<StackedSelectableFront*> fronts_;
    std::map<SelectorBase*, int> selectors_;
};

}  // namespace io
