// The tests' way into the sibling messenger: its signal machinery, which they
// drive with signals made up by hand, and the tables they check afterwards.
// The messenger's one friend; programs never include this.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "io/sibling_messenger.h"

namespace io {

struct SiblingMessengerTesting {
    using Link = SiblingMessenger::SiblingImplementation;

    explicit SiblingMessengerTesting(SiblingMessenger& messenger) : sm(messenger) {}

    // Handles one signal as if it had arrived on the own FIFO.
    void processSignal(const smem_signal_t& s) { sm.processSignal(s); }
    Link& addSibling(int id) { return sm.addSibling(id); }
    void openFifo(Link& link) { sm.openFifo(link); }
    void queueMessage(Link& link, const smem_signal_t& s) { sm.queueMessage(link, s); }
    void tryWrite(Link& link) { sm.tryWrite(link); }
    void sendAck(int id, uint64_t off) { sm.sendAck(id, off); }
    bool unavailable(int id) const { return sm.unavailable(id); }

    const PoolBlocks& blocks() const { return sm.blocks_; }
    // Blocks written and not yet acknowledged, by offset: the receiver's id.
    const std::map<uint64_t, int>& unacked() const { return sm.unacked_; }
    // Received messages not yet read to their end.
    const std::list<SiblingMessenger::rmsg_t>& rmsgs() const { return sm.rmsgs_; }
    const std::map<int, std::unique_ptr<Link>>& links() const { return sm.links_; }
    Link* unflushedSibling() const { return sm.unflushed_; }
    std::size_t orderedQueueSize() const { return sm.ordered_.size(); }
    bool shutdownStarted() const { return sm.shutdown_.has_value(); }
    const std::string& fifoNode() const { return sm.node_path_; }
    // Nothing written waits for an acknowledgement, nothing received for
    // its reader.
    bool settled() const { return sm.unacked_.empty() && sm.rmsgs_.empty(); }

    SiblingMessenger& sm;
    static constexpr std::size_t kMostEarlyMessages = SiblingMessenger::kMostEarlyMessages;
};

// Short for SiblingMessengerTesting(messenger).
inline SiblingMessengerTesting inside(SiblingMessenger& messenger) {
    return SiblingMessengerTesting(messenger);
}

}  // namespace io
