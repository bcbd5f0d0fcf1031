// The sibling messenger: how the server processes of one server reach each
// other. Every process (the parent, sibling id 0, and its children) writes
// the bodies of its outgoing messages into its own area of the shared pool
// (smem_pool.h) and tells the receiver where they lie with 8-byte signals
// (smem_signals.h) written into the receiver's FIFO. The receiver reads the
// body in place and acknowledges it; the writer then frees the block.
//
// Per sibling the program sees a pair of byte streams (SiblingRef): the
// output stream writes straight into the pool, the input stream lends the
// received blocks. Both are fronts of the messenger, so the event loop can
// wait until a sibling has sent something (SomeSibling) or the own area has
// room again.
//
// The life cycle: a child announces itself (IAmUp); the parent gives it an
// area and introduces it to every other sibling and them to it (triples of
// ExtraOffset, ExtraSize, SiblingAt); a child leaves through a handshake
// (InitShutdown, AckShutdown) that loses no message; a child that dies is
// reported to the others (SiblingDied), which free the blocks they wrote
// for it.
//
// FIFOs: each process owns one FIFO node "kelvunsmem.<pid>" in the server
// directory (the directory of the FIFO prefix, 0700, ours) and publishes it
// in the FIFO file "<prefix>.<id>" holding "<pid>:kelvunsmem.<pid>". The
// owner keeps a write end open for its life, so its reader never sees the
// end of the pipe while it lives; writers open the node write-only and
// non-blocking, so a missing reader is known at once. A wait for one stream
// alone reads the node through a second, blocking descriptor (waitAlone):
// one system call a wake-up instead of a selector's wait and a read.
//
// Single-threaded: everything runs on the thread of the event loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/pipe_stream.h"
#include "io/process.h"
#include "io/selector.h"
#include "io/smem_pool.h"
#include "io/smem_signals.h"
#include "io/stacked.h"
#include "io/stream.h"

namespace io {

class SiblingMessenger;

// The parent's side of the pool (only in the parent process; the daemon
// derives its own class). It owns the pool, hands out areas and keeps the
// shutdown table.
class SiblingMessengerParent : public EnvironmentProvider {
  public:
    // prefix: the FIFO prefix handed to the children (absolute: the server
    // directory + "/" + name); size: the pool size in bytes.
    SiblingMessengerParent(std::string prefix, uint32_t size);
    virtual ~SiblingMessengerParent();

    // Puts name + "::mapfile", "::mapsize" and "::fifoprefix" into a child's
    // environment; entries already there keep their value. The pool reaches
    // the child as descriptor 3 (childDescriptor).
    void setupChildEnvironment(std::map<std::string, std::string>& environment,
                               const std::string& name) override;
    // Asked when a sibling wants to reach target, which is not up: true when
    // target runs or is being started.
    virtual bool messageToNonexistantSibling(int target, int requester) = 0;
    // The size of that sibling's area, a multiple of 8.
    virtual uint64_t sliceSize(int id) = 0;

    // The descriptor a child gets as descriptor 3.
    int childDescriptor() const override { return pool_.handle(); }

    uint64_t allocateArea(int id, uint64_t size) { return areas_.allocateArea(id, size); }
    void releaseArea(int id) { areas_.releaseArea(id); }

    const std::string& fifoPrefix() const { return fifoprefix_; }
    uint8_t* poolBase() const { return base_; }
    uint64_t pageSize() const { return page_size_; }
    uint64_t poolSize() const { return pool_size_; }
    const std::map<uint64_t, SmemArea>& areas() const { return areas_.areas(); }
    // Sibling id -> the ids that still have to acknowledge its shutdown.
    std::map<int, std::set<int>>& shutdownTable() { return shutdown_table_; }

  private:
    std::string fifoprefix_;
    SharedMemory pool_;
    uint8_t* base_;
    uint64_t page_size_;
    uint64_t pool_size_;
    AreaTable areas_;
    std::map<int, std::set<int>> shutdown_table_;
};

class SiblingMessenger : public siblingmessenger_conf_t,
                         public StackedSelectableBack,
                         private TurnEnd {
  public:
    class SiblingImplementation;

    // A message received and not yet read to its end; offset 0 and length
    // 0 is the end-of-stream marker of its sibling. seq counts the messages
    // of this process in the order they arrived.
    struct rmsg_t {
        int sibling;
        uint64_t offset;
        uint64_t length;
        uint64_t seq = 0;
    };

    // An area announced to this process.
    struct write_area_t {
        int sibling;
        uint64_t size;
    };

    // The reader of the own FIFO.
    class InputSignalReader : public PipeIStream {
      public:
        InputSignalReader(SiblingMessenger* sm, int handle)
            : PipeIStream("InputSignalReader", handle), sm_(sm) {}

      private:
        SiblingMessenger* sm_;
    };

    // Ready while received messages wait.
    class SomeSibling : public StackedSelectableFront {
      public:
        explicit SomeSibling(SiblingMessenger* sm) : StackedSelectableFront(sm) {}
        std::string name() const override { return "SomeSibling"; }
    };

    // The siblings that have come up (in the parent), ready while any wait.
    class NewSiblings : public StackedSelectableFront {
      public:
        explicit NewSiblings(SiblingMessenger* sm) : StackedSelectableFront(sm) {}
        std::string name() const override { return "NewSiblings"; }
        void push(int id) {
            ids.push_back(id);
            ready = true;
        }
        std::deque<int> ids;
    };

    class SiblingImplementation {
      public:
        // The writer to the sibling's FIFO.
        class OutputSignalWriter : public PipeOStream {
          public:
            explicit OutputSignalWriter(SiblingImplementation* link)
                : PipeOStream("OutputSignalWriter", -1), link_(link) {}
            bool open = false;

          private:
            SiblingImplementation* link_;
        };

        class SiblingIStream : public IStream, public StackedSelectableFront {
          public:
            explicit SiblingIStream(SiblingImplementation* link);
            std::string name() const override;
            std::size_t readBegin(const char*& data) override;
            void readCommit(std::size_t n) override;
            void close() override {}
            // Removes the end-of-stream marker at the stream's position.
            void consumeEndOfStream();

            SiblingImplementation* link;
            uint64_t bytes_read = 0;
            std::list<rmsg_t>::iterator curr_msg;
        };

        class SiblingOStream : public OStream, public StackedSelectableFront {
          public:
            explicit SiblingOStream(SiblingImplementation* link);
            std::string name() const override;
            std::size_t writeBegin(char*& data) override;
            void writeCommit(std::size_t n) override;
            bool flush() override { return false; }
            void close() override {}
            // Every message committed while this is set is wiped when it is
            // released (messages that carry key material).
            void setKeyMaterial(bool on) { key_material = on; }

            SiblingImplementation* link;
            std::deque<uint64_t> delayed;
            bool key_material = false;
        };

        SiblingImplementation(SiblingMessenger* sm, int id);

        int refcount = 0;
        SiblingMessenger* sm;
        int id;
        bool shutting_down_normally = false;
        bool write_in_progress = false;
        bool owes_shutdown_ack = false;
        bool process_error = false;
        // The sibling's end was seen here and its area forgotten: the
        // signals of that life still on their way are dropped, never read
        // (their blocks lie outside every known area) and never held for an
        // introduction. A new life (openFifo) or the parent's SiblingDied,
        // behind which no signal of the old life can come, ends it.
        bool sender_gone = false;
        std::deque<smem_signal_t> unordered;
        // While this process shuts down: acknowledgements of the sibling's
        // messages, held until the end of the turn that read them, behind
        // whatever answer that turn wrote (see sendAck).
        std::deque<smem_signal_t> held_acks;
        // Acknowledgements that wait a little for the next message to the
        // sibling, so as to go in its write (see sendAck).
        std::deque<smem_signal_t> deferred_acks;
        OutputSignalWriter writer;
        std::unique_ptr<SiblingIStream> istream;
        SiblingOStream ostream;
    };

    // A counted reference to a link.
    class SiblingRef {
      public:
        SiblingRef() = default;
        explicit SiblingRef(SiblingImplementation* link);
        SiblingRef(const SiblingRef& other);
        SiblingRef& operator=(const SiblingRef& other);
        ~SiblingRef();

        explicit operator bool() const { return link_ != nullptr; }
        IStream& istream() const { return *link_->istream; }
        OStream& ostream() const { return link_->ostream; }
        SiblingImplementation::SiblingOStream& siblingOStream() const { return link_->ostream; }
        void consumeEndOfStream() const { link_->istream->consumeEndOfStream(); }
        int id() const { return link_->id; }
        SiblingImplementation* link() const { return link_; }

      private:
        void drop();
        SiblingImplementation* link_ = nullptr;
    };

    // A child's messenger: reads the pool and the FIFO prefix from the
    // environment (name + "::..."), makes its FIFO and says IAmUp.
    SiblingMessenger(int my_sibling_id, const std::string& name);
    // The parent's messenger (sibling id 0) over the parent object.
    explicit SiblingMessenger(SiblingMessengerParent& parent);
    ~SiblingMessenger() override;

    // The process-wide trace stream; null (the default) turns tracing off.
    static std::ostream* traceStream;

    SiblingRef getSibling(int id);
    // The sibling whose input should be read next.
    int readySibling();
    SomeSibling& someSibling() { return some_sibling_; }
    NewSiblings& newSiblings() { return new_siblings_; }
    // The parent's loop takes each sibling that came up.
    SiblingRef takeNewSibling();
    // The daemon reports that the process of a sibling has ended.
    void siblingDied(int id);
    void initiateShutdown();
    void completeShutdown();
    // The parent has allowed this child's shutdown.
    bool shutdownAcknowledged() const { return shutdown_ && shutdown_->acknowledged; }

    // The parent's watch of its children. A child answers a probe once it
    // has read every message that came before it: a probe long unanswered
    // is a child that leaves its messages unread. A child can be probed
    // while it is up and has not begun its shutdown (whose end may take
    // long, in a last write of its files, with nothing left to read); the
    // probe is false when it cannot. Each answer is told to probeAnswered
    // with the sibling's id.
    bool probeable(int id) const;
    bool probe(int id);
    std::function<void(int)> probeAnswered;
    // A child says in its wait record (smem_pool.h) that it waits for an
    // answer of peer to a request of that message type (0: not known),
    // and that it waits no more.
    void beginWait(int peer, int request);
    void endWait();
    // The wait that sibling id says it is in, as the parent reads it.
    std::optional<SiblingWait> waitOf(int id) const;
    // The end of a child's loop once the daemon's stream has ended: completes
    // the shutdown the parent allowed. False when the stream ended without
    // the handshake: the daemon has gone, and nothing is left to complete.
    bool finishShutdown();

    // Held by a child's queue for the write of one event, which may take
    // several messages and waits for room between them. While one lasts, a
    // child that shuts down keeps the acknowledgements it holds: the event
    // may be the answer they have to follow (see sendAck).
    class EventWrite {
      public:
        explicit EventWrite(SiblingMessenger& sm);
        ~EventWrite();
        EventWrite(const EventWrite&) = delete;
        EventWrite& operator=(const EventWrite&) = delete;

      private:
        SiblingMessenger& sm_;
    };

    // The own FIFO has signals, or a watched FIFO writer has room.
    void underlyingIsReady(Selectable* s) override;
    // A wait for one front alone blocks in a read of the own FIFO (through a
    // blocking descriptor of its own) instead of a selector's wait and a
    // read after it, while the FIFO is all that can make the front ready:
    // no writer waits for room and the thread has nothing else in flight.
    bool waitAlone(StackedSelectableFront& front) override;

  private:
    // The tests of the signal rules reach the machinery below and its
    // tables through this one friend (tests/io/messenger_testing.h).
    friend struct SiblingMessengerTesting;

    struct shutdown_state_t {
        bool acknowledged = false;
        bool completed = false;
    };

    // ---- the life cycle (sibling_messenger.cpp) ----
    void processSignal(const smem_signal_t& s);
    void pushExtra(const smem_signal_t& s);
    void appendTriple(SiblingImplementation& link, uint64_t off, uint64_t size, int id);
    void iAmUp(const smem_signal_t& s);
    void siblingAt(const smem_signal_t& s);
    void requestPeer(const smem_signal_t& s);
    void initShutdown(const smem_signal_t& s);
    void ackShutdown(const smem_signal_t& s);
    void siblingDiedSignal(const smem_signal_t& s);
    void probeArrived(const smem_signal_t& s);
    // Answers the probe that waits once every message before it is read.
    void answerProbeIfDue();
    void endOfStreamFor(SiblingImplementation& link);
    void siblingGone(SiblingImplementation& link);
    void shutdownComms(SiblingImplementation& link);
    void endStreamsWhenAcked();
    // The parent asks the daemon for the next life of the siblings that
    // ended while others waited for them (requestPeer).
    void askForNextLives();

    // ---- the FIFOs and the signal queues (sibling_fifos.cpp) ----
    void setupFifo(const std::string& path);
    SiblingImplementation* findLink(int id) const;
    SiblingImplementation& addSibling(int id);
    void openFifo(SiblingImplementation& link);
    void closeFifo(SiblingImplementation& link);
    void queueMessage(SiblingImplementation& link, const smem_signal_t& s);
    void queueMessages(SiblingImplementation& link, const smem_signal_t& a, const smem_signal_t& b,
                       const smem_signal_t& c);
    void send(SiblingImplementation& link, const smem_signal_t& s) { queueMessage(link, s); }
    void sendToParent(const smem_signal_t& s);
    void tryWrite(SiblingImplementation& link);
    void fifoReadyForWriting(SiblingImplementation& link);
    void writeAllPending();
    void watchWriter(SiblingImplementation& link, bool on);
    // Writes what is queued now, in the global order (the life cycle's
    // signals go at once).
    void writeQueued(SiblingImplementation& link);
    // The end of a loop turn: the messages and acknowledgements the turn
    // queued leave, one write per sibling (groupTurnMessages).
    void endTurn() override;
    // The messages queued ahead of the first signal of another kind, put
    // together by sibling (the siblings in the order of their first message,
    // each one's messages in their own order): a turn that sends to several
    // siblings in turns (a check-in's series, states and immediate states,
    // check-in after check-in) then wakes each of them once, not once for
    // every change of sibling. Signals of other kinds keep their place, and
    // nothing moves before them.
    void groupTurnMessages();

    // ---- the write and read paths (sibling_streams.cpp) ----
    bool unavailable(int id) const;
    void setWritable(bool v);
    void flushWrite(SiblingImplementation::SiblingOStream& os);
    void flushDelayed(SiblingImplementation::SiblingOStream& os);
    void messageArrived(const smem_signal_t& s);
    void smQueueUpdated(SiblingImplementation::SiblingIStream& is);
    bool hasPending(const SiblingImplementation& link) const;
    // Whether this child, shutting down, may still write to the sibling: it
    // holds a message of it not yet acknowledged, so the sibling still
    // knows this process's area and waits for it.
    bool owesAnswerTo(const SiblingImplementation& link) const;
    void sendAck(int id, uint64_t off);
    // Whether an acknowledgement to the sibling may wait for the next
    // message to it, and every one that waits now goes with the next write.
    bool mayDeferAck(int id) const;
    void releaseDeferredAcks();
    void releaseDeferredAcks(SiblingImplementation& link);
    bool knowsAreaOf(int id) const;
    void deliverEarlyMessages(int id);
    void releaseBlock(uint64_t off);
    void ackArrived(const smem_signal_t& s);

    smem_signal_t control(smem::ControlCode code, int32_t arg) const {
        return smem_signal_t::control(code, arg, my_sibling_id_);
    }
    bool isParent() const { return parent_ != nullptr; }

    int my_sibling_id_;
    // Events being written now (EventWrite).
    int event_writes_ = 0;
    // In the parent: by sibling on its way out, the siblings that asked to
    // reach it meanwhile; and those of them that have ended since.
    std::map<int, std::set<int>> next_life_wanted_;
    std::vector<int> next_life_due_;
    SiblingMessengerParent* parent_ = nullptr;
    std::unique_ptr<SharedMemory> memory_;
    PoolBlocks blocks_;
    std::map<uint64_t, write_area_t> write_areas_;
    // Messages from siblings whose area the parent has not introduced yet,
    // by sender, in arrival order. The sender learns of this process from
    // its own FIFO and the introduction reaches this one through another
    // writer of this FIFO: nothing orders the two.
    std::map<int, std::deque<smem_signal_t>> early_messages_;
    // The most messages one sender may have waiting for its introduction.
    static constexpr std::size_t kMostEarlyMessages = 64;
    std::map<int, std::unique_ptr<SiblingImplementation>> links_;
    std::optional<shutdown_state_t> shutdown_;
    std::vector<smem_signal_t> extras_;

    // FIFO: the node, the write end kept for the reader's sake, the reader.
    std::string node_path_;
    std::string fifo_dir_;
    int server_handle_ = -1;
    std::unique_ptr<InputSignalReader> reader_;
    // The FIFO once more, blocking, for waitAlone.
    int blocking_reader_ = -1;

    std::deque<std::pair<int, smem_signal_t>> ordered_;
    // groupTurnMessages' room, kept from turn to turn.
    std::vector<int> group_ids_;
    std::vector<std::pair<int, smem_signal_t>> group_entries_;
    SiblingImplementation* unflushed_ = nullptr;
    std::vector<SiblingImplementation*> watched_writers_;

    std::list<rmsg_t> rmsgs_;
    // The seq of the next message to arrive.
    uint64_t next_seq_ = 1;
    // The probe not answered yet: the seq of the last message before it.
    std::optional<uint64_t> probe_due_;
    std::map<uint64_t, int> unacked_;
    // The acknowledgements deferred since this time leave by kAckDelay
    // after it, if no message to their sibling takes them first.
    static constexpr utime kAckDelay{0, 10000};
    bool acks_deferred_ = false;
    utime acks_due_{};
    // Blocks whose payload is wiped when they are released.
    std::set<uint64_t> key_blocks_;
    SiblingImplementation* unnotified_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t written_ = 0;
    bool last_writable_ = false;

    SomeSibling some_sibling_;
    NewSiblings new_siblings_;
};

// The daemon's pid, for a child started with the messenger environment of
// that name: read from the daemon's FIFO file ("<pid>:kelvunsmem.<pid>" at
// name + "::fifoprefix" + ".0"), else the parent's. A child ends with the
// daemon (platform::endWithParent) and must not run on when it has gone.
pid_t daemonPid(const std::string& name);

// The first step of every server program that the daemon starts with the
// messenger environment of that name: the program ends with the daemon
// (platform::endWithParent), and a SIGTERM or SIGINT that does not come from
// the daemon is passed over (platform::passOverStopSignals): the daemon,
// which every signal to the whole server reaches as well, stops the
// programs in order. False when the daemon has gone already: the program
// exits at once.
bool joinServer(const std::string& name);

}  // namespace io
