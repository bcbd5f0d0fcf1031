#include "io/stacked.h"

#include <vector>

#include "common/errors.h"
#include "io/selector.h"

namespace io {

StackedSelectableFront::StackedSelectableFront(StackedSelectableBack* back) : back_(back) {
    if (back_ != nullptr) back_->fronts_.insert(this);
}

StackedSelectableFront::~StackedSelectableFront() {
    // Leave the selectors while this is still a front, so that the back's
    // counts go down.
    unregisterAll();
    if (back_ != nullptr) back_->fronts_.erase(this);
}

bool StackedSelectableFront::waitAlone() { return back_ != nullptr && back_->waitAlone(*this); }

void StackedSelectableFront::addSelector(SelectorBase* selector) {
    Selectable::addSelector(selector);
    if (back_ != nullptr) back_->addSelector(selector);
}

void StackedSelectableFront::removeSelector(SelectorBase* selector) {
    if (back_ != nullptr) back_->removeSelector(selector);
    Selectable::removeSelector(selector);
}

StackedSelectableBack::~StackedSelectableBack() {
    std::vector<Selectable*> watched(underlying_.begin(), underlying_.end());
    std::vector<SelectorBase*> selectors;
    for (auto& [selector, count] : selectors_) selectors.push_back(selector);
    for (Selectable* s : watched) {
        for (SelectorBase* selector : selectors) selector->remove(s);
    }
    underlying_.clear();
    std::vector<StackedSelectableFront*> fronts(fronts_.begin(), fronts_.end());
    for (StackedSelectableFront* f : fronts) {
        f->back_ = nullptr;
        while (!f->selectors().empty()) f->selectors().front()->remove(f);
    }
    fronts_.clear();
    selectors_.clear();
}

void StackedSelectableBack::watchUnderlying(Selectable* s, bool on) {
    if (s == nullptr) error::assertFail("StackedSelectableBack underlying pointer is null");
    if (on) {
        if (!underlying_.insert(s).second) return;
        for (auto& [selector, count] : selectors_) selector->add(s, this);
    } else {
        if (underlying_.erase(s) == 0) return;
        std::vector<SelectorBase*> selectors;
        for (auto& [selector, count] : selectors_) selectors.push_back(selector);
        for (SelectorBase* selector : selectors) selector->remove(s);
    }
}

void StackedSelectableBack::addSelector(SelectorBase* selector) {
    int& count = selectors_[selector];
    if (count++ > 0) return;
    std::vector<Selectable*> watched(underlying_.begin(), underlying_.end());
    for (Selectable* s : watched) selector->add(s, this);
}

void StackedSelectableBack::removeSelector(SelectorBase* selector) {
    auto it = selectors_.find(selector);
    if (it == selectors_.end())
        error::assertFail("StackedSelectableBack::removeSelector got unknown Selector");
    if (--it->second > 0) return;
    selectors_.erase(it);
    std::vector<Selectable*> watched(underlying_.begin(), underlying_.end());
    for (Selectable* s : watched) selector->remove(s);
}

}  // namespace io
