// The messenger's FIFOs: the own FIFO node and the file that publishes it,
// the opening of a sibling's FIFO, the ordered and unordered signal queues
// and their writer, and the reader of the own FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/sibling_trace.h"

namespace io {
namespace {

using sibling_trace::cat;

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

void SiblingMessenger::setupFifo(const std::string& path) {
    fifo_dir_ = dirOf(path);
    // The server directory must be ours alone: a directory (not a link),
    // owned by us, without group or other access.
    struct stat st {};
    if (lstat(fifo_dir_.c_str(), &st) != 0) error::throwErrno("Cannot create anonymous pipe");
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        error::throwWindowsError(EACCES, "Cannot create anonymous pipe");

    std::string node_name = "kelvunsmem." + std::to_string(getpid());
    std::string node = fifo_dir_ + "/" + node_name;
    // A node with our pid is a dead process's.
    unlink(node.c_str());
    if (mkfifo(node.c_str(), 0600) != 0) error::throwErrno("Cannot create anonymous pipe");
    node_path_ = node;
    int rd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rd < 0) error::throwErrno("Cannot create anonymous pipe");
    int wr = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (wr < 0) {
        int saved = errno;
        close(rd);
        error::throwWindowsError(saved, "Cannot create anonymous pipe");
    }
    fcntl(wr, F_SETPIPE_SZ, 65536);
    server_handle_ = wr;
    reader_ = std::make_unique<InputSignalReader>(this, rd);
    // Its own open file description: the reader's stays non-blocking. Without
    // it every wait takes the selector's way.
    int blocking = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (blocking >= 0) {
        const int flags = fcntl(blocking, F_GETFL);
        if (flags >= 0 && fcntl(blocking, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            blocking_reader_ = blocking;
        } else {
            close(blocking);
        }
    }

    // Written to a temporary name and renamed, so that no reader sees half
    // a file.
    std::string content = std::to_string(getpid()) + ":" + node_name;
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) error::throwErrno("Cannot open file " + path);
    ssize_t n = write(fd, content.data(), content.size());
    int saved = errno;
    close(fd);
    if (n != static_cast<ssize_t>(content.size())) {
        unlink(tmp.c_str());
        error::throwWindowsError(n < 0 ? saved : EIO, "Cannot write to file " + path);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        saved = errno;
        unlink(tmp.c_str());
        error::throwWindowsError(saved, "Cannot write to file " + path);
    }
}

// ---------------------------------------------------------------------------
// FIFOs and the signal queues

SiblingMessenger::SiblingImplementation* SiblingMessenger::findLink(int id) const {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second.get();
}

SiblingMessenger::SiblingImplementation& SiblingMessenger::addSibling(int id) {
    if (SiblingImplementation* l = findLink(id)) return *l;
    auto [it, ok] = links_.emplace(id, std::make_unique<SiblingImplementation>(this, id));
    if (!ok) error::assertFail("Failed insertion of new SiblingImplementation");
    return *it->second;
}

void SiblingMessenger::openFifo(SiblingImplementation& link) {
    const int s = link.id;
    if (link.writer.open)
        error::assertFail(
            cat("Sibling ", my_sibling_id_, " openFifo called with open FIFO for sibling ", s));
    std::string file = fifoprefix + "." + std::to_string(s);
    std::string dup_error = cat("Cannot duplicate sibling id ", s, " FIFO for writing");
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) error::throwErrno(cat("Cannot open sibling id ", s, " FIFO for writing"));
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) error::throwErrno(cat("Cannot open sibling id ", s, " FIFO for writing"));
    buf[n] = 0;
    unsigned pid = 0;
    int used = 0;
    if (std::sscanf(buf, "%u:%n", &pid, &used) != 1 || used == 0)
        error::throwWindowsError(EINVAL, dup_error);
    std::string node_name = buf + used;
    // Only a node of the expected form in the server directory is opened.
    if (node_name != "kelvunsmem." + std::to_string(pid) ||
        node_name.find('/') != std::string::npos)
        error::throwWindowsError(EINVAL, dup_error);
    int w = open((dirOf(fifoprefix) + "/" + node_name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) error::throwErrno(dup_error);
    link.writer.setHandle(w);
    link.writer.open = true;

    // A fresh start with that sibling.
    link.process_error = false;
    link.sender_gone = false;
    for (auto it = rmsgs_.begin(); it != rmsgs_.end();) {
        if (it->sibling == s)
            it = rmsgs_.erase(it);
        else
            ++it;
    }
    link.istream->curr_msg = rmsgs_.end();
    link.istream->bytes_read = 0;
    link.istream->ready = false;
    some_sibling_.ready = !rmsgs_.empty();
    answerProbeIfDue();
    link.unordered.clear();
    link.held_acks.clear();
    link.deferred_acks.clear();
    ordered_.erase(std::remove_if(ordered_.begin(), ordered_.end(),
                                  [s](const auto& e) { return e.first == s; }),
                   ordered_.end());
}

void SiblingMessenger::closeFifo(SiblingImplementation& link) {
    SM_TRACE_PLAIN("Shutting down FIFO for sibling ", link.id);
    if (link.writer.open) {
        link.writer.setHandle(-1);
        link.writer.open = false;
    }
}

void SiblingMessenger::queueMessage(SiblingImplementation& link, const smem_signal_t& s) {
    SM_TRACE(" ID ", my_sibling_id_, " queueing message ", signalToString(s), " for id ", link.id);
    if (link.writer.open) {
        const signal_type_t kind = signalKind(s);
        if (kind == MT_AckMessageAt)
            link.unordered.push_back(s);
        else
            ordered_.emplace_back(link.id, s);
        // The acknowledgements that waited for a message to the sibling go
        // in its write.
        if (kind == MT_MessageAt && !link.deferred_acks.empty()) {
            for (const smem_signal_t& ack : link.deferred_acks) link.unordered.push_back(ack);
            link.deferred_acks.clear();
        }
        // In a loop whose turns end in waits, a message and its
        // acknowledgement wait for the end of the turn: a turn that sends a
        // burst (a check-in's results) then writes once per run of signals
        // for one sibling instead of once per message.
        if (!turnsEndInWaits()) {
            tryWrite(link);
            return;
        }
        if (kind == MT_MessageAt || kind == MT_AckMessageAt) {
            owedAtTurnEnd(this);
            return;
        }
        writeQueued(link);
        return;
    }
    SM_TRACE(": ID: ", my_sibling_id_, " has no fifo for ", link.id,
             " while trying to deliver: ", signalToString(s));
    if (link.id == my_sibling_id_) error::assertFail("We could not write ourselves");
    throw ENoConnection();
}

void SiblingMessenger::queueMessages(SiblingImplementation& link, const smem_signal_t& a,
                                     const smem_signal_t& b, const smem_signal_t& c) {
    ordered_.emplace_back(link.id, a);
    ordered_.emplace_back(link.id, b);
    ordered_.emplace_back(link.id, c);
    if (turnsEndInWaits())
        writeQueued(link);
    else
        tryWrite(link);
}

void SiblingMessenger::writeQueued(SiblingImplementation& link) {
    // Messages of this turn queued before the signal go first: nothing
    // overtakes the global order.
    if (unflushed_ != nullptr || ordered_.front().first == link.id) {
        tryWrite(link);
        return;
    }
    writeAllPending();
}

SiblingMessenger::EventWrite::EventWrite(SiblingMessenger& sm) : sm_(sm) { ++sm_.event_writes_; }

SiblingMessenger::EventWrite::~EventWrite() {
    // The acknowledgements held meanwhile leave at the next wait.
    if (--sm_.event_writes_ == 0 && sm_.shutdown_ && !sm_.shutdown_->acknowledged)
        owedAtTurnEnd(&sm_);
}

void SiblingMessenger::endTurn() {
    if (!next_life_due_.empty()) askForNextLives();
    if (acks_deferred_) {
        bool waiting = false;
        for (auto& [id, l] : links_) waiting = waiting || !l->deferred_acks.empty();
        if (!waiting) {
            // Every one went with a message: nothing is due any more.
            acks_deferred_ = false;
            notOwedBy(this);
        } else if (!utimeBefore(utime_now(), acks_due_)) {
            releaseDeferredAcks();
        } else {
            owedBy(acks_due_, this);
        }
    }
    // Held acknowledgements go behind every message the turn queued, in the
    // one order of the signals; not while an event is half written, whose
    // rest the sibling must still take from this process's area.
    for (auto& [id, l] : links_) {
        if (event_writes_ != 0) break;
        if (l->held_acks.empty()) continue;
        if (l->writer.open && !l->process_error) {
            for (const smem_signal_t& ack : l->held_acks) ordered_.emplace_back(id, ack);
        }
        l->held_acks.clear();
    }
    if (unflushed_ != nullptr) {
        // The loop writes on when that sibling's pipe has room; whatever is
        // left after it (acknowledgements to a sibling on its way out, which
        // that write does not carry) is tried again at the next turn's end.
        owedAtTurnEnd(this);
        return;
    }
    groupTurnMessages();
    while (unflushed_ == nullptr && !ordered_.empty()) {
        SiblingImplementation* l = findLink(ordered_.front().first);
        if (l == nullptr) {
            ordered_.pop_front();
            continue;
        }
        tryWrite(*l);
    }
    for (auto& [id, l] : links_) {
        if (unflushed_ != nullptr) break;
        if (l->unordered.empty() || !l->writer.open) continue;
        tryWrite(*l);
    }
    if (unflushed_ != nullptr) owedAtTurnEnd(this);
}

void SiblingMessenger::groupTurnMessages() {
    const auto end = std::find_if(ordered_.begin(), ordered_.end(), [](const auto& entry) {
        return signalKind(entry.second) != MT_MessageAt;
    });
    // The siblings in the order of their first message; one sibling alone
    // is one run already.
    std::vector<int>& ids = group_ids_;
    ids.clear();
    for (auto it = ordered_.begin(); it != end; ++it)
        if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) ids.push_back(it->first);
    if (ids.size() < 2) return;
    std::vector<std::pair<int, smem_signal_t>>& grouped = group_entries_;
    grouped.clear();
    for (int id : ids)
        for (auto it = ordered_.begin(); it != end; ++it)
            if (it->first == id) grouped.push_back(*it);
    std::copy(grouped.begin(), grouped.end(), ordered_.begin());
}

void SiblingMessenger::sendToParent(const smem_signal_t& s) {
    SiblingImplementation* parent = findLink(0);
    if (parent == nullptr) error::assertFail("No parent siblingimplementation");
    queueMessage(*parent, s);
}

void SiblingMessenger::tryWrite(SiblingImplementation& link) {
    if (unflushed_ == nullptr) {
        fifoReadyForWriting(link);
        return;
    }
    SM_TRACE(": ID: ", my_sibling_id_, " is the unflushed sibling - will not attempt write now");
}

void SiblingMessenger::fifoReadyForWriting(SiblingImplementation& link) {
    const int s = link.id;
    SM_TRACE(" Sibling: ", s, " fifoReadyForWriting");
    if (unflushed_ != nullptr && unflushed_ != &link) {
        watchWriter(link, false);
        return;
    }
    if (isParent())
        SM_TRACE(" Parent write end of FIFO for sibling ", s, " is ready... Sibling ",
                 my_sibling_id_, " will write.");
    for (;;) {
        try {
            char* area = nullptr;
            std::size_t room = link.writer.writeBegin(area);
            std::size_t n = 0;
            // What the receiver reads must be in the pool before it can
            // see the signal that names it.
            std::atomic_thread_fence(std::memory_order_release);
            while (room - n >= smem::kSignalSize && !link.unordered.empty()) {
                SM_TRACE(" ID ", my_sibling_id_, " serializing unordered message ",
                         signalToString(link.unordered.front()), " for ", s);
                link.unordered.front().encode(reinterpret_cast<uint8_t*>(area + n));
                link.unordered.pop_front();
                n += smem::kSignalSize;
            }
            while (room - n >= smem::kSignalSize && !ordered_.empty() &&
                   ordered_.front().first == s) {
                SM_TRACE(" ID ", my_sibling_id_, " serializing ordered message ",
                         signalToString(ordered_.front().second), " for ", s);
                ordered_.front().second.encode(reinterpret_cast<uint8_t*>(area + n));
                ordered_.pop_front();
                n += smem::kSignalSize;
            }
            link.writer.writeCommit(n);
            SM_TRACE(" Committed ", n, " bytes to sibling ", s);
            if (!ordered_.empty() && ordered_.front().first != s) {
                if (SiblingImplementation* t = findLink(ordered_.front().first))
                    watchWriter(*t, true);
            }
            if (!link.writer.flush()) {
                SM_TRACE(" Write flush not ready! No write from ", my_sibling_id_, " to ", s);
                watchWriter(link, true);
                if (unflushed_ != nullptr && unflushed_ != &link)
                    error::assertFail(
                        cat("Two unflushed siblings: old=", unflushed_->id, " new=", s));
                unflushed_ = &link;
                return;
            }
        } catch (const error::Exception& e) {
            SM_TRACE_PLAIN("Caught exception: '", e.text(), "' while flushing sibling: ", s);
            siblingGone(link);
            return;
        }
        SM_TRACE(" Write completely flushed from id ", my_sibling_id_, " to ", s);
        // Acknowledgements beyond one buffer's worth go out now too: no
        // later call may come to carry them (the sender waits for them).
        if (!link.unordered.empty() || (!ordered_.empty() && ordered_.front().first == s)) continue;
        break;
    }
    watchWriter(link, false);
    // A shutdown acknowledgement that waited for these signals to leave.
    if (link.owes_shutdown_ack && !hasPending(link)) smQueueUpdated(*link.istream);
    if (unflushed_ == nullptr) return;
    if (unflushed_ == &link) {
        unflushed_ = nullptr;
        writeAllPending();
        return;
    }
    error::assertFail("We are writing, but the unflushed sibling is not us!");
}

void SiblingMessenger::writeAllPending() {
    while (unflushed_ == nullptr && !ordered_.empty()) {
        SiblingImplementation* l = findLink(ordered_.front().first);
        if (l == nullptr) {
            ordered_.pop_front();
            continue;
        }
        tryWrite(*l);
    }
    for (auto& [id, l] : links_) {
        if (unflushed_ != nullptr) return;
        if (l->unordered.empty() || unavailable(id)) continue;
        tryWrite(*l);
    }
}

void SiblingMessenger::watchWriter(SiblingImplementation& link, bool on) {
    SM_TRACE_PLAIN("FIFO writer for sibling ", link.id, " now has watch = ", on);
    // The writers watched are the ones in the list: one that is as asked
    // already costs no look into the back's set (every write ends here).
    auto it = std::find(watched_writers_.begin(), watched_writers_.end(), &link);
    if (on == (it != watched_writers_.end())) return;
    watchUnderlying(&link.writer, on);
    if (on) watched_writers_.push_back(&link);
    if (!on) watched_writers_.erase(it);
}

bool SiblingMessenger::waitAlone(StackedSelectableFront& front) {
    if (blocking_reader_ < 0 || !reader_) return false;
    // This wait sleeps without a time-out: no acknowledgement waits
    // through it.
    releaseDeferredAcks();
    for (;;) {
        // What the thread owes before it sleeps leaves first, as before any
        // wait: among it, as a rule, the message whose answer is awaited.
        runTurnEnd();
        runBeforeSystemWait();
        if (front.isReady()) return true;
        // Signals the reader holds already are taken the usual way; a writer
        // that waits for room, or a transfer of anyone else in flight, needs
        // the selector's wait.
        if (unflushed_ != nullptr || !watched_writers_.empty() || reader_->isReady()) return false;
        if (!platform::Completions::current().inFlightOnlyOn(reader_->fd())) return false;
        // A signal written since the look above waits in the FIFO for this
        // read: none is lost between the two.
        const int err = reader_->fillFrom(blocking_reader_);
        if (err == EINTR) continue;
        if (err != 0) return false;
        // As in a selector's hand-over: taking the signals must not raise.
        try {
            underlyingIsReady(reader_.get());
        } catch (const error::Exception& e) {
            error::assertFail("[" + front.name() + "]::waitAlone: " + e.text());
        }
    }
}

void SiblingMessenger::underlyingIsReady(Selectable* s) {
    if (s != reader_.get()) {
        for (SiblingImplementation* l : watched_writers_) {
            if (&l->writer == s) {
                SM_TRACE_PLAIN("Watched writer on sibling ", l->id,
                               " matches the ready selectable");
                fifoReadyForWriting(*l);
                return;
            }
        }
        error::assertFail("io::SiblingMessenger::underlyingIsReady called with unknown s");
    }
    for (;;) {
        const char* data = nullptr;
        std::size_t n = reader_->readBegin(data);
        if (n == 0) break;
        if (n % smem::kSignalSize != 0) error::assertFail(cat("Read ", n, " bytes on input FIFO"));
        smem_signal_t sig = smem_signal_t::decode(reinterpret_cast<const uint8_t*>(data));
        // The signal orders the pool bytes it names after it.
        std::atomic_thread_fence(std::memory_order_acquire);
        SM_TRACE(" Committing read of one out of ", n / smem::kSignalSize, " messages");
        processSignal(sig);
        reader_->readCommit(smem::kSignalSize);
    }
}

}  // namespace io
