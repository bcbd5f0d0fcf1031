// A serial line (the GSM modem's) opened raw, with reads and writes that
// end as the time-outs of the port say: a read returns when its bytes are
// all there, when the gap after the last byte that arrived reaches the
// interval, or when the total time (constant + multiplier x bytes asked)
// is over, with whatever arrived; a write fails when it has not gone out
// within constant + multiplier x its length.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Milliseconds; a zero interval or total means no such limit.
struct CommTimeouts {
    uint32_t readInterval = 0;
    uint32_t readMultiplier = 0;
    uint32_t readConstant = 0;
    uint32_t writeMultiplier = 0;
    uint32_t writeConstant = 0;
};

class SerialPort {
  public:
    // The device of a port setting: "COMn" is /dev/ttyS(n-1), a setting
    // that starts with "/" is the device path itself (USB serial modems);
    // empty for anything else.
    static std::string devicePath(const std::string& setting);

    // Opens the port exclusively at speed, 8 data bits, no parity, one stop
    // bit, no flow control, modem lines ignored, DTR and RTS raised.
    // error::syserror "Error opening " + setting, or "Error calling
    // SetCommState" when the line cannot be set up (not a terminal, a speed
    // the system does not know).
    SerialPort(const std::string& setting, int32_t speed, const CommTimeouts& timeouts);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void setTimeouts(const CommTimeouts& timeouts) { timeouts_ = timeouts; }
    // Up to count bytes; empty when nothing arrived in time or the line
    // hung up. error::syserror "Error reading from port" on a failed read.
    std::string read(std::size_t count);
    // error::syserror "Error writing to port" when it fails or times out.
    void write(const std::string& bytes);

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    CommTimeouts timeouts_;
};

}  // namespace platform
