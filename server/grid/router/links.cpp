// The link state machine: supervision, state changes and keep-alive.
#include "server/grid/router/router.h"

namespace router {

namespace {

const utime kEstablishmentTimeout(120, 0);

// A keep-alive interval of 0 would re-arm its timers at once for ever and
// starve the loop: it counts as one second.
utime period(const link_t& link) {
    if (link.keepalive_interval.sec <= 0 && link.keepalive_interval.usec <= 0) return utime(1, 0);
    return link.keepalive_interval;
}

}  // namespace

// A debug-only text needs kLinkDebug in the mask and never reaches the incident log. Any other
// text is logged under category 0 and also stored as an incident for the link, which is where
// level is used.
void Router::link_log(const link_t& link, const std::string& text, int32_t level, bool debugOnly) {
    if (!debugOnly || debugOn(kLinkDebug))
        log("Link \"" + link.name + "\": " + text, debugOnly ? kLinkDebug : 0);
    if (!debugOnly) putIncident(link.id, text, level);
}

bool Router::link_is_up(int32_t state) {
    switch (state) {
        case kDown:
        case kConnecting:
        case kHandshaking:
            return false;
        case kEstablished:
            return true;
        default:
            log("Unknown link state found...");
            return false;
    }
}

// Re-arms itself by id, since a configuration update replaces the link_t objects. With a 30 second
// interval and unscaled timers, an attempt started at 0 that stays unfinished times out at 120,
// puts the link down, and the next attempt follows at 150.
void Router::supervise_link(const tql::id_t& id) {
    if (shutting_down_) return;
    link_t* link = findLink(id);
    // link_deleted only logs, so a removed link is shut down here, when its pending callback no
    // longer finds the id. Returning without a timer ends its supervision.
    if (link == nullptr) {
        log("Keep-alive discovered old link. Shutting down.");
        env_.send(queues::event_of<queues::GRIDLINKSHUTDOWN>(kFrontEnd, 0, {id}));
        return;
    }
    if (link->active && link->may_initiate && link->state == kDown && !config_.passive) {
        link_log(*link, "Down but activated. Attempting to establish...", 1, false);
        env_.send(queues::event_of<queues::GRIDLINKINITIATE>(kFrontEnd, 0, {id}));
        link->state = kConnecting;
        add_timer(after(kEstablishmentTimeout), [this, id] { supervise_link(id); });
        return;
    }
    if (!link->active && link->state == kEstablished) {
        link_log(*link, "Up but de-activated. Requesting immediate shutdown...", 1, false);
        env_.send(queues::event_of<queues::GRIDLINKSHUTDOWN>(kFrontEnd, 0, {id}));
        change_link_state(*link, kDown, false);
    } else if (link->state == kConnecting || link->state == kHandshaking) {
        link_log(*link, "Timeout establishing", 4, false);
        env_.send(queues::event_of<queues::GRIDLINKSHUTDOWN>(kFrontEnd, 0, {id}));
        change_link_state(*link, kDown, false);
    }
    add_timer(after(period(*link)), [this, id] { supervise_link(id); });
}

void Router::change_link_state(link_t& link, int32_t state, bool supportsKeepAlive) {
    // A repeated state changes nothing, supports_keepalive included. That also absorbs a later
    // down report for a link that supervise_link has already put down.
    if (state == link.state) return;
    const int32_t level = state == kDown ? 4 : state == kEstablished ? 1 : 2;
    link_log(
        link,
        "Changed state from " + link_state_name(link.state) + " to " + link_state_name(state) + ".",
        level, false);
    const bool wasUp = link_is_up(link.state);
    bool cameUp = false;
    bool wentDown = false;
    if (state == kEstablished) {
        cameUp = !wasUp;
    } else if (state == kDown || state == kConnecting || state == kHandshaking) {
        wentDown = wasUp;
    } else {
        log("Unknown link state found...");
        log("Unknown link state found...");
        wentDown = wasUp;
    }
    // The new state and flag must be stored before send_keepalive runs, as it looks the link up
    // again by id and stops if supports_keepalive is false.
    link.state = state;
    link.supports_keepalive = supportsKeepAlive;
    const tql::id_t id = link.id;
    if (cameUp) {
        link_from_down(id, link);
        send_keepalive(id);
    }
    if (wentDown) {
        link_to_down(id, link);
        if (link.keepalive_timer != io::kNoTimer) cancel_timer(link.keepalive_timer);
        if (link.timeout_timer != io::kNoTimer) cancel_timer(link.timeout_timer);
    }
}

void Router::send_keepalive(const tql::id_t& id) {
    link_t* link = findLink(id);
    if (link == nullptr) return;
    // When a timer led here it has already fired. Clearing the handle first keeps
    // change_link_state from cancelling a spent timer if this call returns early.
    link->keepalive_timer = io::kNoTimer;
    if (!link->supports_keepalive) {
        link_log(*link, "Peer is too old, NOT sending keep-alive messages", 2, false);
        return;
    }
    link_log(*link, "Sending keep-alive message", 1, true);
    env_.send(queues::event_of<queues::GRIDLINKKEEPALIVE>(
        kFrontEnd, 0, socketio::GridLinkKeepAlive_Data{id, link->keepalive_interval.sec}));
    link->keepalive_timer = add_timer(after(period(*link)), [this, id] { send_keepalive(id); });
}

// Restarts the wait, so at most one timeout is pending per link. A peer that announced 30 seconds
// is given 60, which leaves room for a late message.
void Router::arm_keepalive_timeout(link_t& link) {
    if (link.timeout_timer != io::kNoTimer) cancel_timer(link.timeout_timer);
    const tql::id_t id = link.id;
    link.timeout_timer = add_timer(after(timevalScale(link.peer_interval, 2.0)),
                                   [this, id] { keepalive_timeout(id); });
}

void Router::keepalive_timeout(const tql::id_t& id) {
    link_t* link = findLink(id);
    if (link == nullptr) return;
    link->timeout_timer = io::kNoTimer;
    link_log(*link, "Keep-alive timeout", 4, false);
    env_.send(queues::event_of<queues::GRIDLINKSHUTDOWN>(kFrontEnd, 0, {id}));
    // The state is set without waiting for the front end to confirm the shutdown; leaving the
    // established state also cancels the keep-alive timer.
    change_link_state(*link, kDown, false);
}

}  // namespace router
