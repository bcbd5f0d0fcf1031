/*
 * Turns replies and change notices from the database into sets of marked ids and starts update
 * runs over them. The loop in nodeclass_main alternates between asking armTimer for a deadline and
 * either handing one received event to handle_event or, when the deadline passes first, calling
 * timerDue. Marks gather in two sets that the run itself empties, while deadline_ holds the cap of
 * the current batch. The first good domain reply starts the full run; later ones only replace the
 * parent map in the Engine. subscribe has to come before events are handled, since replies are
 * matched against the serials it stores.
 */
#include "server/nodeclass/frame.h"

#include <cstdio>

#include "common/class_names.h"
#include "common/crash.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/nodeclass/closures.h"
#include "server/nodeclass/driver.h"

namespace nodeclass {

namespace {

// Queue numbers of the two peers: INIT_OK goes to the first, whose end also ends the main loop;
// the queries and the last forget go to the second.
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kDatabase = 2;

const tql::id_t kRootDomain{0, 1};

// The checks and their groups, accumulations and multichecks with their
// series and expressions, the plan objects, log-check rules and comments,
// action connections, tags and tag rules, node classes and all their
// configuration objects.
const queues::uint_set kObjectClasses{1,  22, 33, 34, 35, 36, 37, 42, 45, 49, 57, 68, 69, 70,
                                      71, 79, 80, 81, 82, 83, 84, 86, 87, 88, 90, 91, 92};

// Strict, so equal times give false; armTimer relies on that for its tie. Microseconds count only
// at equal seconds: {5, 900000} is earlier than {6, 0}.
bool earlier(const utime& a, const utime& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
}

}  // namespace

// The subscriptions ask only for 0, 1 and 2. An unknown number gives a text instead of an error,
// because the result serves only the trace lines.
std::string operationText(int32_t operation) {
    switch (operation) {
        case 0:
            return "created";
        case 1:
            return "updated";
        case 2:
            return "deleted";
        case 3:
            return "got timeseries data";
        case 4:
            return "checked in";
        default:
            return "<unknown operation>";
    }
}

Frame::Frame(Engine& engine, Link link, Runs runs, Clock now)
    : engine_(engine), link_(std::move(link)), runs_(std::move(runs)), now_(std::move(now)) {}

void Frame::subscribe() {
    // Each serial is stored before its request goes out, because handle_event and mark recognise
    // an answer only by comparing inresponse with these fields.
    domainSerial_ = link_.nextSerial();
    queues::event_of<queues::TQL_SELECT> select(kDatabase, domainSerial_);
    select.payload.root_ids = {kRootDomain};
    select.payload.pattern =
        tql::select_node_t::createWithProperties(classid::Domain, {prop::name}, 1);
    select.payload.flags = 1;
    select.payload.min_eval_interval = 0;
    link_.send(select);

    nodeSerial_ = link_.nextSerial();
    queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE> nodes(kDatabase, nodeSerial_);
    nodes.payload.root = kRootDomain;
    nodes.payload.classes = {classid::Node};
    nodes.payload.operations = {0, 1, 2};
    // Changes made by this program itself are not asked for; otherwise the writes of a run could
    // set new marks and bring on another run.
    nodes.payload.include_own_operations = false;
    link_.send(nodes);

    objectSerial_ = link_.nextSerial();
    queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE> objects(kDatabase, objectSerial_);
    objects.payload.root = kRootDomain;
    objects.payload.classes = kObjectClasses;
    objects.payload.operations = {0, 1, 2};
    objects.payload.include_own_operations = false;
    link_.send(objects);
}

// The cap stays fixed while marks keep coming, and the quiet time is counted afresh at each call.
// With the first mark seen at 1000 s the cap is 1120: a call at 1050 returns 1060, a call at 1115
// returns 1120 and not 1125.
utime Frame::armTimer() {
    if (nodes_.empty() && classes_.empty()) {
        deadline_ = utime_never;
        return utime_never;
    }
    const utime now = now_();
    // Set once per batch. Moving the cap at each call would let steady traffic put the run off
    // without end.
    if (deadline_.sec == utime_never.sec) deadline_ = utime_add(now, max_update_delay);
    const utime quiet = utime_add(now, quiet_delay);
    // On a tie the cap is taken.
    return earlier(quiet, deadline_) ? quiet : deadline_;
}

// Relies on the run to take its marks out of the frame. Marks still there afterwards get a fresh
// cap at the next armTimer.
void Frame::timerDue() {
    runs_.marked(*this);
    deadline_ = utime_never;
}

void Frame::handle_event(const queues::event& e) {
    // A metric request ends here, yet the loop calls armTimer again after it, so it pushes the
    // quiet time back like any other event.
    if (meter::handleMetricRequest(e)) return;
    switch (e.type) {
        case queues::SYS_EXIT: {
            log_message("Initiating shutdown", 0);
            link_.forget(domainSerial_);
            link_.forget(nodeSerial_);
            // The last query is ended by a plain event instead of a dialog: its RETURN_TQL_FORGET
            // comes back through the loop and starts the messenger's handshake, by which time the
            // other two queries are already gone.
            queues::event_of<queues::TQL_FORGET> forget(kDatabase, link_.nextSerial());
            forget.payload.req_id_to_forget = objectSerial_;
            link_.send(forget);
            return;
        }
        case queues::RETURN_TQL_SELECT: {
            if (e.inresponse != domainSerial_) throw error::EFatal("Got unsolicited select reply");
            const auto& reply =
                static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
            if (reply.status != 0) {
                // A tree the database cannot send (one nested too deep) is
                // mended by moving a branch, after which the subscription
                // brings it: until then the last one holds.
                std::string text = "Error in select (" + std::to_string(reply.status);
                if (!reply.details.empty()) text += ", " + reply.details.front().msg;
                log_message(text + "): keeping the last domain tree", 0);
                // Returns before initialized_ is looked at, so when the first select fails the
                // full run still waits for the first good reply.
                return;
            }
            // Rebuilt from nothing, since a moved or deleted domain would otherwise keep its old
            // parent. A reply without exactly one tree leaves the map empty.
            engine_.domain_parents.clear();
            if (reply.res.size() == 1)
                record_parents(engine_.domain_parents, *reply.res.front(), nullptr);
            if (!initialized_) {
                initialized_ = true;
                log_message("Initializing...", 0);
                runs_.all(*this);
            }
            return;
        }
        case queues::RETURN_TQL_SIMPLE_SUBSCRIBE:
            mark(e);
            return;
        case queues::RETURN_TQL_FORGET:
            link_.initiateShutdown();
            return;
        default:
            log_message("Got unexpected event " + queues::eventTypeName(e.type), 0);
            return;
    }
}

// Marks at most one id per update. A changed object with the path object, Node, Domain marks that
// Node; a changed NodeClass marks itself, and a path with neither marks nothing.
void Frame::mark(const queues::event& e) {
    const auto& update =
        static_cast<const queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(e).payload;
    const auto& path = update.obj_path;
    // A mount point anywhere on the path drops the update. This comes before the serial check, so
    // such an update raises no error whatever its serial.
    for (const tql::path_entry_t& entry : path) {
        if (entry.class_ == static_cast<int32_t>(classid::MountPoint)) return;
    }
    if (e.inresponse != nodeSerial_ && e.inresponse != objectSerial_) {
        throw error::EFatal("Got unsolicited subscription update");
    }
    // front() below needs at least one entry.
    if (path.empty()) return;
    // The database names the changed object first, then each parent up to
    // the root.
    const tql::path_entry_t& changed = path.front();
    if (e.inresponse == nodeSerial_) {
        // insert reports whether the id is new, so a node changed several times before a run is
        // traced and marked once.
        if (nodes_.insert(changed.id).second && tracing()) {
            log_message("Must reconsider Node " + tql::id_t::toString(changed.id) + ": node " +
                            operationText(update.operation),
                        kTrace);
        }
        return;
    }
    // The nearest node or class from the changed object up.
    for (const tql::path_entry_t& entry : path) {
        const bool isNode = entry.class_ == static_cast<int32_t>(classid::Node);
        if (!isNode && entry.class_ != static_cast<int32_t>(classid::NodeClass)) continue;
        std::set<tql::id_t>& marks = isNode ? nodes_ : classes_;
        if (marks.insert(entry.id).second && tracing()) {
            log_message(
                std::string(isNode ? "Must reconsider Node " : "Must reconsider NodeClass ") +
                    tql::id_t::toString(entry.id) + ": " +
                    tql::className(static_cast<uint32_t>(changed.class_)) + " " +
                    tql::id_t::toString(changed.id) + " " + operationText(update.operation),
                kTrace);
        }
        return;
    }
}

// Clearing both sets is enough for armTimer to return utime_never again; a run that left them
// filled would be started anew after each quiet time.
Frame::Runs markOnlyRuns() {
    const auto take = [](Frame& f) {
        f.nodes_to_reconsider().clear();
        f.classes_to_reconsider().clear();
    };
    return Frame::Runs{take, take};
}

int nodeclass_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kNodeClassQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        // Declared after q and so destroyed before it: the parent queue is unset while q still
        // exists, on a normal return as well as on an exception.
        struct Unregister {
            ~Unregister() { queues::setParentQueue(nullptr); }
        } unregister;

        Engine engine(queueLink(q));
        // A subset of kObjectClasses, so changes to objects of these classes reach mark too.
        engine.plan_classes = {33, 34, 35, 36, 37, 87, 88, 91};
        log_message("NodeClass logic running", 0);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        // Decides what tracing() answers, and is therefore set before the first event can be
        // marked.
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        engine.grid_role = config.gridmode == "master" || config.gridmode == "satellite";
        // No metrics of its own: the common ones, answered by the common
        // handler.
        meter::publishMetrics();

        queues::event_of<queues::INIT_OK> ready(kDaemon, 0);
        ready.payload.depend_on = {queues::queue_value{kDatabase}};
        q.send(ready);

        Frame::Link link;
        link.send = [&q](const queues::event& e) { q.send(e); };
        link.nextSerial = [&q] { return q.nextSerial(); };
        // The dialog takes the answer itself. Were it to arrive in the loop, handle_event would
        // start the handshake before the last query has ended.
        link.forget = [](int32_t serial) {
            dbms::Tql_Forget_Data forget;
            forget.req_id_to_forget = serial;
            queues::qdialog<queues::TQL_FORGET>(forget);
        };
        link.initiateShutdown = [&q] { q.initiateShutdown(); };
        // The frame's runs work on this driver and the lambdas refer to q, so both are declared
        // before the frame and outlive it.
        Driver driver(engine, [&q](const queues::event& e) { q.send(e); });
        Frame frame(engine, std::move(link), driver.runs());
        frame.subscribe();

        enum Key { kQueue, kTimer };
        io::Timer timer;
        io::Selector<int> loop;
        loop.add(&q.front(), kQueue);
        loop.add(&timer, kTimer);
        for (;;) {
            timer.deadline = frame.armTimer();
            const int key = loop.wait().second;
            if (key == kTimer) {
                frame.timerDue();
                continue;
            }
            if (key != kQueue) error::assertFail("Got unknown Selectable");
            // A null event does not by itself end the loop: without a dead daemon peer the program
            // goes back to waiting.
            std::unique_ptr<queues::event> e = q.receive();
            if (e != nullptr) {
                frame.handle_event(*e);
            } else if (q.deadPeer(kDaemon)) {
                break;
            }
        }
        // Completes the handshake begun at RETURN_TQL_FORGET; a false result gives exit code 1
        // without any exception.
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace nodeclass
