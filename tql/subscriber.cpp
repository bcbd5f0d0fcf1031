/*
 * Subscribes to database queries, hands each reply to the object that asked, and merges partial
 * results into stored result trees. subscribe() registers the object under the request's serial
 * before it sends; the first reply is handled there or, without waiting, by dispatch(), as are the
 * later ones. Either way the acknowledgement follows onReply. The patch functions work on trees of
 * objects matched by id and move nodes out of the patch instead of copying them.
 */
#include "tql/subscriber.h"

#include <map>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace tql {

namespace {

constexpr queues::queue_t kDatabase = 2;
constexpr uint32_t kGid = 3400;
// Request flags: the subscription and its acknowledgement.
constexpr int32_t kSubscribeAndAcknowledge = 5;
// The grid configuration's pattern mark: all its properties.
constexpr int32_t kAllProperties = 2;
constexpr int64_t kMinEvalInterval = 15;

// The pointers are not owned. An entry is keyed by request serial, and the subscriber's destructor
// takes it out, so a reply that comes later finds no receiver.
std::map<int32_t, Subscriber*>& registry() {
    static std::map<int32_t, Subscriber*> subscribers;
    return subscribers;
}

queues::childqueue& parent() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("Subscriber without a parent queue");
    return *q;
}

void acknowledge(int32_t serial) {
    parent().send(queues::event_of<queues::TQL_ACKNOWLEDGE>(kDatabase, 0,
                                                            dbms::Tql_Acknowledge_Data{serial}));
}

}  // namespace

Subscriber::~Subscriber() {
    auto it = registry().find(serial_);
    // The pointer is compared as well as the serial, so an entry that belongs to another
    // subscriber stays.
    if (it != registry().end() && it->second == this) registry().erase(it);
}

void Subscriber::subscribe(bool wait) {
    queues::childqueue& q = parent();
    serial_ = q.nextSerial();
    registry()[serial_] = this;
    dbms::Tql_Select_Data select;
    select.flags = 0;
    select.min_eval_interval = kMinEvalInterval;
    // Called after the defaults are set, so that a subclass can override them.
    buildSelect(select);
    // Added after buildSelect because that may assign the flags outright: GIDSubscriber sets 1,
    // and 1 | 5 gives 5.
    select.flags |= kSubscribeAndAcknowledge;
    q.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial_, std::move(select)));
    // Without waiting, the first reply has to come in through dispatch().
    if (!wait) return;
    std::unique_ptr<queues::event> reply = q.waitForReply(serial_, kDatabase);
    // The database goes away when the daemon stops the server, also while
    // a program is still starting: that ends the program as it would at
    // any other moment, by its stream's end, not as a fault of its own.
    if (reply == nullptr)
        throw error::EFatal("The database server ended before it answered a subscription");
    if (reply->exception)
        throw error::EFatal("The database server refused a subscription: " +
                            static_cast<const queues::exevent&>(*reply).text);
    // The cast below relies on this check and on the exception test before it.
    if (reply->type != queues::RETURN_TQL_SELECT) error::assertFail("Unexpected select reply");
    onReply(static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(*reply).payload);
    // Sent after onReply has returned; if onReply throws, no acknowledgement goes out.
    acknowledge(serial_);
}

bool Subscriber::dispatch(queues::event& e) {
    // False leaves the event to the caller: it is of another type, or no registered subscriber has
    // its serial.
    if (e.type != queues::RETURN_TQL_SELECT) return false;
    auto it = registry().find(e.inresponse);
    if (it == registry().end()) return false;
    // Copied because onReply may remove the registry entry, which would leave the iterator
    // invalid.
    const int32_t serial = it->first;
    it->second->onReply(static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload);
    acknowledge(serial);
    return true;
}

std::unique_ptr<select_node_t> gridConfigurationPattern() {
    auto domain = select_node_t::create(classid::Domain, 0);
    // The configuration hangs below the domain, so onReply finds it as the root's child.
    domain->addNext(select_node_t::create(classid::GridConfig, kAllProperties));
    return domain;
}

const id_t& rootDomainId() {
    static const id_t root{0, 1};
    return root;
}

// Waits, so gid_ is set once construction ends. During construction the virtual calls reach this
// class's own buildSelect and onReply, not overrides in a class derived from it.
GIDSubscriber::GIDSubscriber() { subscribe(true); }

void GIDSubscriber::buildSelect(dbms::Tql_Select_Data& select) {
    select.root_ids = {rootDomainId()};
    select.pattern = deep_ptr<select_node_t>(gridConfigurationPattern());
    select.flags = 1;
}

void GIDSubscriber::onReply(dbms::Return_Tql_Select_Data& reply) {
    if (reply.status != 0) {
        std::string text = "Error in select (" + std::to_string(reply.status);
        if (!reply.details.empty()) text += ", " + reply.details.front().msg;
        throw error::EFatal(text + ")");
    }
    // Anything but one non-empty root counts as no gid, which is kept as 0, like a missing or null
    // property below.
    if (reply.res.size() != 1 || !reply.res.front()) {
        gid_ = 0;
        return;
    }
    const select_result_t& root = *reply.res.front();
    if (root.children.size() != 1) error::assertFail("Unexpected select reply");
    const property_t* gid = root.children.front()->findProperty(kGid);
    if (gid == nullptr) {
        gid_ = 0;
        return;
    }
    const auto* value = dynamic_cast<const property_gid_t*>(gid);
    gid_ = value == nullptr || value->is_null ? 0 : value->value;
}

// ---- Patches ----

bool pruneObject(select_result_t& node, const id_t& x) {
    // A node can't take itself out of its parent's list, so callers must compare the root with x
    // first.
    if (node.id == x) error::assertFail("Attempting to prune root object");
    for (auto it = node.children.begin(); it != node.children.end(); ++it) {
        if ((*it)->id == x) {
            // The erase invalidates the iterator, so the search ends here, with one match removed.
            node.children.erase(it);
            return true;
        }
        if (pruneObject(**it, x)) return true;
    }
    return false;
}

namespace {

// The mark is the tag 4294967295, which is -1 as a uint32_t.
bool marked(const select_result_t& node) { return node.tags.count(static_cast<uint32_t>(-1)) != 0; }

}  // namespace

// Merges patch into stored by id: known children are merged in turn, new ones moved in, and the
// node x is replaced whole. Other matching nodes keep their own properties. True means that an old
// copy of x was not found yet. If D moves from B to C under A, the marked C takes D in and returns
// true; A then skips C, prunes D from B and returns false.
bool applySelectPatch(deep_ptr<select_result_t>& stored, const id_t& x,
                      deep_ptr<select_result_t>& patch) {
    if (!stored) {
        stored = std::move(patch);
        return false;
    }
    if (!patch) error::assertFail("No patch given");
    if (!(stored->id == patch->id)) error::assertFail("Patch does not match");
    if (stored->id == x) {
        stored = std::move(patch);
        return false;
    }
    bool looking = true;
    bool remembered = false;
    id_t keep;
    select_result_list kept;
    for (deep_ptr<select_result_t>& c : patch->children) {
        const bool isMarked = marked(*c);
        // Looked up afresh for each patch child, since push_back below may move the stored
        // children.
        deep_ptr<select_result_t>* k = nullptr;
        for (deep_ptr<select_result_t>& s : stored->children)
            if (s->id == c->id) {
                k = &s;
                break;
            }
        if (k != nullptr) {
            if (isMarked) {
                keep = (*k)->id;
                remembered = true;
                looking = applySelectPatch(*k, x, c);
            } else {
                // The result is dropped: only a marked child decides whether the search for an old
                // x goes on.
                applySelectPatch(*k, x, c);
            }
            kept.push_back(std::move(c));
        } else {
            if (isMarked) {
                keep = c->id;
                remembered = true;
            }
            stored->children.push_back(std::move(c));
        }
    }
    // What the stored tree did not take stays with the patch, in order.
    patch->children.clear();
    for (deep_ptr<select_result_t>& c : kept)
        if (c) patch->children.push_back(std::move(c));
    if (!looking) return false;
    for (auto it = stored->children.begin(); it != stored->children.end(); ++it) {
        // The marked branch holds the new x; without this skip, the search could remove what was
        // just merged.
        if (remembered && (*it)->id == keep) continue;
        if ((*it)->id == x) {
            stored->children.erase(it);
            return false;
        }
        if (pruneObject(**it, x)) return false;
    }
    return looking;
}

bool applySelectDeletePatch(deep_ptr<select_result_t>& stored, const id_t& x) {
    if (!stored) return false;
    if (stored->id == x) {
        // The node only empties its own pointer; the level above sees that and erases the slot.
        stored = nullptr;
        return true;
    }
    bool removed = false;
    for (auto it = stored->children.begin(); it != stored->children.end(); ++it) {
        if (applySelectDeletePatch(*it, x)) {
            if (!*it) {
                stored->children.erase(it);
                return true;
            }
            // After a removal deeper down the loop goes on, so copies of x under other children
            // are removed too.
            removed = true;
        }
    }
    return removed;
}

}  // namespace tql
