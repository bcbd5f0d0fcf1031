#include "server/tsdb/tsdb_main.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/meter.h"
#include "common/numbers.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/signal.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/tsdb/background_writeback.h"
#include "server/tsdb/call_trace.h"
#include "server/tsdb/commit_room.h"
#include "server/tsdb/journal_fallback.h"
#include "server/tsdb/requests.h"
#include "server/tsdb/store/journal.h"
#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

namespace {

constexpr queues::queue_t kTsdbQueue = 20;
constexpr queues::queue_t kBroadcastQueue = 8;
constexpr uint32_t kTsdbDebugBit = 0x4000000;
constexpr int64_t kCommitInterval = 30;
// The longest a due commit waits for the write-back it started.
constexpr int64_t kWritebackWait = 5;
// What a due commit's flush may be left of what was written during the last
// write-back: about a hundredth of a second of the disk's writing, where the
// front end's bound on PUT_DATA in flight lasts a twentieth at full load.
constexpr uint64_t kLittleAfterWriteback = 4u << 20;
// The most creates one commit carries: a steady stream of requests would
// otherwise keep the group's answers waiting.
constexpr size_t kMaxGroup = 256;

// The metrics of the program, registered before main and published at
// start-up.
meter::Group recordsGroup(nullptr, "records");
meter::IntegerCounter recordsGet(&recordsGroup, "get", "", "Number of records read");
meter::IntegerCounter recordsPut(&recordsGroup, "put", "", "Number of records written");

meter::Group lowGroup(nullptr, "low");
meter::IntegerCounter phaseShifts(&lowGroup, "phase_shifts", "", "Number of phase shifts");
meter::Timing phaseShiftTime(&lowGroup, "phase_shift_time", "ms", "Time a phase shift takes");

meter::Group entrycacheGroup(nullptr, "entrycache");
meter::IntegerCounter newestEntryHits(
    &entrycacheGroup, "newest_entry_hits", "",
    "Number of times we avoided going to disk to retrieve the most recent record");
meter::IntegerCounter newestEntryMisses(
    &entrycacheGroup, "newest_entry_misses", "",
    "Number of times we had to access disk to retrieve the most recent record");
meter::IntegerCounter bufferWriteAggr(
    &entrycacheGroup, "buffer_write_aggr", "",
    "Number of times a record was simply aggregated into the in-memory write buffer");
meter::IntegerCounter bufferWriteIns(
    &entrycacheGroup, "buffer_write_ins", "",
    "Number of times a new record was inserted into the in-memory write buffer");
meter::IntegerCounter bufferSizeFlush(
    &entrycacheGroup, "buffer_size_flush", "",
    "Number of write buffer flush attempts caused by buffer size threshold crossing");
meter::IntegerCounter bufferAgeFlush(
    &entrycacheGroup, "buffer_age_flush", "",
    "Number of write buffer flush attempts caused by buffer entry age threshold crossing");
meter::IntegerCounter bufferFilled(&entrycacheGroup, "buffer_filled", "",
                                   "Number of times the write buffer for a check filled up so "
                                   "that it required flushing before the could commence");
meter::IntegerCounter bufferFilledBlock(
    &entrycacheGroup, "buffer_filled_block", "",
    "Number of times the flush of a full write buffer required a phase shift to commence");
meter::IntegerCounter externalBufferFlush(
    &entrycacheGroup, "external_buffer_flush", "",
    "Number of times a write buffer was forced to flush for external reasons");

BufferMetrics bufferMetrics() {
    return {&newestEntryHits, &newestEntryMisses, &bufferWriteAggr,
            &bufferWriteIns,  &bufferSizeFlush,   &bufferAgeFlush,
            &bufferFilled,    &bufferFilledBlock, &externalBufferFlush};
}

// Series whose first level is a buffer level of versions before 3.2.1
// (resolution 1, followed by another level) lose that level: its records
// are aggregated into the next one first, unless discarding was asked for.
void upgradeBufferLevels(Store& store, bool discard) {
    log_message("Checking for pre 3.2.1 buffer-levels...");
    bool fixed = false;
    const uint64_t n = store.checks().capacity();
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t id = uint32_t(k);
        if (!check_id_allocated(store, id)) continue;
        const CheckEntry c = store.checks().entry(id);
        const LBlockEntry first = store.lblocks().entry(c.firstLblock);
        if (first.resolution != 1 || first.nextLblock == 0) continue;
        log_message("TSDB check id " + uint2str(id) + " has a pre-3.2.1 buffer-level. Will fix.");
        if (discard)
            log_message("Discarding buffer-level data (tsdb_upgrade_discard_bufferlevels)");
        else
            drain_first_level(store, id);
        store.releaseLblock(c.firstLblock);
        store.checks().setEntry(id, CheckEntry{c.datatype, first.nextLblock});
        fixed = true;
    }
    if (fixed) store.commit();
    log_message("Done checking for pre 3.2.1 buffer-levels.");
}

class Server {
  public:
    Server(queues::childqueue& queue, Store& store, WriteBuffers& buffers, CallTrace& trace)
        : queue_(queue),
          store_(store),
          trace_(trace),
          context_{store, buffers, &recordsGet, &recordsPut},
          sink_([this](const queues::event& e) { reply(e); }),
          holdingSink_([this](const queues::event& e) { held_.push_back(e.clone()); }) {
        for (queues::event_t t = 0; t <= queues::EVENT_TYPE_LAST; ++t)
            table_[size_t(t)] = requestHandler(t);
        context_.creates = Store::Durability::withNextCommit;
    }

    // Whether answers of creates wait for the commit that carries them, and
    // whether their group is as large as one commit takes.
    bool holdsAnswers() const { return !held_.empty(); }
    bool groupFull() const { return held_.size() >= kMaxGroup; }

    // Commits the series of the held answers, then sends the answers. A
    // commit that fails refuses them all and takes their series back: none
    // was answered, and none reached a committed slot.
    void commitGroup() {
        if (held_.empty()) return;
        std::vector<std::unique_ptr<queues::event>> answers;
        answers.swap(held_);
        try {
            store_.commit();
        } catch (const error_generic& x) {
            if (store_.backingStore().failed()) throw;
            for (const auto& a : answers) {
                const auto& made =
                    static_cast<const queues::event_of<queues::RETURN_CREATE_TIMESERIES>&>(*a);
                deallocate_ts(store_, context_.buffers, made.payload);
                reply(queues::exevent(a->dest, a->inresponse, x.text()));
            }
            return;
        }
        for (const auto& a : answers) reply(*a);
    }

    // The room a create leaves free for the next commits.
    void keepForCommits(std::function<uint64_t()> kept) { context_.keptRoom = std::move(kept); }

    // No answer leaves from now on: after the daemon's emergency stop the
    // senders are dead and the daemon reads nothing more.
    void silence() { silent_ = true; }

    // Takes back the series of the answers still held once the daemon's
    // stream has ended: nobody learns of them now, and the closing commit
    // would otherwise keep them in the file for good.
    void dropHeld() {
        std::vector<std::unique_ptr<queues::event>> answers;
        answers.swap(held_);
        for (const auto& a : answers)
            deallocate_ts(
                store_, context_.buffers,
                static_cast<const queues::event_of<queues::RETURN_CREATE_TIMESERIES>&>(*a).payload);
    }

    // One received event; false once the daemon's stream has ended.
    bool take(std::unique_ptr<queues::event> e) {
        if (!e) return !queue_.deadPeer(0);
        if (e->type == queues::SYS_EXIT) {
            log_message("Initiating shutdown");
            shuttingDown_ = true;
            queue_.initiateShutdown();
            return true;
        }
        if (silent_ && (e->type == queues::GET_METRIC || e->type == queues::LIST_METRICS ||
                        e->type == queues::GET_METRIC_TYPE))
            return true;
        if (meter::handleMetricRequest(*e)) return true;
        RequestHandler h =
            e->type >= 0 && e->type <= queues::EVENT_TYPE_LAST ? table_[size_t(e->type)] : nullptr;
        if (h == nullptr)
            error::assertFail("TSDB got unexpected event " + queues::eventTypeName(e->type));
        trace_.beforeHandler();
        const utime start = utime_now();
        try {
            // A create's answer waits for the commit that carries its series.
            h(context_, *e, e->type == queues::CREATE_TIMESERIES ? holdingSink_ : sink_);
        } catch (const errors::db_anomaly& x) {
            refuse(*e, x);
            return true;
        } catch (const error_generic& x) {
            refuse(*e, x);
            return true;
        }
        trace_.afterHandler(utime_diff(utime_now(), start), queues::eventTypeName(e->type));
        return true;
    }

  private:
    void reply(const queues::event& e) {
        if (silent_) return;
        try {
            queue_.send(e);
        } catch (const io::EEndOfStream&) {
            // Once our shutdown has begun the messenger reaches the daemon
            // only; a sibling's answer is then dropped rather than turning
            // the orderly stop into an emergency one. A sibling that died
            // meanwhile brings the daemon's emergency stop, whose SIGTERM
            // must still find the buffers here: its answer is dropped too.
            if (!shuttingDown_ && e.dest == 0) throw;
        }
    }

    void refuse(const queues::event& request, const error::Exception& failure) {
        // What reached the file after a failed flush is unknown: nothing
        // may go on from there.
        if (store_.backingStore().failed()) throw;
        reply(queues::exevent(request.dest, request.inresponse, failure.text()));
    }

    queues::childqueue& queue_;
    Store& store_;
    CallTrace& trace_;
    RequestContext context_;
    ReplySink sink_;
    ReplySink holdingSink_;
    std::vector<std::unique_ptr<queues::event>> held_;
    std::array<RequestHandler, queues::EVENT_TYPE_LAST + 1> table_{};
    bool shuttingDown_ = false;
    bool silent_ = false;
};

enum Key { kQueue, kTick, kTerm };

// SIGTERM: the daemon's emergency stop, which has killed the others, asks
// for the buffers to be written and committed without the messenger.
io::Signal* termSignal = nullptr;
void onTerm(int) {
    if (termSignal != nullptr) termSignal->set();
}

// The final flush; false when the file's flush failed. Once everything is
// committed the journal says the store was closed cleanly.
bool flushAtShutdown(Store& store, WriteBuffers& buffers, Journal& journal) {
    try {
        buffers.buffer_flush_all();
        store.commit();
    } catch (const error::Exception& e) {
        log_to_eventlog("Database shutdown caught exception: " + e.text() + " - will not proceed.");
        return !store.backingStore().failed();
    }
    journal.markClean();
    return true;
}

// Puts back what the journal holds of the buffers before anything is
// served, and says at the default level when the store was not closed
// cleanly, so that a gap in the series can be dated.
void replayJournal(WriteBuffers& buffers, const std::string& path, uint64_t mark) {
    const JournalContents found = Journal::load(path, mark);
    if (!found.found) return;
    if (!found.refusal.empty()) {
        log_message("The time-series journal \"" + path + "\" was not replayed: " + found.refusal);
        return;
    }
    const WriteBuffers::Replayed done = buffers.replay(found.entries);
    if (found.closedCleanly && found.tornAt == 0 && done.skipped == 0) return;
    std::string text = "The time-series store was not closed cleanly: " + uint2str(done.records) +
                       " journaled records replayed";
    if (done.skipped != 0)
        text += ", " + uint2str(done.skipped) + " of series deleted or changed since skipped";
    if (found.tornAt != 0) text += "; the journal \"" + path + "\" is " + found.damage();
    log_message(text);
}

}  // namespace

int tsdb_main() {
    platform::initProcess();
    error::installCrashHandler([](const char* text) { log_to_eventlog(text); });
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kTsdbQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        log_message("TSDB running");
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        const uint32_t logMask = static_cast<uint32_t>(config.log_mask);
        setLogMask(logMask);
        setStopOnLogMatch(config.stop_on_log_match);
        const uint32_t traceMask = (logMask & kTsdbDebugBit) != 0
                                       ? kTraceStore | kTraceRepair | kTraceRemoval
                                       : kTraceRepair | kTraceRemoval;
        const BufferSettings settings = bufferSettings(config);

        CallTrace trace;
        if (!config.dbms_tsdb_tracefile.empty()) {
            if (trace.open(config.dbms_tsdb_tracefile))
                log_message("Notice: tracing TSDB calls to: \"" + config.dbms_tsdb_tracefile +
                            "\"");
            else {
                log_message(trace.refusal());
                log_message("TSDB tracefile setup error. Not tracing tsdb.");
            }
        }

        {
            // The file as a whole, before the store reads, repairs or
            // commits anything in it or the journal is touched.
            BackingStore file;
            file.open(config.dbms_tsdb_file_path);
            file.requireWholeStore();
        }
        Store store;
        store.setTraceMask(traceMask);
        store.setMetrics({&phaseShifts, &phaseShiftTime});
        const std::string journalPath = config.dbms_tsdb_file_path + ".journal";
        Journal journal(journalPath);
        // The commits of the open and of the upgrade come before the replay:
        // each carries the journal along to its own mark.
        std::optional<uint64_t> journalMark;
        uint64_t carriedTo = 0;
        store.setCommitListener({[&](uint64_t mark) {
                                     journal.carry(journalMark.value_or(store.openMark()), mark);
                                     carriedTo = mark;
                                 },
                                 [&] {
                                     journal.commit();
                                     journalMark = carriedTo;
                                 },
                                 {},
                                 {}});
        // Nothing is written before the file and the journal are checked,
        // nor before every other store's checks have passed.
        store.openUnchanged(config.dbms_tsdb_file_path);
        if (const std::string refusal = Journal::startRefusal(journalPath, store.openMark());
            !refusal.empty())
            throw error_consistency(refusal);
        queues::storesChecked();
        store.finishOpen();
        WriteBuffers buffers(store, settings, bufferMetrics());
        upgradeBufferLevels(store, config.tsdb_upgrade_discard_bufferlevels);
        replayJournal(buffers, journalPath, journalMark.value_or(store.openMark()));
        JournalFallback fallback(journal, buffers);
        store.setCommitListener(fallback.listener());
        buffers.setJournal(&journal);
        // The first cut: what was replayed is journaled again, under this
        // start's commit.
        store.commit();

        Server server(q, store, buffers, trace);
        CommitRoom room(config.dbms_odb_file_path);
        server.keepForCommits([&] { return room.bytes(store, buffers); });
        meter::publishMetrics();
        queues::event_of<queues::INIT_OK> init(0, 0);
        init.payload.depend_on.insert({kBroadcastQueue});
        q.send(init);

        BackgroundWriteback writeback([&store] { store.backingStore().writeBack(); });
        io::Timer tick;
        io::Signal term;
        termSignal = &term;
        // Only the daemon's own: one of anyone else's is passed over
        // (io::joinServer), the daemon stopping the server in order.
        platform::setParentStopHandler(onTerm);
        bool terminated = false;
        io::Selector<int> loop;
        loop.add(&q.front(), kQueue);
        loop.add(&tick, kTick);
        loop.add(&term, kTerm);
        int64_t lastTick = 0;
        DueCommit dueCommit(writeback, kLittleAfterWriteback, kWritebackWait);
        // The acknowledgements of a turn's writes leave together at its end.
        io::setTurnsEndInWaits(true);
        for (bool running = true; running;) {
            // A commit waiting for the write-back looks again soon.
            tick.deadline = utime_add(
                utime_now(), dueCommit.waiting(store.lastCommitTime() + kCommitInterval)
                                 ? utime(0, 10000)
                                 : utime(1, 0));
            // Creates that arrive together share one commit: while answers
            // are held, whatever is ready without waiting is taken first;
            // the commit comes before the loop would wait, and so carries
            // every create that arrived while the last one ran.
            std::optional<std::pair<io::Selectable*, int>> ready;
            if (server.holdsAnswers()) {
                if (!server.groupFull()) ready = loop.tryPoll();
                if (!ready) server.commitGroup();
            }
            if (!ready && fallback.exposed()) store.commit();
            if (!ready) ready = loop.wait();
            if (ready->second == kQueue) running = server.take(q.receive());
            if (ready->second == kTerm) {
                log_message("Terminated: writing every buffer before the end");
                terminated = true;
                running = false;
            }
            const int64_t now = utime_now().sec;
            // A due commit first has the write-back write what changed, the
            // loop taking PUT_DATA meanwhile: its flush would otherwise hand
            // the disk all that was written since the last write-back (in a
            // minute's first second, the closed minute of every series)
            // while every PUT_DATA waits.
            const int64_t dueAt = store.lastCommitTime() + kCommitInterval;
            if (fallback.exposed() ||
                (dueAt < now &&
                 dueCommit.mayCommit(dueAt, now, store.backingStore().bytesWritten())))
                store.commit();
            if (now > lastTick) {
                buffers.buffer_sweep();
                // The blocks written in this second go to the disk now, not
                // all in the next commit's flush.
                writeback.kick();
                fallback.everySecond(store);
                lastTick = now;
            }
        }
        loop.remove(&term);
        loop.remove(&tick);
        if (terminated) {
            // The others are dead, so what they queued is all there is, and
            // it may be acknowledged already: it is taken before the final
            // flush. Nobody reads answers or lines from the queue now.
            queues::setParentQueue(nullptr);
            server.silence();
            for (bool taking = true; taking;) {
                const auto ready = loop.tryPoll();
                taking = ready.has_value() && server.take(q.receive());
            }
        }
        io::setTurnsEndInWaits(false);
        loop.remove(&q.front());

        // The daemon's stream has ended: the flush's lines go to standard
        // error, which the daemon still reads.
        queues::setParentQueue(nullptr);
        server.dropHeld();
        const bool flushed = flushAtShutdown(store, buffers, journal);
        // Terminated, the daemon waits for the end alone: no handshake.
        if (terminated) return flushed ? 0 : 1;
        // The daemon's stream ends without our handshake only when the
        // daemon has gone: there is nothing left to complete.
        if (!sm.shutdownAcknowledged()) return 1;
        sm.completeShutdown();
        return flushed ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace tsdb
