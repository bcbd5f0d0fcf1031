/*
 * Keeps the selector in step with registered_: a selectable reaches it once however often it is
 * switched on.
 */
#include "server/alert/handler.h"

namespace alert {

Handler::~Handler() {
    for (io::Selectable* s : registered_) selector_->remove(s);
}

void Handler::setRegistered(bool on, io::Selectable* s) {
    if (on) {
        if (registered_.insert(s).second) selector_->add(s, this, kJobPriority);
    } else if (registered_.erase(s) != 0) {
        selector_->remove(s);
    }
}

}  // namespace alert
