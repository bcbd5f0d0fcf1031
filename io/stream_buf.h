// Standard-stream adapters over a pair of io streams, for code that speaks
// line protocols. Every wait is a blocking io::waitReady with the adapter's
// time-out. Input failures read as end of file; output failures and
// time-outs propagate as exceptions.
#pragma once

#include <iostream>
#include <streambuf>

#include "common/utime.h"
#include "io/stream.h"

namespace io {

class StreamBuf : public std::streambuf {
  public:
    // The streams are not owned. timeout: utime_never waits without limit.
    StreamBuf(IStream* in, OStream* out, const utime& timeout = utime_never);
    ~StreamBuf() override;

    // From now on every wait also ends at this time of day (utime_never:
    // only the time-out limits it), so that a peer trickling bytes cannot
    // stretch one exchange past it.
    void setDeadline(const utime& at) { deadline_ = at; }
    // From now on each wait lasts at most this (utime_never: no limit but
    // the deadline), for an exchange that may keep a peer busier than the
    // rest.
    void setTimeout(const utime& timeout) { timeout_ = timeout; }

  protected:
    int_type underflow() override;
    int_type uflow() override;
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    IStream* in_;
    bool in_active_ = false;
    OStream* out_;
    bool out_active_ = false;
    // The time-out, shortened to what is left before the deadline.
    utime waitLimit() const;

    utime timeout_;
    utime deadline_ = utime_never;
};

class iostream : public StreamBuf, public std::iostream {
  public:
    // Output failures and time-outs are raised to the caller (badbit is in
    // the exception mask), as a flush must report them.
    iostream(IStream* in, OStream* out, const utime& timeout = utime_never);
};

}  // namespace io
