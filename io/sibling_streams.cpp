// The messenger's write and read paths: the output stream that writes a
// message into the own area and signals it, the messages that wait for a
// sibling that is not up, the input stream that lends received blocks, and
// the acknowledgements that free the blocks again.
#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/sibling_messenger.h"
#include "io/sibling_trace.h"

namespace io {
namespace {

using sibling_trace::cat;
using sibling_trace::hex;

// Event types whose payload is key material: their blocks are wiped when
// they come back.
bool carriesKeyMaterial(const uint8_t* payload, uint64_t length) {
    if (length < 4) return false;
    uint32_t type = smem::load32(payload);
    return type == 138 || type == 139 || type == 140 || type == 189;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

bool SiblingMessenger::unavailable(int id) const {
    SiblingImplementation* l = findLink(id);
    if (l == nullptr || !l->writer.open) return true;
    return parent_ != nullptr && parent_->shutdownTable().count(id) != 0;
}

void SiblingMessenger::setWritable(bool v) {
    last_writable_ = v;
    for (auto& [id, l] : links_) {
        // Links without an open writer follow too: a write to a sibling
        // that is not (or no longer) reachable must reach the delayed path
        // instead of waiting for ever on a stream left not ready.
        if (!l->owes_shutdown_ack) {
            bool value = l->process_error ? true : v;
            SM_TRACE(" ID ", my_sibling_id_, " setting ready on ", id, " to ", value);
            l->ostream.ready = value;
        } else {
            SM_TRACE(" ID ", my_sibling_id_, " NOT setting ready on ", id, " to ", v);
        }
    }
}

SiblingMessenger::SiblingRef SiblingMessenger::getSibling(int id) {
    return SiblingRef(&addSibling(id));
}

int SiblingMessenger::readySibling() {
    if (my_sibling_id_ != 0) {
        SiblingImplementation* p = findLink(0);
        if (p != nullptr && p->process_error) return 0;
    }
    if (rmsgs_.empty())
        error::assertFail("dequeue SomeSibling on empty list without process error");
    return rmsgs_.front().sibling;
}

std::size_t SiblingMessenger::SiblingImplementation::SiblingOStream::writeBegin(char*& data) {
    SiblingMessenger& m = *link->sm;
    const int s = link->id;
    if (!ready) throw ENotReady(this);
    if (link->process_error) throw EEndOfStream(this, "Write to failed process");
    // A child on its way out answers what it has read; it starts nothing
    // new with a sibling that may already have let it go.
    if (m.shutdown_ && s != 0 && !m.owesAnswerTo(*link))
        throw EEndOfStream(this, "Write to non-parent disabled during shutdown");
    if (m.shutdown_ && m.shutdown_->acknowledged)
        throw EEndOfStream(this, "Write disabled due to acknowledged shutdown");
    if (m.unnotified_ != nullptr && m.unnotified_ != link) {
        m.flushWrite(m.unnotified_->ostream);
        if (m.unnotified_ != nullptr)
            error::assertFail("Even after flush, our unnotified sibling still exist");
    }
    if (link->write_in_progress) error::assertFail("Multiple OStreams writing");
    link->write_in_progress = true;
    const PoolBlocks& b = m.blocks_;
    if (b.full()) error::assertFail("SiblingOStream::writeBegin(), ready but no free blocks");
    if (b.searchOff() < b.mastart() || b.searchOff() > b.areaEnd() - smem::kBlockHeaderSize)
        error::assertFail(cat("SiblingOStream::writeBegin(): Invalid block_off: ", b.searchOff(),
                              " mastart: ", b.mastart(), " masize: ", b.masize(),
                              " bsize: ", smem::kBlockHeaderSize));
    uint8_t* payload = b.base() + b.searchOff() + smem::kBlockHeaderSize;
    if (m.unnotified_ == link) {
        data = reinterpret_cast<char*>(payload + m.written_);
        return m.capacity_ - m.written_;
    }
    b.checkOffset(b.searchOff());
    uint64_t g = b.nextOffset(b.searchOff());
    if (g <= b.mastart() || g > b.areaEnd())
        error::assertFail("writeBegin(): next_offset out of bounds " + hex(g));
    m.capacity_ = g - b.searchOff() - smem::kBlockHeaderSize;
    m.written_ = 0;
    if (m.capacity_ == 0) error::assertFail("No space available in SiblingOStream::writeBegin()");
    data = reinterpret_cast<char*>(payload);
    return m.capacity_;
}

void SiblingMessenger::SiblingImplementation::SiblingOStream::writeCommit(std::size_t n) {
    SiblingMessenger& m = *link->sm;
    if (!link->write_in_progress) error::assertFail("Commit without an OStream writing");
    link->write_in_progress = false;
    if (m.unnotified_ != nullptr && m.unnotified_ != link)
        error::assertFail("writeCommit found a completely different unnotified_sibling");
    m.unnotified_ = link;
    if (n == 0) return;
    m.written_ += n;
    if (m.written_ > m.capacity_)
        error::assertFail(cat("write offset ", m.written_, " above current block size ",
                              m.capacity_, " after adding ", n));
    m.flushWrite(*this);
}

void SiblingMessenger::flushWrite(SiblingImplementation::SiblingOStream& os) {
    if (os.link->write_in_progress) error::assertFail("Flush called with write in progress!");
    if (unnotified_ == nullptr) return;
    SiblingImplementation& link = *unnotified_;
    if (link.write_in_progress) error::assertFail("Flush called with write in progress!");
    if (written_ == 0) {
        // A pending write of nothing: the block stays free, no message.
        unnotified_ = nullptr;
        return;
    }
    const uint64_t payload = blocks_.searchOff() + smem::kBlockHeaderSize;
    const bool keyed =
        link.ostream.key_material || carriesKeyMaterial(blocks_.base() + payload, written_);
    uint64_t a = blocks_.commit(written_);
    if (keyed) key_blocks_.insert(a);
    const int s = link.id;
    unacked_[a] = s;
    try {
        queueMessage(link, smem_signal_t::valued(smem::KIND_MESSAGE_AT, a, my_sibling_id_));
    } catch (const ENoConnection&) {
        link.ostream.delayed.push_back(a);
        if (parent_ != nullptr) {
            parent_->messageToNonexistantSibling(s, my_sibling_id_);
        } else {
            SM_TRACE_PLAIN("ID ", my_sibling_id_, " cannot write to ", s,
                           " - requesting from parent...");
            try {
                sendToParent(control(smem::CODE_REQUEST_PEER, s));
            } catch (const ENoConnection&) {
                // The parent is gone; the process ends with it.
            }
        }
    }
    unnotified_ = nullptr;
}

void SiblingMessenger::flushDelayed(SiblingImplementation::SiblingOStream& os) {
    while (!os.delayed.empty()) {
        try {
            queueMessage(*os.link, smem_signal_t::valued(smem::KIND_MESSAGE_AT, os.delayed.front(),
                                                         my_sibling_id_));
        } catch (const ENoConnection&) {
            SM_TRACE(" ID: ", my_sibling_id_, " wanted to send delayed message to ", os.link->id,
                     " but it failed");
            throw;
        }
        os.delayed.pop_front();
    }
}

void SiblingMessenger::messageArrived(const smem_signal_t& s) {
    const uint64_t off = s.value();
    SM_TRACE(" ID ", my_sibling_id_, ": Got message at: ", off, " (from ", s.from, ")");
    // A sender that died wrote its last signals before its end was seen;
    // those read meanwhile are still read, these come after its area went.
    if (SiblingImplementation* l = findLink(s.from);
        l != nullptr && l->sender_gone && !knowsAreaOf(s.from)) {
        SM_TRACE(" ID ", my_sibling_id_, ": dropping message at ", off, " of gone sibling ",
                 s.from);
        return;
    }
    blocks_.checkOffset(off);
    // A sibling may be told of this process before this process is told of
    // it: its messages wait for its introduction, which brings its area.
    // The wait is short, as long as the parent takes to write one signal:
    // a sender that goes on past a few messages without being introduced
    // is no sibling this process will hear of, and its flood must not grow
    // the store without end.
    if (parent_ == nullptr && s.from != 0 && s.from != my_sibling_id_ &&
        !knowsAreaOf(s.from)) {
        std::deque<smem_signal_t>& held = early_messages_[s.from];
        if (held.size() >= kMostEarlyMessages)
            error::assertFail(
                cat("Message at ", off, " from ", s.from, " lies outside the area of its sender"));
        SM_TRACE(" ID ", my_sibling_id_, ": message from ", s.from,
                 " waits for the introduction of its sender");
        held.push_back(s);
        return;
    }
    // The block must lie inside the sender's area before its bytes are lent,
    // and its header before it is read: a signal may name any offset of the
    // pool, its last bytes too, whose header would lie past the mapping.
    auto area = write_areas_.upper_bound(off);
    uint64_t areaEnd = 0;
    bool headerInside = false;
    if (area != write_areas_.begin()) {
        --area;
        areaEnd = area->first + area->second.size;
        headerInside = area->second.sibling == s.from && off + smem::kBlockHeaderSize <= areaEnd;
    }
    if (!headerInside)
        error::assertFail(
            cat("Message at ", off, " from ", s.from, " lies outside the area of its sender"));
    const uint64_t length = blocks_.length(off);
    if (length == 0 || length > areaEnd - off - smem::kBlockHeaderSize)
        error::assertFail(cat("Message at ", off, " of length ", length, " from ", s.from,
                              " lies outside the area of its sender"));
    rmsgs_.push_back(rmsg_t{s.from, off, length, next_seq_++});
    smQueueUpdated(*addSibling(s.from).istream);
}

bool SiblingMessenger::knowsAreaOf(int id) const {
    return std::any_of(write_areas_.begin(), write_areas_.end(),
                       [id](const auto& e) { return e.second.sibling == id; });
}

void SiblingMessenger::deliverEarlyMessages(int id) {
    auto it = early_messages_.find(id);
    if (it == early_messages_.end()) return;
    std::deque<smem_signal_t> held = std::move(it->second);
    early_messages_.erase(it);
    for (const smem_signal_t& s : held) messageArrived(s);
}

void SiblingMessenger::smQueueUpdated(SiblingImplementation::SiblingIStream& is) {
    SiblingImplementation& link = *is.link;
    const int s = link.id;
    if (is.bytes_read != 0) {
        SM_TRACE_PLAIN("smQueueUpdated[", s, "] in read");
        return;
    }
    if (is.curr_msg == rmsgs_.end()) {
        is.curr_msg = std::find_if(rmsgs_.begin(), rmsgs_.end(),
                                   [s](const rmsg_t& m) { return m.sibling == s; });
    }
    is.ready = is.curr_msg != rmsgs_.end();
    some_sibling_.ready = !rmsgs_.empty();
    if (link.owes_shutdown_ack && !hasPending(link)) {
        SM_TRACE(": ID: ", my_sibling_id_, " got ack for all messages, allowing ", s,
                 " to shutdown");
        link.owes_shutdown_ack = false;
        try {
            sendToParent(control(smem::CODE_ACK_SHUTDOWN, s));
        } catch (const ENoConnection&) {
        }
        shutdownComms(link);
        // While the acknowledgement was owed the stream did not follow the
        // room of the area; from now on a write to the sibling takes the
        // path of one that is not reachable, and must not wait for room
        // that came meanwhile.
        link.ostream.ready = link.process_error || !blocks_.full();
    }
}

bool SiblingMessenger::hasPending(const SiblingImplementation& link) const {
    const int s = link.id;
    if (!link.unordered.empty()) return true;
    for (const rmsg_t& m : rmsgs_) {
        if (m.sibling == s) return true;
    }
    for (const auto& e : ordered_) {
        if (e.first == s) return true;
    }
    // A message the sibling has not read yet may still get its answer, and
    // the answer needs the sibling's area: it is let go only once it has
    // read everything (messages that wait for a connection never reach it).
    const std::deque<uint64_t>& delayed = link.ostream.delayed;
    for (const auto& [off, id] : unacked_) {
        if (id == s && std::find(delayed.begin(), delayed.end(), off) == delayed.end())
            return true;
    }
    return false;
}

bool SiblingMessenger::owesAnswerTo(const SiblingImplementation& link) const {
    if (!link.writer.open || link.process_error) return false;
    if (!link.held_acks.empty()) return true;
    return std::any_of(rmsgs_.begin(), rmsgs_.end(), [&link](const rmsg_t& m) {
        return m.sibling == link.id && m.length != 0;
    });
}

std::size_t SiblingMessenger::SiblingImplementation::SiblingIStream::readBegin(const char*& data) {
    SiblingMessenger& m = *link->sm;
    const int s = link->id;
    if (!ready) throw ENotReady(this);
    if (link->process_error && (curr_msg == m.rmsgs_.end() || m.rmsgs_.empty())) {
        SM_TRACE(" IStream for ID ", s, " will throw EOS because we have",
                 " process error and no messages left");
        throw EEndOfStream(this, "readBegin had empty queue and process error");
    }
    if (curr_msg != m.rmsgs_.end() && curr_msg->offset == 0 && curr_msg->length == 0) {
        SM_TRACE(" IStream for ID ", s, " will throw EOS because we have", " the null message");
        throw EEndOfStream(this, "readBegin encountered the null message");
    }
    if (!m.rmsgs_.empty() && m.rmsgs_.front().sibling == s && m.rmsgs_.front().length == 0 &&
        link->process_error)
        error::throwSystemError(cat("Sibling ", s, " terminated unexpectedly"));
    if (m.rmsgs_.empty()) {
        if (curr_msg != m.rmsgs_.end())
            error::assertFail(
                cat("rmsgs empty (", 1, ") and curr_msg are out of sync for sibling: ", s));
        error::assertFail(cat("rmsgs empty in SiblingIStream::readBegin() for sibling: ", s));
    }
    if (curr_msg == m.rmsgs_.end()) error::assertFail("curr_msg does not hold a message for us");
    if (bytes_read >= curr_msg->length)
        error::assertFail(cat("Message not larger than number of bytes read ", bytes_read));
    data = reinterpret_cast<const char*>(m.blocks_.base() + curr_msg->offset +
                                         smem::kBlockHeaderSize + bytes_read);
    return curr_msg->length - bytes_read;
}

void SiblingMessenger::SiblingImplementation::SiblingIStream::readCommit(std::size_t n) {
    SiblingMessenger& m = *link->sm;
    if (m.rmsgs_.empty() || curr_msg == m.rmsgs_.end())
        error::assertFail("Read committed with no messages in queue");
    if (n > curr_msg->length - bytes_read)
        error::assertFail("Cannot commit more read data than what there was");
    bytes_read += n;
    if (bytes_read < curr_msg->length) return;
    m.sendAck(curr_msg->sibling, curr_msg->offset);
    m.rmsgs_.erase(curr_msg);
    curr_msg = m.rmsgs_.end();
    bytes_read = 0;
    m.smQueueUpdated(*this);
    m.answerProbeIfDue();
}

void SiblingMessenger::SiblingImplementation::SiblingIStream::consumeEndOfStream() {
    SiblingMessenger& m = *link->sm;
    if (curr_msg == m.rmsgs_.end() || curr_msg->offset != 0 || curr_msg->length != 0) return;
    m.rmsgs_.erase(curr_msg);
    curr_msg = m.rmsgs_.end();
    m.smQueueUpdated(*this);
    m.answerProbeIfDue();
}

void SiblingMessenger::sendAck(int id, uint64_t off) {
    const smem_signal_t ack = smem_signal_t::valued(smem::KIND_ACK_MESSAGE_AT, off, my_sibling_id_);
    // While this child shuts down, a sibling lets it go once every message
    // of it is acknowledged, and then forgets this process's area: an
    // answer that came after the acknowledgement would be lost. So the
    // acknowledgement waits for the end of the turn, after the answer.
    if (parent_ == nullptr && id != 0 && shutdown_ && !shutdown_->acknowledged) {
        addSibling(id).held_acks.push_back(ack);
        owedAtTurnEnd(this);
        return;
    }
    // A loop that ends its turns in waits lets it wait for the next
    // message to the sibling, which under load comes within a turn or two:
    // one write, and one wake of the sibling, fewer for every answer
    // taken. The sibling's block stays taken that much longer, and never
    // past kAckDelay.
    if (mayDeferAck(id)) {
        SiblingImplementation& link = addSibling(id);
        link.deferred_acks.push_back(ack);
        if (!acks_deferred_) {
            acks_deferred_ = true;
            acks_due_ = utime_add(utime_now(), kAckDelay);
            owedBy(acks_due_, this);
        }
        return;
    }
    try {
        queueMessage(addSibling(id), ack);
    } catch (const ENoConnection&) {
        SM_TRACE(" Lost connection on ACK of message at offset ", off, " for sibling ", id);
    }
}

bool SiblingMessenger::mayDeferAck(int id) const {
    // Not the daemon's, nor to it, nor while anyone involved shuts down:
    // a shutdown waits for the acknowledgements, in an order of its own.
    if (!turnsEndInWaits() || parent_ != nullptr || id == 0 || shutdown_) return false;
    const SiblingImplementation* link = findLink(id);
    return link != nullptr && link->writer.open && !link->process_error &&
           !link->owes_shutdown_ack && !link->shutting_down_normally && !link->sender_gone;
}

void SiblingMessenger::releaseDeferredAcks(SiblingImplementation& link) {
    if (link.deferred_acks.empty()) return;
    for (const smem_signal_t& ack : link.deferred_acks) link.unordered.push_back(ack);
    link.deferred_acks.clear();
    owedAtTurnEnd(this);
}

void SiblingMessenger::releaseDeferredAcks() {
    if (!acks_deferred_) return;
    acks_deferred_ = false;
    notOwedBy(this);
    for (auto& [id, l] : links_) {
        if (l->writer.open && !l->process_error)
            releaseDeferredAcks(*l);
        else
            l->deferred_acks.clear();
    }
}

void SiblingMessenger::releaseBlock(uint64_t off) {
    if (key_blocks_.erase(off) != 0) {
        std::memset(blocks_.base() + off + smem::kBlockHeaderSize, 0, blocks_.length(off));
    }
    blocks_.release(off);
}

void SiblingMessenger::ackArrived(const smem_signal_t& s) {
    SiblingImplementation& link = addSibling(s.from);
    if (link.owes_shutdown_ack && link.process_error) {
        SM_TRACE_PLAIN("ID ", my_sibling_id_, " discarding ACK from dead sibling ", s.from);
        return;
    }
    if (unacked_.erase(s.value()) == 0)
        error::assertFail("Not one of my messages: " + signalToString(s));
    releaseBlock(s.value());
    // The last message a leaving sibling had to read may have been this one.
    if (link.owes_shutdown_ack) smQueueUpdated(*link.istream);
}

}  // namespace io
