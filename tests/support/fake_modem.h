// A scripted GSM modem on a pseudo-terminal, for the tests of the modem
// dialogue: the program under test opens path() as its serial port; the
// modem, on a thread of the test, records every byte it receives and
// answers each scripted command with its reply. A step with an empty reply
// keeps silent; after the last step the modem says nothing more. It can
// also stop reading (so that the line fills up) or talk without end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeModem {
  public:
    struct Step {
        // Answered once the bytes received since the last step hold it.
        std::string command;
        std::string reply;
        // After replying, read nothing more.
        bool thenDeaf = false;
    };

    explicit FakeModem(std::vector<Step> script);
    // Says "RING\r\n" again and again, as fast as the line takes it.
    static FakeModem babbling();
    ~FakeModem();
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;

    // The device path of the program's end; empty when no terminal pair
    // could be made.
    const std::string& path() const { return path_; }
    // Every byte received so far.
    std::string received() const;
    // Waits (at most seconds) until the received bytes end with text.
    bool waitForReceived(const std::string& text, int seconds = 60) const;
    // The scripted steps answered so far.
    std::size_t answered() const;

  private:
    FakeModem(std::vector<Step> script, bool babble);
    void run();

    std::vector<Step> script_;
    bool babble_;
    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string received_;
    std::size_t step_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
