#include "io/sibling_messenger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/errors.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "io/selector.h"

namespace io {

std::ostream* SiblingMessenger::traceStream = nullptr;

namespace {

template <typename T>
std::string part(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "1" : "0";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else {
        return std::string(v);
    }
}

template <typename... A>
std::string cat(const A&... a) {
    std::string out;
    ((out += part(a)), ...);
    return out;
}

void traceLine(bool timed, const std::string& text) {
    std::ostream* out = SiblingMessenger::traceStream;
    if (out == nullptr) return;
    if (timed) *out << utime2str(utime_now(), "%a %b %d %H:%M:%S %Y", false);
    *out << text << '\n';
}

// The texts are built only when tracing is on.
#define SM_TRACE(...)                                                                    \
    do {                                                                                 \
        if (SiblingMessenger::traceStream != nullptr) traceLine(true, cat(__VA_ARGS__)); \
    } while (0)
#define SM_TRACE_PLAIN(...)                                                               \
    do {                                                                                  \
        if (SiblingMessenger::traceStream != nullptr) traceLine(false, cat(__VA_ARGS__)); \
    } while (0)

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Event types whose payload is key material: their blocks are wiped when
// they come back.
bool carriesKeyMaterial(const uint8_t* payload, uint64_t length) {
    if (length < 4) return false;
    uint32_t type = smem::load32(payload);
    return type == 138 || type == 139 || type == 140 || type == 189;
}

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
    smem::store32(base_, smem::kPoolMagic);
}

SiblingMessengerParent::~SiblingMessengerParent() = default;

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

SiblingMessenger::SiblingImplementation::SiblingIStream::SiblingIStream(SiblingImplementation* l)
    : StackedSelectableFront(l->sm), link(l), curr_msg(l->sm->rmsgs_.end()) {}

std::string SiblingMessenger::SiblingImplementation::SiblingIStream::name() const {
    return "SiblingIStream[" + std::to_string(link->id) + "]";
}

SiblingMessenger::SiblingImplementation::SiblingOStream::SiblingOStream(SiblingImplementation* l)
    : StackedSelectableFront(l->sm), link(l) {
    ready = l->sm->last_writable_;
}

std::string SiblingMessenger::SiblingImplementation::SiblingOStream::name() const {
    return "SiblingOStream[" + std::to_string(link->id) + "]";
}

SiblingMessenger::SiblingRef::SiblingRef(SiblingImplementation* link) : link_(link) {
    if (link_ != nullptr) ++link_->refcount;
}

SiblingMessenger::SiblingRef::SiblingRef(const SiblingRef& other) : SiblingRef(other.link_) {}

SiblingMessenger::SiblingRef& SiblingMessenger::SiblingRef::operator=(const SiblingRef& other) {
    if (this != &other) {
        if (other.link_ != nullptr) ++other.link_->refcount;
        drop();
        link_ = other.link_;
    }
    return *this;
}

SiblingMessenger::SiblingRef::~SiblingRef() { drop(); }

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
    blocks_.onWritable = [this](bool v) { setWritable(v); };
    if (my_sibling_id_ < kMinSiblingId || my_sibling_id_ > kMaxSiblingId)
        error::assertFail("my_sibling_id is out of range.");
    if (smem::load32(memory_->base()) != smem::kPoolMagic)
        error::assertFail("Wrong header of shared memory pool");
    setupFifo(fifoprefix + "." + std::to_string(my_sibling_id_));
    watchUnderlying(reader_.get(), true);
    SiblingImplementation& parent = addSibling(0);
    openFifo(parent);
    sendToParent(control(smem::CODE_I_AM_UP, 0));
}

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
    write_areas_[off] = write_area_t{0, size};
    blocks_.initBlocks(off, size);
}

SiblingMessenger::~SiblingMessenger() {
    // Nothing of this back may stay watched in a selector once it is gone.
    unflushed_ = nullptr;
    std::vector<SiblingImplementation*> watched(watched_writers_);
    for (SiblingImplementation* l : watched) watchWriter(*l, false);
    if (reader_) watchUnderlying(reader_.get(), false);
    links_.clear();
    reader_.reset();
    if (server_handle_ >= 0) close(server_handle_);
    if (!node_path_.empty()) unlink(node_path_.c_str());
}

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
    link.unordered.clear();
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
        if (signalKind(s) == MT_AckMessageAt)
            link.unordered.push_back(s);
        else
            ordered_.emplace_back(link.id, s);
        tryWrite(link);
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
    tryWrite(link);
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
    watchUnderlying(&link.writer, on);
    auto it = std::find(watched_writers_.begin(), watched_writers_.end(), &link);
    if (on && it == watched_writers_.end()) watched_writers_.push_back(&link);
    if (!on && it != watched_writers_.end()) watched_writers_.erase(it);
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
    if (m.shutdown_ && s != 0)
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
    blocks_.checkOffset(off);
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
    rmsgs_.push_back(rmsg_t{s.from, off, length});
    smQueueUpdated(*addSibling(s.from).istream);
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
    return false;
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
}

void SiblingMessenger::SiblingImplementation::SiblingIStream::consumeEndOfStream() {
    SiblingMessenger& m = *link->sm;
    if (curr_msg == m.rmsgs_.end() || curr_msg->offset != 0 || curr_msg->length != 0) return;
    m.rmsgs_.erase(curr_msg);
    curr_msg = m.rmsgs_.end();
    m.smQueueUpdated(*this);
}

void SiblingMessenger::sendAck(int id, uint64_t off) {
    try {
        queueMessage(addSibling(id),
                     smem_signal_t::valued(smem::KIND_ACK_MESSAGE_AT, off, my_sibling_id_));
    } catch (const ENoConnection&) {
        SM_TRACE(" Lost connection on ACK of message at offset ", off, " for sibling ", id);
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
}

// ---------------------------------------------------------------------------
// The dispatcher

void SiblingMessenger::processSignal(const smem_signal_t& s) {
    switch (signalKind(s)) {
        case MT_Undefined:
            error::assertFail("Got MT_Undefined");
        case MT_MessageAt:
            messageArrived(s);
            break;
        case MT_AckMessageAt:
            ackArrived(s);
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
    }
}

void SiblingMessenger::pushExtra(const smem_signal_t& s) {
    extras_.push_back(s);
    if (extras_.size() >= 3) {
        std::fprintf(stderr, "Too big a stack: \n");
        for (std::size_t i = 0; i < extras_.size(); ++i)
            std::fprintf(stderr, " %zu -> %d\n", i, static_cast<int>(signalKind(extras_[i])));
        std::fflush(stderr);
        std::abort();
    }
}

void SiblingMessenger::appendTriple(SiblingImplementation& link, uint64_t off, uint64_t size,
                                    int id) {
    queueMessages(link, smem_signal_t::valued(smem::KIND_EXTRA_OFFSET, off, my_sibling_id_),
                  smem_signal_t::valued(smem::KIND_EXTRA_SIZE, size, my_sibling_id_),
                  control(smem::CODE_SIBLING_AT, id));
}

void SiblingMessenger::iAmUp(const smem_signal_t& s) {
    if (parent_ == nullptr) error::assertFail("Got IAmUp but we're a child");
    const int x = s.from;
    uint64_t size = parent_->sliceSize(x);
    if (size % 8 != 0)
        error::assertFail(cat("Slice size for sibling id ", x, " is not 8 byte aligned!"));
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
    if (!write_areas_.emplace(off, write_area_t{x, size}).second)
        error::assertFail("Failed insert into write_areas");
    SM_TRACE(" Parent gave area at ", blocks_.mastart(), " of size ", blocks_.masize(), " to id ",
             x);
    appendTriple(link, blocks_.mastart(), blocks_.masize(), 0);
    new_siblings_.push(x);
    // What the parent wrote to x before it was up follows the introduction
    // (after the parent's own area, which x needs to read it).
    try {
        flushDelayed(link.ostream);
    } catch (const ENoConnection&) {
    }
}

void SiblingMessenger::siblingAt(const smem_signal_t& s) {
    const int x = s.argument();
    if (extras_.size() != 2)
        error::assertFail(cat("Stack size is ", extras_.size(), " on SiblingAt"));
    if (signalKind(extras_[0]) != MT_ExtraOffset) error::assertFail("No ExtraOffset on SiblingAt");
    if (signalKind(extras_[1]) != MT_ExtraSize) error::assertFail("No ExtraSize on SiblingAt");
    uint64_t off = extras_[0].value();
    uint64_t size = extras_[1].value();
    extras_.clear();
    if (!write_areas_.emplace(off, write_area_t{x, size}).second)
        error::assertFail("Failed insertion in into write_areas");
    if (x == my_sibling_id_) {
        blocks_.initBlocks(off, size);
        SM_TRACE(" ID: ", my_sibling_id_, " got write area ", blocks_.mastart());
    }
    if (my_sibling_id_ == 0 || x == 0) return;
    SM_TRACE(" ID: ", my_sibling_id_, " got notified about ID ", x, " being up.");
    SiblingImplementation& link = addSibling(x);
    try {
        openFifo(link);
        if (blocks_.mastart() != 0) link.ostream.ready = true;
        flushDelayed(link.ostream);
    } catch (const error::ESystemError&) {
        SM_TRACE(" ID: ", my_sibling_id_, " was unable to open the FIFO ", "to new sibling ", x,
                 " - will request it from the parent");
        siblingGone(link);
        try {
            sendToParent(control(smem::CODE_REQUEST_PEER, x));
        } catch (const ENoConnection&) {
        }
    }
}

void SiblingMessenger::requestPeer(const smem_signal_t& s) {
    if (parent_ == nullptr) error::assertFail("Got RequestPeer but we're a child");
    const int x = s.argument();
    SM_TRACE(" ID ", my_sibling_id_, ": Got request for peer: ", x);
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

void SiblingMessenger::initShutdown(const smem_signal_t& s) {
    const int x = s.argument();
    if (parent_ != nullptr) {
        SM_TRACE(" SP: parent notifying children of intention to shutdown ", "sibling ", x);
        std::set<int>& waiting = parent_->shutdownTable()[x];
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
                waiting.insert(a);
            } catch (const ENoConnection&) {
            }
        }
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
    SM_TRACE(" ID: ", my_sibling_id_, " child sibling notified of intent of shutdown of sibling ",
             x);
    if (!hasPending(*xl)) {
        shutdownComms(*xl);
        SM_TRACE(" Cleared SiblingMessenger state for ID ", x);
        sendToParent(control(smem::CODE_ACK_SHUTDOWN, x));
        return;
    }
    SM_TRACE(": Sibling: ", x, " has outstanding messages in InitShutdown");
    xl->owes_shutdown_ack = true;
}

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
        xl.shutting_down_normally = true;
        siblingGone(xl);
        parent_->releaseArea(x);
        return;
    }
    std::set<int>& waiting = parent_->shutdownTable()[x];
    if (waiting.erase(f) == 0) {
        SM_TRACE(" SP: Warning: Got unexpected acknowledge from ", f, " on shutdown of ", x);
        return;
    }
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

void SiblingMessenger::endOfStreamFor(SiblingImplementation& link) {
    rmsgs_.push_back(rmsg_t{link.id, 0, 0});
    smQueueUpdated(*link.istream);
}

void SiblingMessenger::siblingDiedSignal(const smem_signal_t& s) {
    if (parent_ != nullptr) error::assertFail("MT_SiblingDied not valid to parent");
    const int x = s.argument();
    SM_TRACE(" ID ", my_sibling_id_, " got MT_SiblingDied(", x, ")");
    std::vector<uint64_t> for_dead;
    for (const auto& [off, id] : unacked_) {
        if (id == x) for_dead.push_back(off);
    }
    for (uint64_t off : for_dead) {
        SM_TRACE(" ID ", my_sibling_id_, " AckMessage(", off, ") due to MT_SiblingDied");
        ackArrived(smem_signal_t::valued(smem::KIND_ACK_MESSAGE_AT, off, s.from));
    }
    SiblingImplementation& xl = addSibling(x);
    xl.process_error = true;
    xl.ostream.ready = true;
    // Messages that waited for the sibling are gone with it.
    xl.ostream.delayed.clear();
    endOfStreamFor(xl);
    // The released blocks stand in for acknowledgements: a shutdown that
    // waited only for them can end the input streams now.
    if (!for_dead.empty()) endStreamsWhenAcked();
}

void SiblingMessenger::siblingGone(SiblingImplementation& link) {
    const int s = link.id;
    SM_TRACE(" Sibling ", s, " siblingGone()");
    const bool parent_link = s == 0 || my_sibling_id_ == 0;
    if (parent_link && link.process_error) {
        SM_TRACE(" Double siblingGone() marking, exiting early.");
        return;
    }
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
    table.erase(s);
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

void SiblingMessenger::shutdownComms(SiblingImplementation& link) {
    const int s = link.id;
    if (parent_ != nullptr)
        SM_TRACE(" PARENT shutting down comms with ", s, " will report EOS");
    else
        SM_TRACE(" Sibling ", my_sibling_id_, " shutting down comms with ", s, " will report EOS");
    link.unordered.clear();
    ordered_.erase(std::remove_if(ordered_.begin(), ordered_.end(),
                                  [s](const auto& e) { return e.first == s; }),
                   ordered_.end());
    SM_TRACE_PLAIN("simpl ", s, " cleared outgoing queues and will ", "close FIFO");
    if (unflushed_ == &link) unflushed_ = nullptr;
    watchWriter(link, false);
    closeFifo(link);
    for (auto it = write_areas_.begin(); it != write_areas_.end(); ++it) {
        if (it->second.sibling == s) {
            write_areas_.erase(it);
            break;
        }
    }
}

void SiblingMessenger::siblingDied(int id) {
    if (my_sibling_id_ != 0) error::assertFail("siblingDied() called in non-parent");
    SiblingImplementation& link = addSibling(id);
    if (link.process_error) return;
    siblingGone(link);
}

SiblingMessenger::SiblingRef SiblingMessenger::takeNewSibling() {
    if (new_siblings_.ids.empty()) error::assertFail("takeNewSibling with no new sibling");
    int id = new_siblings_.ids.front();
    new_siblings_.ids.pop_front();
    new_siblings_.ready = !new_siblings_.ids.empty();
    return getSibling(id);
}

void SiblingMessenger::initiateShutdown() {
    SM_TRACE(" SiblingMessenger::initiateShutdown ", my_sibling_id_);
    if (shutdown_) error::assertFail("Shutdown already in progress...");
    shutdown_.emplace();
    sendToParent(control(smem::CODE_INIT_SHUTDOWN, my_sibling_id_));
}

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

void SiblingMessenger::completeShutdown() {
    SM_TRACE(" SiblingMessenger::completeShutdown ", my_sibling_id_);
    if (!shutdown_ || !shutdown_->acknowledged)
        error::assertFail("Protocol violation; premature completeShutdown()");
    if (shutdown_->completed) error::assertFail("Protocol violation; duplicate completeShutdown()");
    try {
        sendToParent(control(smem::CODE_ACK_SHUTDOWN, my_sibling_id_));
        shutdown_->completed = true;
        for (auto& [id, l] : links_) l->ostream.ready = false;
        SiblingImplementation* parent = findLink(0);
        auto parentPending = [&] {
            if (!parent->unordered.empty() || unflushed_ == parent) return true;
            for (const auto& e : ordered_) {
                if (e.first == 0) return true;
            }
            return false;
        };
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

}  // namespace io
