/*
 * Lets std::streambuf work directly in the buffers lent by the io streams. underflow borrows
 * unread bytes as the get area and overflow borrows free space as the put area; the active flags
 * say that such a loan is open. A loan ends with a commit of the bytes used, and the flag drops
 * right after it, so the same bytes are not committed again.
 */
#include "io/stream_buf.h"

#include <unistd.h>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"

namespace io {

namespace {

void reportToStderr(const std::string& where, const std::string& text) {
    std::string line = "I/O exception in io::StreamBuf::" + where + "(): " + text + "\n";
    std::cerr << line << std::flush;
}

}  // namespace

StreamBuf::StreamBuf(IStream* in, OStream* out, const utime& timeout)
    : in_(in), out_(out), timeout_(timeout) {}

utime StreamBuf::waitLimit() const {
    if (utime_equal(deadline_, utime_never)) return timeout_;
    // The deadline is a time of day while a wait takes a duration, so what is left is worked out
    // afresh for each wait.
    const utime left = utime_diff(deadline_, utime_now());
    return utime_after(left, timeout_) ? left : timeout_;
}

StreamBuf::~StreamBuf() {
    try {
        if (in_active_) {
            in_->readCommit(static_cast<std::size_t>(gptr() - eback()));
            in_active_ = false;
        }
        if (out_active_) {
            out_->writeCommit(static_cast<std::size_t>(pptr() - pbase()));
            out_active_ = false;
            waitReady(out_, waitLimit());
        }
    } catch (const error::Exception& e) {
        // A destructor must not throw: the bytes that could not be written
        // are reported and dropped.
        reportToStderr("~StreamBuf", e.text());
    }
}

StreamBuf::int_type StreamBuf::underflow() {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    try {
        if (in_active_) {
            // The get area is used up here, so this commits the whole loan; the pointers are
            // cleared because the stream may reuse the bytes.
            in_->readCommit(static_cast<std::size_t>(gptr() - eback()));
            in_active_ = false;
            setg(nullptr, nullptr, nullptr);
        }
        waitReady(in_, waitLimit());
        const char* data = nullptr;
        std::size_t n = in_->readBegin(data);
        if (n == 0) return traits_type::eof();
        in_active_ = true;
        // The get area is only read from.
        char* p = const_cast<char*>(data);
        setg(p, p, p + n);
        return traits_type::to_int_type(*p);
    } catch (const EEndOfStream&) {
        return traits_type::eof();
    } catch (const ETimeout&) {
        return traits_type::eof();
    } catch (const error::Exception& e) {
        reportToStderr("underflow", e.text());
        return traits_type::eof();
    }
}

StreamBuf::int_type StreamBuf::uflow() {
    int_type c = underflow();
    if (!traits_type::eq_int_type(c, traits_type::eof())) gbump(1);
    return c;
}

StreamBuf::int_type StreamBuf::overflow(int_type c) {
    if (out_active_) {
        out_->writeCommit(static_cast<std::size_t>(pptr() - pbase()));
        out_active_ = false;
        setp(nullptr, nullptr);
        waitReady(out_, waitLimit());
    }
    // A call with eof ends the output: the bytes written so far were committed above, and the
    // stream is closed after the wait.
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        waitReady(out_, waitLimit());
        out_->close();
        return traits_type::eof();
    }
    char* data = nullptr;
    std::size_t n = out_->writeBegin(data);
    // No room even now: eof makes the ostream set badbit, which io::iostream turns into an
    // exception.
    if (n == 0) return traits_type::eof();
    out_active_ = true;
    setp(data, data + n);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int StreamBuf::sync() {
    if (out_active_) {
        out_->writeCommit(static_cast<std::size_t>(pptr() - pbase()));
        out_active_ = false;
        setp(nullptr, nullptr);
        waitReady(out_, waitLimit());
    }
    return 0;
}

// StreamBuf is the first base, so it is complete when std::iostream receives the pointer to it.
iostream::iostream(IStream* in, OStream* out, const utime& timeout)
    : StreamBuf(in, out, timeout), std::iostream(static_cast<StreamBuf*>(this)) {
    exceptions(std::ios::badbit);
}

}  // namespace io
