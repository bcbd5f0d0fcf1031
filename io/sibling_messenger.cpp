// The messenger's life cycle: the parent's pool, the links and their
// references, the start of a child and of the parent, the dispatcher of the
// signals that arrive, the introduction of siblings, the shutdown handshake
// and the death of a sibling. The FIFOs are in sibling_fifos.cpp, the write
// and read paths in sibling_streams.cpp.
#include "io/sibling_messenger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/errors.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_trace.h"
#include "platform/spawn.h"

namespace io {

// Null means tracing is off: line() then returns before it writes. The pointer owns nothing, so a
// stream set here must outlive the last trace line.
std::ostream* SiblingMessenger::traceStream = nullptr;

// Ends the line with a newline character and no flush, so the last lines may still sit in the
// stream's buffer when the process aborts.
void sibling_trace::line(bool timed, const std::string& text) {
    std::ostream* out = SiblingMessenger::traceStream;
    if (out == nullptr) return;
    if (timed) *out << utime2str(utime_now(), "%a %b %d %H:%M:%S %Y", false);
    *out << text << '\n';
}

namespace {

using sibling_trace::cat;

// Both bounds are allowed ids. The range holds 256 values but is not that of a signed byte: 128 is
// accepted and -128 is refused.
constexpr int32_t kMinSiblingId = -127;
constexpr int32_t kMaxSiblingId = 128;

}  // namespace

// ---------------------------------------------------------------------------
// The parent object

SiblingMessengerParent::SiblingMessengerParent(std::string prefix, uint32_t size)
    : fifoprefix_(std::move(prefix)),
      pool_(size),
      base_(pool_.base()),
      page_size_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))),
      pool_size_(size),
      areas_(page_size_, size) {
    // Both messenger constructors read this word back and assert on a mismatch, so it has to be in
    // the pool before either of them runs on it.
    smem::store32(base_, smem::kPoolMagic);
}

SiblingMessengerParent::~SiblingMessengerParent() = default;

// Hands a child what it needs to find the pool and the FIFOs, under keys that start with the given
// name. emplace() leaves an entry that is already in the map as it is, so a value set earlier by
// the caller wins.
void SiblingMessengerParent::setupChildEnvironment(std::map<std::string, std::string>& environment,
                                                   const std::string& name) {
    // The pool is descriptor 3 in every child.
    environment.emplace(name + "::mapfile", "3");
    environment.emplace(name + "::mapsize", std::to_string(pool_size_));
    environment.emplace(name + "::fifoprefix", fifoprefix_);
}

// ---------------------------------------------------------------------------
// Links and references

SiblingMessenger::SiblingImplementation::SiblingImplementation(SiblingMessenger* m, int sibling)
    : sm(m),
      id(sibling),
      writer(this),
      istream(std::make_unique<SiblingIStream>(this)),
      ostream(this) {}

// curr_msg at the end of rmsgs_ means that no message is being read yet.
SiblingMessenger::SiblingImplementation::SiblingIStream::SiblingIStream(SiblingImplementation* l)
    : StackedSelectableFront(l->sm), link(l), curr_msg(l->sm->rmsgs_.end()) {}

std::string SiblingMessenger::SiblingImplementation::SiblingIStream::name() const {
    return "SiblingIStream[" + std::to_string(link->id) + "]";
}

SiblingMessenger::SiblingImplementation::SiblingOStream::SiblingOStream(SiblingImplementation* l)
    : StackedSelectableFront(l->sm), link(l) {
    // A link can be made long after the last change of writability, so its stream starts from the
    // last known state instead of waiting for the next change.
    ready = l->sm->last_writable_;
}

std::string SiblingMessenger::SiblingImplementation::SiblingOStream::name() const {
    return "SiblingOStream[" + std::to_string(link->id) + "]";
}

// Counts one reference on the link; a null link is allowed and counts nothing. The count does not
// own the link, which stays in links_ when it falls to zero. A reference must be gone before the
// messenger clears links_, because drop() still touches the link.
SiblingMessenger::SiblingRef::SiblingRef(SiblingImplementation* link) : link_(link) {
    if (link_ != nullptr) ++link_->refcount;
}

SiblingMessenger::SiblingRef::SiblingRef(const SiblingRef& other) : SiblingRef(other.link_) {}

SiblingMessenger::SiblingRef& SiblingMessenger::SiblingRef::operator=(const SiblingRef& other) {
    if (this != &other) {
        // The new link is counted before the old one is dropped, so when both are the same link
        // its count does not dip in between.
        if (other.link_ != nullptr) ++other.link_->refcount;
        drop();
        link_ = other.link_;
    }
    return *this;
}

SiblingMessenger::SiblingRef::~SiblingRef() { drop(); }

// Clearing link_ makes a second call do nothing. A count that is already zero means that
// references and count have come apart, and that stops the process rather than letting the count
// wrap.
void SiblingMessenger::SiblingRef::drop() {
    if (link_ == nullptr) return;
    if (link_->refcount == 0) error::assertFail("Reference count zero at Sibling destructor");
    --link_->refcount;
    link_ = nullptr;
}

// ---------------------------------------------------------------------------
// Construction

SiblingMessenger::SiblingMessenger(int my_sibling_id, const std::string& name)
    : siblingmessenger_conf_t(name),
      my_sibling_id_(my_sibling_id),
      some_sibling_(this),
      new_siblings_(this) {
    memory_ = std::make_unique<SharedMemory>(static_cast<int>(mapfile), mapsize);
    blocks_.setPool(memory_->base(), mapsize);
    // The callback holds this, so the messenger has to stay at its address as long as blocks_ can
    // call it.
    blocks_.onWritable = [this](bool v) { setWritable(v); };
    // The range is checked before the id is used to pick a wait entry in the shared pool, and the
    // magic before anything is written there.
    if (my_sibling_id_ < kMinSiblingId || my_sibling_id_ > kMaxSiblingId)
        error::assertFail("my_sibling_id is out of range.");
    if (smem::load32(memory_->base()) != smem::kPoolMagic)
        error::assertFail("Wrong header of shared memory pool");
    // A new life of the id waits for nothing yet.
    writeSiblingWait(memory_->base(), my_sibling_id_, SiblingWait{});
    // The child's own FIFO has to exist before I_AM_UP leaves: the parent opens it while it
    // handles that signal, and on failure it does not introduce the child to anybody. The child
    // has no write area at this point; it comes later in a triple that names the child's own id.
    setupFifo(fifoprefix + "." + std::to_string(my_sibling_id_));
    watchUnderlying(reader_.get(), true);
    SiblingImplementation& parent = addSibling(0);
    openFifo(parent);
    sendToParent(control(smem::CODE_I_AM_UP, 0));
}

// The parent takes id 0 and needs no handshake: it allocates its own slice directly, where a child
// is told of its slice by signals. It keeps a pointer to the parent object, which must therefore
// outlive it.
SiblingMessenger::SiblingMessenger(SiblingMessengerParent& parent)
    : siblingmessenger_conf_t(static_cast<uint32_t>(parent.childDescriptor()), parent.fifoPrefix(),
                              static_cast<uint32_t>(parent.poolSize())),
      my_sibling_id_(0),
      parent_(&parent),
      some_sibling_(this),
      new_siblings_(this) {
    blocks_.setPool(parent.poolBase(), parent.poolSize());
    blocks_.onWritable = [this](bool v) { setWritable(v); };
    uint64_t size = parent.sliceSize(0);
    uint64_t off = parent.allocateArea(0, size);
    if (smem::load32(parent.poolBase()) != smem::kPoolMagic)
        error::assertFail("Wrong header of shared memory pool");
    setupFifo(fifoprefix + ".0");
    watchUnderlying(reader_.get(), true);
    // The table maps the offset of an area to its sibling and size. A child gets the parent's area
    // entered in its own table by the last triple that iAmUp() sends.
    write_areas_[off] = write_area_t{0, size};
    blocks_.initBlocks(off, size);
}

// Sends what is still owed, then takes the messenger out of the selectors, and only then destroys
// the links and closes the descriptors. Errors of the last sends are swallowed, since an exception
// that leaves a destructor ends the process.
SiblingMessenger::~SiblingMessenger() {
    // What the last turn queued still leaves (a log line before the end).
    forgetTurnEnd(this);
    try {
        releaseDeferredAcks();
        endTurn();
    } catch (const error::Exception&) {
    }
    // Repeated because the sends above may have registered this messenger for the end of a turn
    // again.
    forgetTurnEnd(this);
    // Nothing of this back may stay watched in a selector once it is gone.
    unflushed_ = nullptr;
    // The loop runs over a copy, as watchWriter() may take entries out of watched_writers_ while
    // it goes on.
    std::vector<SiblingImplementation*> watched(watched_writers_);
    for (SiblingImplementation* l : watched) watchWriter(*l, false);
    if (reader_) watchUnderlying(reader_.get(), false);
    links_.clear();
    reader_.reset();
    if (blocking_reader_ >= 0) close(blocking_reader_);
    if (server_handle_ >= 0) close(server_handle_);
    if (!node_path_.empty()) unlink(node_path_.c_str());
}

// ---------------------------------------------------------------------------
// The dispatcher

void SiblingMessenger::processSignal(const smem_signal_t& s) {
    // Signals are handled one by one in arrival order. That matters for the extras, which mean
    // nothing alone: they are stacked until the SIBLING_AT that follows uses them up.
    switch (signalKind(s)) {
        case MT_Undefined:
            error::assertFail("Got MT_Undefined");
        case MT_MessageAt:
            messageArrived(s);
            break;
        case MT_AckMessageAt:
            ackArrived(s);
            // This may have been the last acknowledgement that a granted shutdown was waiting for.
            endStreamsWhenAcked();
            break;
        case MT_ExtraOffset:
        case MT_ExtraSize:
        case MT_ExtraSiblingId:
            pushExtra(s);
            break;
        case MT_RequestPeer:
            requestPeer(s);
            break;
        case MT_IAmUp:
            iAmUp(s);
            break;
        case MT_SiblingAt:
            siblingAt(s);
            break;
        case MT_InitShutdown:
            initShutdown(s);
            break;
        case MT_AckShutdown:
            ackShutdown(s);
            break;
        case MT_SiblingDied:
            siblingDiedSignal(s);
            break;
        case MT_Probe:
            probeArrived(s);
            break;
        case MT_ProbeAnswer:
            if (parent_ == nullptr) error::assertFail("MT_ProbeAnswer not valid to child");
            // The callback is optional; without one the answer is dropped.
            if (probeAnswered) probeAnswered(s.from);
            break;
    }
}

// A triple is offset, size and then SIBLING_AT, which empties the stack, so it holds two entries
// at most. A third extra in a row means that the signals are out of step, and no later offset
// could be matched to its sibling; the process dumps the kinds and aborts.
void SiblingMessenger::pushExtra(const smem_signal_t& s) {
    extras_.push_back(s);
    if (extras_.size() >= 3) {
        std::fprintf(stderr, "Too big a stack: \n");
        for (std::size_t i = 0; i < extras_.size(); ++i)
            std::fprintf(stderr, " %zu -> %d\n", i, static_cast<int>(signalKind(extras_[i])));
        // abort() need not flush the stdio buffers, so the dump is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
}

// Tells link where the area of sibling id lies. The three signals are queued in one call and in
// this order because siblingAt() expects the offset first and the size second on its stack.
void SiblingMessenger::appendTriple(SiblingImplementation& link, uint64_t off, uint64_t size,
                                    int id) {
    queueMessages(link, smem_signal_t::valued(smem::KIND_EXTRA_OFFSET, off, my_sibling_id_),
                  smem_signal_t::valued(smem::KIND_EXTRA_SIZE, size, my_sibling_id_),
                  control(smem::CODE_SIBLING_AT, id));
}

// Introduces a new child to the others and the others to it. With areas for 0, 1 and 2 and a new
// child 3, child 3 is told of 1 and 2, then 1 and 2 are told of 3, then 3 gets its own area and
// last that of the parent. Siblings that are unavailable are left out in both directions.
void SiblingMessenger::iAmUp(const smem_signal_t& s) {
    if (parent_ == nullptr) error::assertFail("Got IAmUp but we're a child");
    const int x = s.from;
    uint64_t size = parent_->sliceSize(x);
    if (size % 8 != 0)
        error::assertFail(cat("Slice size for sibling id ", x, " is not 8 byte aligned!"));
    // From here on parent_->areas() includes x itself, which is why both loops below skip it.
    uint64_t off = parent_->allocateArea(x, size);
    SiblingImplementation& link = addSibling(x);
    // A new life of that id.
    link.shutting_down_normally = false;
    try {
        openFifo(link);
    } catch (const error::ESystemError& e) {
        // The child is gone again before it could be introduced; its end
        // reaches the parent through siblingDied.
        SM_TRACE(" Cannot open the FIFO of new sibling ", x, ": ", e.text());
        return;
    }
    for (const auto& [aoff, area] : parent_->areas()) {
        const int a = area.sibling;
        if (a == 0 || a == x) continue;
        if (!unavailable(a)) {
            SM_TRACE(" ID=", my_sibling_id_, " notifies new sibling ", x, " of sibling ", a);
            appendTriple(link, area.offset, area.size, a);
        } else {
            SM_TRACE(" Not notifying ", x, " about sibling ", a, " because id ", a,
                     " is shutting down");
        }
    }
    for (const auto& [aoff, area] : parent_->areas()) {
        const int a = area.sibling;
        if (a == 0 || a == x || unavailable(a)) continue;
        SiblingImplementation* al = findLink(a);
        if (al == nullptr) error::assertFail("No sibling implementation for entry in areas");
        SM_TRACE(" ID=", my_sibling_id_, " notifies old sibling ", a, " of sibling ", x);
        appendTriple(*al, off, size, x);
    }
    appendTriple(link, off, size, x);
    // The offset must not be in the table yet. shutdownComms() removes the entry of an earlier
    // life, so that has to have run before the id comes up again.
    if (!write_areas_.emplace(off, write_area_t{x, size}).second)
        error::assertFail("Failed insert into write_areas");
    SM_TRACE(" Parent gave area at ", blocks_.mastart(), " of size ", blocks_.masize(), " to id ",
             x);
    appendTriple(link, blocks_.mastart(), blocks_.masize(), 0);
    // Makes the newcomer available to takeNewSibling().
    new_siblings_.push(x);
    // What the parent wrote to x before it was up follows the introduction
    // (after the parent's own area, which x needs to read it).
    try {
        flushDelayed(link.ostream);
    } catch (const ENoConnection&) {
    }
}

// Completes a triple. With an offset of 4096 and a size of 8192 on the stack, SIBLING_AT with
// argument 5 records that sibling 5 writes in the 8192 bytes from 4096 on. Any other stack content
// is a protocol error.
void SiblingMessenger::siblingAt(const smem_signal_t& s) {
    const int x = s.argument();
    if (extras_.size() != 2)
        error::assertFail(cat("Stack size is ", extras_.size(), " on SiblingAt"));
    if (signalKind(extras_[0]) != MT_ExtraOffset) error::assertFail("No ExtraOffset on SiblingAt");
    if (signalKind(extras_[1]) != MT_ExtraSize) error::assertFail("No ExtraSize on SiblingAt");
    uint64_t off = extras_[0].value();
    uint64_t size = extras_[1].value();
    // Emptied as soon as the values are read, so the next triple starts on an empty stack.
    extras_.clear();
    if (!write_areas_.emplace(off, write_area_t{x, size}).second)
        error::assertFail("Failed insertion in into write_areas");
    // The own id does not end the function: after its blocks are set up, a child goes on and opens
    // a link to itself like one to any other sibling.
    if (x == my_sibling_id_) {
        blocks_.initBlocks(off, size);
        SM_TRACE(" ID: ", my_sibling_id_, " got write area ", blocks_.mastart());
    }
    // The parent needs no more than the table entry, and neither does a child for sibling 0, whose
    // link it opened in its constructor.
    if (my_sibling_id_ == 0 || x == 0) return;
    SM_TRACE(" ID: ", my_sibling_id_, " got notified about ID ", x, " being up.");
    SiblingImplementation& link = addSibling(x);
    try {
        openFifo(link);
        // What x sent before its introduction came is read first, as it was
        // sent (after the fresh start of the link, which forgets the old
        // life's messages).
        deliverEarlyMessages(x);
        // Siblings introduced before this child got its own area are not marked ready here,
        // because there is nowhere yet to put a message for them.
        if (blocks_.mastart() != 0) link.ostream.ready = true;
        flushDelayed(link.ostream);
    } catch (const error::ESystemError&) {
        SM_TRACE(" ID: ", my_sibling_id_, " was unable to open the FIFO ", "to new sibling ", x,
                 " - will request it from the parent");
        early_messages_.erase(x);
        // Cuts the link and takes the area just recorded out of write_areas_ again, so that the
        // introduction of the next life can enter it at the same offset.
        siblingGone(link);
        try {
            sendToParent(control(smem::CODE_REQUEST_PEER, x));
        } catch (const ENoConnection&) {
        }
    }
}

// A request ends in one of three ways: it is parked until x has ended, the daemon accepts it, or
// the requester is told that x died. In the last case siblingDiedSignal() drops the messages the
// requester had held back for x.
void SiblingMessenger::requestPeer(const smem_signal_t& s) {
    if (parent_ == nullptr) error::assertFail("Got RequestPeer but we're a child");
    const int x = s.argument();
    SM_TRACE(" ID ", my_sibling_id_, ": Got request for peer: ", x);
    // x still runs, but the requester has let it go on its way out: the
    // daemon would find it running and start nothing, and the requester's
    // messages would wait for a life that nobody asks for. The daemon is
    // asked once x has ended.
    if (SiblingImplementation* xl = findLink(x);
        xl != nullptr &&
        (parent_->shutdownTable().count(x) != 0 || xl->shutting_down_normally)) {
        SM_TRACE(" SP: ", x, " is on its way out; ", s.from, " waits for its next life");
        // A set, so repeated requests from the same sibling count once.
        next_life_wanted_[x].insert(s.from);
        return;
    }
    if (parent_->messageToNonexistantSibling(x, s.from)) {
        SM_TRACE_PLAIN("Parent request for sibling startup ",
                       "granted by messageToNonexistantSibling");
        return;
    }
    SM_TRACE_PLAIN("Parent request for sibling startup ", "denied by messageToNonexistantSibling");
    try {
        send(addSibling(s.from), control(smem::CODE_SIBLING_DIED, x));
    } catch (const ENoConnection&) {
    }
}

// Runs in two roles. The parent passes the wish of x on and collects the siblings that must agree;
// a child gives up its link to x and agrees. If 1 wants to leave while 2 and 3 are up, the parent
// waits for {2, 3}; the answer of 2 leaves {3}, and that of 3 lets 1 go.
void SiblingMessenger::initShutdown(const smem_signal_t& s) {
    const int x = s.argument();
    if (parent_ != nullptr) {
        SM_TRACE(" SP: parent notifying children of intention to shutdown ", "sibling ", x);
        std::set<int>& waiting = parent_->shutdownTable()[x];
        // A set left from an earlier shutdown of the same id must not hold this one back.
        waiting.clear();
        for (const auto& [aoff, area] : parent_->areas()) {
            const int a = area.sibling;
            if (a == 0 || a == x || unavailable(a)) continue;
            SM_TRACE(" SP: Has to be ack'ed by ", a);
            SiblingImplementation* al = findLink(a);
            if (al == nullptr) error::assertFail("No sib impl at init shutdown");
            if (al->owes_shutdown_ack) continue;
            try {
                send(*al, control(smem::CODE_INIT_SHUTDOWN, x));
                // A write that fails at once ends the link before this
                // returns (a write after a's unnoticed end left its error
                // behind): a's end has then been handled, and nothing would
                // ever take a out of the waiting set again.
                if (al->writer.open) waiting.insert(a);
            } catch (const ENoConnection&) {
            }
        }
        // With nobody to wait for, no acknowledgement would come to trigger the permission in
        // ackShutdown(), so it is sent right here.
        if (waiting.empty()) {
            SM_TRACE(" SP: No other siblings have to ack.", " Will allow child to exit.");
            SiblingImplementation* xl = findLink(x);
            if (xl == nullptr) error::assertFail("No sib impl at init shutdown.");
            send(*xl, control(smem::CODE_ACK_SHUTDOWN, x));
        }
        return;
    }
    SiblingImplementation* xl = findLink(x);
    if (xl == nullptr) error::assertFail("si is end");
    // A sibling on its way out waits for the acknowledgement of what it
    // sent: none waits for a message to it now.
    if (!xl->deferred_acks.empty()) {
        releaseDeferredAcks(*xl);
        tryWrite(*xl);
    }
    SM_TRACE(" ID: ", my_sibling_id_, " child sibling notified of intent of shutdown of sibling ",
             x);
    if (!hasPending(*xl)) {
        // The link is cut before the acknowledgement goes out, because that may be the last one x
        // waits for; afterwards nothing more may be sent to x.
        shutdownComms(*xl);
        SM_TRACE(" Cleared SiblingMessenger state for ID ", x);
        sendToParent(control(smem::CODE_ACK_SHUTDOWN, x));
        return;
    }
    SM_TRACE(": Sibling: ", x, " has outstanding messages in InitShutdown");
    // The acknowledgement is only postponed. Until it arrives, this child stays in the parent's
    // waiting set and x may not leave, unless this child ends first and siblingGone() takes it
    // out.
    xl->owes_shutdown_ack = true;
}

// The same signal has three meanings. In a child it is the parent's permission to leave. In the
// parent, with sender and argument equal, x reports that it has completed its shutdown; with a
// different sender, that sibling agrees to the departure of x.
void SiblingMessenger::ackShutdown(const smem_signal_t& s) {
    const int x = s.argument();
    const int f = s.from;
    if (parent_ == nullptr) {
        if (!shutdown_) error::assertFail("Protocol violation; got AckShutdown unexpectedly");
        SM_TRACE("ID ", my_sibling_id_, " child allowed to shut down... will do so.");
        shutdown_->acknowledged = true;
        endStreamsWhenAcked();
        return;
    }
    if (x == f) {
        SM_TRACE(" SP: parent got MT_AckShutdown from child sibling ", x,
                 " that called completeShutdown.");
        SiblingImplementation& xl = addSibling(x);
        // Set before siblingGone(), which would otherwise tell the remaining siblings that x died.
        xl.shutting_down_normally = true;
        siblingGone(xl);
        parent_->releaseArea(x);
        return;
    }
    auto entry = parent_->shutdownTable().find(x);
    // erase() returns 0 for a sender that is not awaited, or no longer, so a second
    // acknowledgement cannot release x early.
    if (entry == parent_->shutdownTable().end() || entry->second.erase(f) == 0) {
        SM_TRACE(" SP: Warning: Got unexpected acknowledge from ", f, " on shutdown of ", x);
        return;
    }
    std::set<int>& waiting = entry->second;
    SM_TRACE(" SP: Got acknowledge of: ", x, " from ", f, " missing ",
             waiting.empty() ? std::string("NONE")
                             : cat(waiting.size(), " (eg. ", *waiting.begin(), ")"));
    if (waiting.empty()) {
        SM_TRACE(" SP: parent got final ack for shutdown of child sibling ", x,
                 ". Will allow child to exit.");
        SiblingImplementation* xl = findLink(x);
        if (xl == nullptr) error::assertFail("No sib impl at ack shutdown.");
        try {
            send(*xl, control(smem::CODE_ACK_SHUTDOWN, x));
        } catch (const ENoConnection&) {
        }
    }
}

// Remembers the number of the newest message that has arrived; the answer waits until everything
// up to it has left rmsgs_.
void SiblingMessenger::probeArrived(const smem_signal_t&) {
    if (parent_ != nullptr) error::assertFail("MT_Probe not valid to parent");
    // A probe that comes while another waits stands for both.
    probe_due_ = next_seq_ - 1;
    answerProbeIfDue();
}

// If the probe came with next_seq_ at 8, the mark is 7. While the oldest message in the list has
// number 5 nothing is sent; once the front is 8 or the list is empty, the answer goes out. End of
// stream marks are numbered too and hold it back just the same.
void SiblingMessenger::answerProbeIfDue() {
    if (!probe_due_) return;
    // The list is in arrival order: its first message is the oldest.
    if (!rmsgs_.empty() && rmsgs_.front().seq <= *probe_due_) return;
    // Cleared before the send, so a failed send is not tried again.
    probe_due_.reset();
    try {
        sendToParent(control(smem::CODE_PROBE_ANSWER, 0));
    } catch (const ENoConnection&) {
        // The parent is gone; the process ends with it.
    }
}

// True only in the parent, and for a child that has an open FIFO, is not marked as ended and has
// not begun to shut down. Id 0 is the parent itself.
bool SiblingMessenger::probeable(int id) const {
    if (parent_ == nullptr || id == 0) return false;
    const SiblingImplementation* link = findLink(id);
    return link != nullptr && link->writer.open && !link->process_error &&
           !link->shutting_down_normally && parent_->shutdownTable().count(id) == 0;
}

// True means that the probe was handed on and the link is still open, not that an answer has come;
// that is reported through probeAnswered.
bool SiblingMessenger::probe(int id) {
    if (parent_ == nullptr) error::assertFail("probe() called in non-parent");
    if (!probeable(id)) return false;
    SiblingImplementation* link = findLink(id);
    try {
        send(*link, control(smem::CODE_PROBE, 0));
    } catch (const ENoConnection&) {
        return false;
    }
    // A failed write can close the link without an exception, so the state is read again after the
    // send.
    return link->writer.open;
}

// Publishes in the shared pool whom this child waits for and since when, where waitOf() can read
// it from another process. The time is in milliseconds: 12 s and 345678 us give 12345. The seconds
// are widened to 64 bits before they are multiplied, which keeps the product from overflowing. The
// parent publishes nothing.
void SiblingMessenger::beginWait(int peer, int request) {
    if (parent_ != nullptr) return;
    const utime now = utime_now();
    writeSiblingWait(blocks_.base(), my_sibling_id_,
                     SiblingWait{int64_t{now.sec} * 1000 + now.usec / 1000,
                                 static_cast<int32_t>(peer), static_cast<int32_t>(request)});
}

// Writes the same empty entry that the constructor writes for a new life of the id.
void SiblingMessenger::endWait() {
    if (parent_ != nullptr) return;
    writeSiblingWait(blocks_.base(), my_sibling_id_, SiblingWait{});
}

std::optional<SiblingWait> SiblingMessenger::waitOf(int id) const {
    return readSiblingWait(blocks_.base(), id);
}

// The end of a stream is a message with offset 0 and size 0. It takes a number and joins the back
// of the list like a real message, so what arrived before it is read first.
void SiblingMessenger::endOfStreamFor(SiblingImplementation& link) {
    rmsgs_.push_back(rmsg_t{link.id, 0, 0, next_seq_++});
    smQueueUpdated(*link.istream);
}

// Closes a child's books on sibling x: blocks sent to x and never acknowledged are released,
// waiting messages are dropped, and the reader gets an end of stream.
void SiblingMessenger::siblingDiedSignal(const smem_signal_t& s) {
    if (parent_ != nullptr) error::assertFail("MT_SiblingDied not valid to parent");
    const int x = s.argument();
    SM_TRACE(" ID ", my_sibling_id_, " got MT_SiblingDied(", x, ")");
    // The offsets are collected first because ackArrived() may change unacked_, which must not
    // happen while the loop walks it.
    std::vector<uint64_t> for_dead;
    for (const auto& [off, id] : unacked_) {
        if (id == x) for_dead.push_back(off);
    }
    for (uint64_t off : for_dead) {
        SM_TRACE(" ID ", my_sibling_id_, " AckMessage(", off, ") due to MT_SiblingDied");
        // An acknowledgement made up locally takes the blocks back by the same path as one that x
        // had sent.
        ackArrived(smem_signal_t::valued(smem::KIND_ACK_MESSAGE_AT, off, s.from));
    }
    SiblingImplementation& xl = addSibling(x);
    xl.process_error = true;
    xl.sender_gone = false;
    // Marked ready although x is dead, so that nobody goes on waiting for the stream;
    // process_error tells what happened.
    xl.ostream.ready = true;
    // Messages that waited for the sibling are gone with it, and so are
    // those of it that waited for its introduction.
    xl.ostream.delayed.clear();
    xl.held_acks.clear();
    xl.deferred_acks.clear();
    early_messages_.erase(x);
    endOfStreamFor(xl);
    // The released blocks stand in for acknowledgements: a shutdown that
    // waited only for them can end the input streams now.
    if (!for_dead.empty()) endStreamsWhenAcked();
}

// Handles the loss of a link. If the parent is at either end, the loss is final and the reader
// gets an end of stream. Between two children only the sender is marked as gone and the link is
// cut; whether x died is for the parent to say, through SIBLING_DIED. The parent also informs the
// others and settles the shutdowns that waited for the lost sibling.
void SiblingMessenger::siblingGone(SiblingImplementation& link) {
    const int s = link.id;
    SM_TRACE(" Sibling ", s, " siblingGone()");
    const bool parent_link = s == 0 || my_sibling_id_ == 0;
    // A loss can be noticed twice, for instance by a failed write and then by the end of the
    // process. The second time must not queue another end of stream or notify the siblings again.
    if (parent_link && link.process_error) {
        SM_TRACE(" Double siblingGone() marking, exiting early.");
        return;
    }
    link.sender_gone = true;
    if (unflushed_ == &link) {
        SM_TRACE("Dead sibling ", s, " was unflushed.");
        watchWriter(link, false);
        unflushed_ = nullptr;
    }
    if (parent_link) {
        link.process_error = true;
        link.ostream.ready = true;
        endOfStreamFor(link);
    }
    shutdownComms(link);
    if (parent_ == nullptr) return;
    SM_TRACE(" Cleaning up after sibling ", s);
    if (!link.shutting_down_normally) {
        SM_TRACE(" Sibling ", s, " is not shutting down normally");
        for (const auto& [aoff, area] : parent_->areas()) {
            const int a = area.sibling;
            SM_TRACE(" Considering notifying sibling ", a, " that ", s, " died.");
            if (a == 0) {
                SM_TRACE(" Not notifying sibling ", a, " that ", s, " died, since it is us.");
                continue;
            }
            if (a == s) {
                SM_TRACE(" Not notifying sibling ", a, " that ", s,
                         " died, since it is the dead sibling.");
                continue;
            }
            SiblingImplementation* al = findLink(a);
            if (al != nullptr && al->writer.open) {
                SM_TRACE(" SP: Sending MT_SiblingDied(", s, ") to id ", a);
                try {
                    send(*al, control(smem::CODE_SIBLING_DIED, s));
                } catch (const ENoConnection&) {
                }
            } else {
                SM_TRACE(" Not notifying sibling ", a, " that ", s,
                         " died, since we don't have a handle.");
            }
        }
    }
    auto& table = parent_->shutdownTable();
    // The lost sibling needs no permission to leave any more, and below it is struck from the sets
    // of the others, since its own acknowledgement will not come.
    table.erase(s);
    // The ids are collected first because a failing send can lead back into this function and
    // change the table. If s is lost while 4 waits for {s} and 6 for {s, 2}, then 4 is released
    // and 6 still waits for {2}.
    std::vector<int> released;
    for (auto& [c, ids] : table) {
        if (ids.erase(s) == 0) continue;
        SM_TRACE("  sibling ", c, " has ", ids.size(), " left to go");
        if (ids.empty()) released.push_back(c);
    }
    for (int c : released) {
        SM_TRACE(" SP: parent got final ack for shutdown of child sibling ", c,
                 ". Will allow child to exit (siblingGone).");
        SiblingImplementation* cl = findLink(c);
        if (cl == nullptr) error::assertFail("No sib impl at ack shutdown");
        try {
            send(*cl, control(smem::CODE_ACK_SHUTDOWN, c));
        } catch (const ENoConnection&) {
        }
    }
}

// Drops what is queued for the link, closes its FIFO and forgets its write area. It queues no end
// of stream itself; callers that want one use endOfStreamFor().
void SiblingMessenger::shutdownComms(SiblingImplementation& link) {
    const int s = link.id;
    if (parent_ != nullptr)
        SM_TRACE(" PARENT shutting down comms with ", s, " will report EOS");
    else
        SM_TRACE(" Sibling ", my_sibling_id_, " shutting down comms with ", s, " will report EOS");
    link.unordered.clear();
    link.held_acks.clear();
    link.deferred_acks.clear();
    // ordered_ is shared by the links. Only the entries for s go, and the rest keep their order.
    ordered_.erase(std::remove_if(ordered_.begin(), ordered_.end(),
                                  [s](const auto& e) { return e.first == s; }),
                   ordered_.end());
    SM_TRACE_PLAIN("simpl ", s, " cleared outgoing queues and will ", "close FIFO");
    // A closed link must not remain the one whose unfinished write the others wait for.
    if (unflushed_ == &link) unflushed_ = nullptr;
    watchWriter(link, false);
    closeFifo(link);
    for (auto it = write_areas_.begin(); it != write_areas_.end(); ++it) {
        if (it->second.sibling == s) {
            write_areas_.erase(it);
            // erase() has invalidated the iterator, so the loop must stop here.
            break;
        }
    }
}

// Called in the parent when the process of a child has ended, whether or not its link was already
// given up.
void SiblingMessenger::siblingDied(int id) {
    if (my_sibling_id_ != 0) error::assertFail("siblingDied() called in non-parent");
    SiblingImplementation& link = addSibling(id);
    if (next_life_wanted_.count(id) != 0) {
        // Asked for at the end of the turn: by then the daemon has taken the
        // ended process off its table.
        next_life_due_.push_back(id);
        owedAtTurnEnd(this);
    }
    // The loss was already handled, as after an orderly shutdown. The flag is cleared because
    // requestPeer() would otherwise park requests for an end that has already come.
    if (link.process_error) {
        link.shutting_down_normally = false;
        return;
    }
    siblingGone(link);
}

// Asks the daemon again for the ids whose requests requestPeer() had parked. Requesters that are
// turned down get SIBLING_DIED, as they would have at once.
void SiblingMessenger::askForNextLives() {
    std::vector<int> due;
    // The list is swapped out, so ids added during the calls below wait for the next round.
    due.swap(next_life_due_);
    for (int x : due) {
        auto it = next_life_wanted_.find(x);
        // An id that is listed twice finds its requests already taken the second time.
        if (it == next_life_wanted_.end()) continue;
        // Requesters are moved out and the entry erased before any call, so a request parked
        // meanwhile starts a new entry and is not lost.
        const std::set<int> requesters = std::move(it->second);
        next_life_wanted_.erase(it);
        for (int r : requesters) {
            if (parent_->messageToNonexistantSibling(x, r)) continue;
            SiblingImplementation* rl = findLink(r);
            if (rl == nullptr) continue;
            try {
                send(*rl, control(smem::CODE_SIBLING_DIED, x));
            } catch (const ENoConnection&) {
            }
        }
    }
}

SiblingMessenger::SiblingRef SiblingMessenger::takeNewSibling() {
    if (new_siblings_.ids.empty()) error::assertFail("takeNewSibling with no new sibling");
    int id = new_siblings_.ids.front();
    new_siblings_.ids.pop_front();
    // Stays ready while more newcomers wait, so one wake-up is enough to take them in turn.
    new_siblings_.ready = !new_siblings_.ids.empty();
    return getSibling(id);
}

// First step of a child's shutdown. The parent's permission sets acknowledged, the last
// acknowledged message ends the input streams, and completeShutdown() then reports to the parent.
void SiblingMessenger::initiateShutdown() {
    SM_TRACE(" SiblingMessenger::initiateShutdown ", my_sibling_id_);
    if (shutdown_) error::assertFail("Shutdown already in progress...");
    // Set before the signal leaves, because ackShutdown() treats a permission without a shutdown
    // in progress as a protocol violation.
    shutdown_.emplace();
    // The siblings' messages read so far are acknowledged before anything
    // of the shutdown.
    releaseDeferredAcks();
    sendToParent(control(smem::CODE_INIT_SHUTDOWN, my_sibling_id_));
}

// Needs both the parent's permission and an empty unacked_, in whichever order they come. It is
// therefore called after either one changes, and does nothing until both hold.
void SiblingMessenger::endStreamsWhenAcked() {
    if (!shutdown_ || !shutdown_->acknowledged) return;
    if (unacked_.empty()) {
        for (auto& [id, l] : links_) {
            SM_TRACE_PLAIN("Adding EOS for sibling ", id, " input stream");
            endOfStreamFor(*l);
        }
        return;
    }
    SM_TRACE(" Sibling ", my_sibling_id_, " has ", unacked_.size(), " un-ack'ed messages");
    for (const auto& [off, id] : unacked_) SM_TRACE("  offset ", off, " for sibling ", id);
}

// Can be called repeatedly: it returns false until the shutdown is acknowledged. After it has
// returned true it must not be called again, since completeShutdown() asserts on a second run.
bool SiblingMessenger::finishShutdown() {
    if (!shutdownAcknowledged()) return false;
    completeShutdown();
    return true;
}

void SiblingMessenger::completeShutdown() {
    SM_TRACE(" SiblingMessenger::completeShutdown ", my_sibling_id_);
    if (!shutdown_ || !shutdown_->acknowledged)
        error::assertFail("Protocol violation; premature completeShutdown()");
    if (shutdown_->completed) error::assertFail("Protocol violation; duplicate completeShutdown()");
    try {
        // Sender and argument are both this child's id, which is how the parent tells this report
        // from a sibling's agreement.
        sendToParent(control(smem::CODE_ACK_SHUTDOWN, my_sibling_id_));
        shutdown_->completed = true;
        for (auto& [id, l] : links_) l->ostream.ready = false;
        SiblingImplementation* parent = findLink(0);
        // Signals for the parent can sit in three places: the link's own unordered queue, a write
        // that was begun but not finished, and the shared ordered_ queue under id 0.
        auto parentPending = [&] {
            if (!parent->unordered.empty() || unflushed_ == parent) return true;
            for (const auto& e : ordered_) {
                if (e.first == 0) return true;
            }
            return false;
        };
        // Blocks until the report is really written, as queued signals would be lost with the
        // process. If the parent goes away, its writer closes and the loop ends.
        while (parent->writer.open && parentPending()) {
            // Whatever holds the pipes back is written first: the parent's
            // signals may wait behind another sibling's unflushed bytes.
            SiblingImplementation& target = unflushed_ != nullptr ? *unflushed_ : *parent;
            waitReady(&target.writer);
            fifoReadyForWriting(target);
        }
    } catch (const ENoConnection&) {
        SM_TRACE_PLAIN("completeShutdown has no parent connection");
    }
}

// Reads the pid from the file named by the FIFO prefix plus ".0", using the variable that
// setupChildEnvironment() sets. Without the variable, or if the file cannot be opened or does not
// start with a positive number, the pid of the parent process is returned.
pid_t daemonPid(const std::string& name) {
    pid_t pid = ::getppid();
    if (const char* prefix = std::getenv((name + "::fifoprefix").c_str())) {
        std::ifstream in(std::string(prefix) + ".0");
        long value = 0;
        if (in >> value && value > 0) pid = static_cast<pid_t>(value);
    }
    return pid;
}

// The daemon's pid is looked up once, so both calls refer to the same process. Only the result of
// endWithParent() reaches the caller.
bool joinServer(const std::string& name) {
    const pid_t daemon = daemonPid(name);
    platform::passOverStopSignals(daemon);
    return platform::endWithParent(daemon);
}

}  // namespace io
