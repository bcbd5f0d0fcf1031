// The program kelvun-dbms: the skeleton of every server program around the
// object database.
#include "server/database/dbms/dbms_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/meter.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timed_callbacks.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "platform/random.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbcache/tree_depth.h"
#include "server/database/dbms/candidate_nodes.h"
#include "server/database/dbms/cluster_objects.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/dispatcher.h"
#include "server/database/dbms/event_trace.h"
#include "server/database/dbms/format_conversions.h"
#include "server/database/dbms/meta_requests.h"
#include "server/database/dbms/metrics.h"
#include "server/database/dbms/open_database.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/sync_requests.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/dbms/tsdb_bridge.h"
#include "server/database/mdb/storage.h"
#include "server/database/mdb/trace.h"
#include "server/database/schemas/classes.h"
#include "server/database/schemas/settings.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbms {

namespace {

constexpr queues::queue_t kDbmsQueue = 2;
constexpr queues::queue_t kKeygenQueue = 11;
constexpr queues::queue_t kBroadcastQueue = 8;
// The most creates one journal flush carries, and the longest the first of
// them waits for it: a steady stream of requests would otherwise keep the
// group's answers waiting.
constexpr std::size_t kMaxCreateGroup = 256;
const utime kMaxCreateGroupWait(0, 100000);
// How long a group stays open after its latest create for the next: a
// requester that makes its creates one after another (the front end
// checks each parent first) sends the next within this, and it then shares
// the flush instead of waiting for one of its own.
const utime kCreateGroupQuiet(0, 2000);

enum Key { kQueue, kTimer, kTsdbTimer, kCreateGroupTimer, kCallbacksTimer };

// The journal's housekeeping between inputs: an anomaly there is only
// reported.
void housekeeping() {
    try {
        mdb::checkpointIfNeeded();
    } catch (const errors::stdanomaly& x) {
        if (logEnabled(kLogDbmsAnomaly))
            log_message("Database anomaly: \"" + x.text() + "\"", kLogDbmsAnomaly);
    }
}

// A tree deeper than its readers carry (written before creates and moves
// were bounded, or imported) is served: the selects of it fail, which the
// programs survive, until its branches are moved up or deleted.
void logBranchesTooDeep() {
    constexpr std::size_t kNamed = 10;
    for (const auto& [id, level] : dbcache::branchesTooDeep(kNamed))
        log_message("Object " + mdb::toString(id) + " lies " + std::to_string(level) +
                        " levels below the root, deeper than the " +
                        std::to_string(dbcache::kMaxObjectLevel) +
                        " that selects of the tree carry: move its branch up or delete it",
                    0);
}

void abortOpenTransactions() {
    while (mdb::inTransaction()) mdb::abortTransaction();
}

// The object model's registrations, undone in reverse however the run
// ends.
class ObjectModelScope {
  public:
    ObjectModelScope(dbcache::DbcacheIdResolver& resolver, TsdbPort& port) {
        dbcache::setServerPort(&port);
        tqlengine::registerIdResolver(&resolver);
    }
    ~ObjectModelScope() { dbcache::setServerPort(nullptr); }
    ObjectModelScope(const ObjectModelScope&) = delete;
    ObjectModelScope& operator=(const ObjectModelScope&) = delete;
};

class ParentQueueScope {
  public:
    explicit ParentQueueScope(queues::childqueue& q) { queues::setParentQueue(&q); }
    ~ParentQueueScope() { queues::setParentQueue(nullptr); }
    ParentQueueScope(const ParentQueueScope&) = delete;
    ParentQueueScope& operator=(const ParentQueueScope&) = delete;
};

}  // namespace

int dbms_main(std::span<const dbcache::ClassFactory> classes) {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kDbmsQueue, "smem");
        queues::childqueue q(sm);
        ParentQueueScope logChannel(q);
        log_message("DBMS running", 0);

        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        const uint32_t mask = static_cast<uint32_t>(config.log_mask);
        setLogMask(mask);
        setStopOnLogMatch(config.stop_on_log_match);
        mdb::setTraceMask(mdb::serverTraceMask(mask));
        mdb::setTraceSink([](const std::string& line) { log_message(line, 0); });
        dbcache::setPassive(config.passive);
        setAllowedCandidateNodes(config.allowed_candidate_nodes);

        linkMetrics();
        meter::publishMetrics();

        const uint32_t kin = std::min(config.dbms_cache_kin, config.dbms_cache_size);
        dbcache::setCacheLimits(kin, config.dbms_cache_kout, config.dbms_cache_size - kin);
        if (!config.dbms_cache_tracefile.empty()) {
            if (auto failure = dbcache::openCacheTrace(config.dbms_cache_tracefile))
                log_message("Object cache tracefile setup error: " + *failure, 0);
            else
                log_message(
                    "Notice: tracing object access to: \"" + config.dbms_cache_tracefile + "\"", 0);
        }
        if (!config.dbms_event_tracefile.empty()) {
            if (eventTrace().open(config.dbms_event_tracefile))
                log_message("Notice: tracing events to: \"" + config.dbms_event_tracefile + "\"",
                            0);
            else {
                log_message(eventTrace().refusal(), 0);
                log_message("Event tracefile setup error. Not tracing events.", 0);
            }
        }

        buildMetaInformation(config.layout_conf_path, config.report_generator);

        StorageSettings storage;
        storage.blockFile = config.dbms_odb_file_path;
        storage.journalFile = config.dbms_odbj_file_path;
        storage.bufferBlocks = config.dbms_buffer_blocks;
        schemas::setSchemaSettings(
            {uint32_t(config.socketio_bind_port), config.snmp_default_community, config.host_name});
        DatabaseInfo info = openDatabase(storage, classes, [] { return requestServerVariables(); });

        uint32_t seed = 0;
        platform::randomBytes(&seed, sizeof seed);
        versionCounter().start(info.ringSequence + 1);
        info.ringSequence += 1;
        writeDatabaseInfo(info);

        dbcache::DbcacheIdResolver resolver(1, seed);
        SeriesReserve reserve(seriesReservePort());
        TsdbPort port(versionCounter(), &reserve);
        ObjectModelScope objectModel(resolver, port);
        std::vector<idle::IdleTask*> idleTasks{&resolver};

        convertDatabase(info);
        bool resumed = true;
        resolver.resumeCascadingDelete();
        housekeeping();
        log_message("Caches primed.", 0);
        logBranchesTooDeep();
        // The reserve is still empty and no request has been read: every
        // series no object names now is one nobody will ever use.
        giveBackUnheldSeries();

        q.send(queues::event_of<queues::REQUEST_SPAWN_PROCESS>(0, q.nextSerial(),
                                                               queues::queue_value{kKeygenQueue}));
        queues::event_of<queues::INIT_OK> init(0, 0);
        init.payload.depend_on = {{kBroadcastQueue}, {kTsdbQueue}};
        q.send(init);

        std::unique_ptr<DispatchTable> table = fillDispatchTable();
        Dispatcher::Services services;
        services.send = [&q](const queues::event& e) { q.send(e); };
        services.transactionActive = [] { return mdb::inTransaction(); };
        services.abortTransactions = abortOpenTransactions;
        services.referencedObjects = [] { return dbcache::referencedHandlerCount(); };
        Dispatcher dispatcher(*table, services);

        // Due when the earliest deferred re-evaluation of a subscription is.
        io::Timer reevaluation;
        auto dropLost = [&q] {
            dropLostPeerSubscriptions([&q](queues::queue_t peer) { return q.deadPeer(peer); });
        };
        io::Selector<int> loop;
        loop.add(&q.front(), kQueue);
        loop.add(&reevaluation, kTimer);
        // The deadline of the oldest answer still awaited from kelvun-tsdb,
        // or the release of spare series, whichever comes first.
        io::Timer tsdbDeadline;
        loop.add(&tsdbDeadline, kTsdbTimer);
        // The end of the open group of creates (see below).
        io::Timer createGroup;
        loop.add(&createGroup, kCreateGroupTimer);
        // The count lines of the log's gates fall due as timed callbacks.
        io::Timer callbacks;
        loop.add(&callbacks, kCallbacksTimer);
        std::size_t groupSize = 0;
        utime groupEnd = utime_never;

        ensureClusterObjects(versionCounter().next(), config.host_name);

        bool exitFlag = false;
        bool shuttingDown = false;
        // What a turn sends (the answers of a check-in's requests, the
        // acknowledgements of its messages) leaves in one write per run of
        // signals when the loop next waits.
        io::setTurnsEndInWaits(true);
        setGroupedCreates(true);
        mdb::setJournalSyncFailure([] { refuseUndurableCreates("Error when syncing journal"); });
        while (!exitFlag) {
            bool idleWork = false;
            if (!shuttingDown)
                for (idle::IdleTask* t : idleTasks) idleWork = idleWork || t->hasWork();
            reevaluation.deadline = nextDeferredReevaluation();
            callbacks.deadline = io::nextCallbackDue();
            tsdbDeadline.deadline = pending_tsdb_callbacks().nextDeadline();
            if (const utime r = reserve.nextRelease(); utime_greater(tsdbDeadline.deadline, r))
                tsdbDeadline.deadline = r;
            // Creates that arrive close together share one journal flush:
            // their answers are held while more creates come, and the flush
            // that makes them durable comes once none came for a moment,
            // the group is full or its first create has waited long enough.
            // Then the held answers go, and after them the selects and
            // notices that would have shown their objects before it.
            if (const std::size_t held = heldCreateAnswers(); held == 0) {
                groupSize = 0;
                createGroup.deadline = utime_never;
            } else {
                const utime now = utime_now();
                if (groupSize == 0) groupEnd = utime_add(now, kMaxCreateGroupWait);
                if (held > groupSize) {
                    const utime quiet = utime_add(now, kCreateGroupQuiet);
                    createGroup.deadline = utime_less_equal(quiet, groupEnd) ? quiet : groupEnd;
                }
                groupSize = held;
                if (held >= kMaxCreateGroup || utime_greater_equal(now, createGroup.deadline)) {
                    try {
                        releaseCreateAnswers();
                    } catch (const io::EEndOfStream& x) {
                        log_message("Lost peer: " + x.text(), 0);
                        dropLost();
                    }
                    groupSize = 0;
                    createGroup.deadline = utime_never;
                }
            }
            std::optional<std::pair<io::Selectable*, int>> ready;
            if (idleWork) {
                ready = loop.tryPoll();
                if (!ready) {
                    for (idle::IdleTask* t : idleTasks)
                        if (t->hasWork()) t->doWork();
                    continue;
                }
            } else {
                ready = loop.wait();
            }
            pending_tsdb_callbacks().expire(utime_now());
            io::runDueCallbacks();
            try {
                reserve.releaseIdle(utime_now());
            } catch (const io::EEndOfStream& x) {
                log_message("Lost peer: " + x.text(), 0);
                dropLost();
            }
            if (ready->second == kTimer) {
                runDeferredReevaluation();
                continue;
            }
            if (ready->second != kQueue) continue;
            try {
                housekeeping();
                std::unique_ptr<queues::event> e = q.receive();
                if (!e) {
                    if (q.deadPeer(0)) {
                        exitFlag = true;
                        stopNotifications(true);
                    }
                    dropLost();
                    continue;
                }
                if (e->type == queues::SYS_EXIT) {
                    log_message("Initiating shutdown", 0);
                    shuttingDown = true;
                    reserve.close();
                    q.initiateShutdown();
                    continue;
                }
                if (meter::handleMetricRequest(*e)) continue;
                if (e->dest == kTsdbQueue && pending_tsdb_callbacks().deliver(*e)) continue;
                dispatcher.dispatchEvent(*e);
                tqlPeriodicUpdate(e->dest, "");
                dbcache::resend_moved_node_states();
            } catch (const io::EEndOfStream& x) {
                log_message("Lost peer: " + x.text(), 0);
                dropLost();
            }
        }
        // Answers still held have nowhere to go: the closing checkpoint
        // below makes their creates durable.
        setGroupedCreates(false);
        mdb::setJournalSyncFailure({});
        io::setTurnsEndInWaits(false);

        table.reset();
        if (resumed) {
            housekeeping();
            resolver.pauseCascadingDelete();
        }
        // Every commit into the block file, so that the next start has
        // nothing to replay. The log channel has ended with the loop: the
        // engine's notes have nowhere to go now.
        mdb::setTraceSink({});
        try {
            mdb::closingCheckpoint();
        } catch (const errors::stdanomaly& x) {
            std::fprintf(stderr, "Database anomaly: \"%s\"\n", x.text().c_str());
        }
        loop.remove(&callbacks);
        loop.remove(&createGroup);
        loop.remove(&tsdbDeadline);
        loop.remove(&reevaluation);
        loop.remove(&q.front());
        queues::setParentQueue(nullptr);
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace dbms
