// Records that the messenger tests exchange, and the non-blocking writer
// and reader that carry them over the messenger's byte streams. Shared by
// the test parent and the child program.
//
// A record: u32 type, u32 seq, u32 length, u32 arg, then length payload
// bytes. The records are a byte stream: one record may span several
// messages and one message may hold parts of several records.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "io/exceptions.h"
#include "io/sibling_messenger.h"
#include "io/smem_pool.h"

namespace smemtest {

enum RecordType : uint32_t {
    DATA = 1,      // sibling to sibling; arg = sender; payload pattern checked
    CMD_SEND = 2,  // parent to child: payload u32 count, min, max, seed, then target ids
    CMD_SHUTDOWN = 3,
    DONE = 4,       // child to parent: a CMD_SEND is fully committed; arg = failures
    HELLO = 5,      // child to parent when its area is known
    CMD_READ = 6,   // parent to child: arg 0 stops reading DATA, 1 resumes
    READING = 7,    // child to parent: a CMD_READ has taken effect; arg as in it
    CMD_STALL = 8,  // parent to child: stop the whole loop (the own FIFO too) until a
                    // byte arrives on standard input
    CMD_CHUNK = 9,  // parent to child: arg = the most bytes of one message from now on
};

struct Record {
    uint32_t type = 0;
    uint32_t seq = 0;
    uint32_t arg = 0;
    std::vector<uint8_t> payload;
};

inline uint8_t patternByte(uint32_t sender, uint32_t seq, std::size_t i) {
    return static_cast<uint8_t>(sender * 131 + seq * 31 + i * 7);
}

inline std::vector<uint8_t> encode(const Record& r) {
    std::vector<uint8_t> out(16 + r.payload.size());
    io::smem::store32(out.data(), r.type);
    io::smem::store32(out.data() + 4, r.seq);
    io::smem::store32(out.data() + 8, static_cast<uint32_t>(r.payload.size()));
    io::smem::store32(out.data() + 12, r.arg);
    if (!r.payload.empty()) std::memcpy(out.data() + 16, r.payload.data(), r.payload.size());
    return out;
}

inline Record dataRecord(uint32_t sender, uint32_t seq, std::size_t size) {
    Record r{DATA, seq, sender, std::vector<uint8_t>(size)};
    for (std::size_t i = 0; i < size; ++i) r.payload[i] = patternByte(sender, seq, i);
    return r;
}

inline bool dataIntact(const Record& r) {
    for (std::size_t i = 0; i < r.payload.size(); ++i) {
        if (r.payload[i] != patternByte(r.arg, r.seq, i)) return false;
    }
    return true;
}

// Bytes waiting to go to one sibling, written whenever its stream is ready.
class Outbox {
  public:
    void push(const std::vector<uint8_t>& bytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    void clear() { pending_.clear(); }

    // Writes while the stream takes bytes. Returns false when the stream
    // refused for good (the sibling is gone, or a shutdown).
    bool pump(io::OStream& os, std::size_t max_message = SIZE_MAX) {
        while (!pending_.empty() && os.isReady()) {
            char* area = nullptr;
            std::size_t room;
            try {
                room = os.writeBegin(area);
            } catch (const io::EEndOfStream&) {
                return false;
            }
            std::size_t n = std::min({room, pending_.size(), max_message});
            std::copy(pending_.begin(), pending_.begin() + n, area);
            pending_.erase(pending_.begin(), pending_.begin() + n);
            os.writeCommit(n);
        }
        return true;
    }

  private:
    std::deque<uint8_t> pending_;
};

// Collects the bytes of one sibling's input stream into records.
class Inbox {
  public:
    // Takes what the stream lends. Returns false at the end of the stream.
    bool pump(io::SiblingMessenger::SiblingRef& ref, std::vector<Record>& out) {
        io::IStream& is = ref.istream();
        while (is.isReady()) {
            const char* data = nullptr;
            std::size_t n;
            try {
                n = is.readBegin(data);
            } catch (const io::EEndOfStream&) {
                ref.consumeEndOfStream();
                return false;
            }
            buf_.insert(buf_.end(), data, data + n);
            is.readCommit(n);
            split(out);
        }
        return true;
    }

  private:
    void split(std::vector<Record>& out) {
        std::size_t pos = 0;
        while (buf_.size() - pos >= 16) {
            uint32_t len = io::smem::load32(buf_.data() + pos + 8);
            if (buf_.size() - pos < 16 + len) break;
            Record r;
            r.type = io::smem::load32(buf_.data() + pos);
            r.seq = io::smem::load32(buf_.data() + pos + 4);
            r.arg = io::smem::load32(buf_.data() + pos + 12);
            r.payload.assign(buf_.begin() + pos + 16, buf_.begin() + pos + 16 + len);
            out.push_back(std::move(r));
            pos += 16 + len;
        }
        buf_.erase(buf_.begin(), buf_.begin() + pos);
    }

    std::vector<uint8_t> buf_;
};

// What a receiver saw of one sender's DATA records.
struct SenderStats {
    uint32_t count = 0;
    uint32_t next_seq = 0;
    uint32_t out_of_order = 0;
    uint32_t corrupt = 0;
};

}  // namespace smemtest
