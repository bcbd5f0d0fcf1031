// The daemon's watch of the programs it started, so that a program that
// hangs is named where the operator looks. Two things are watched:
//
// - whether a program reads its messages: the daemon probes it through the
//   messenger, and it answers once it has read every message that came
//   before the probe (io::SiblingMessenger::probe). A probe unanswered for
//   the limit names the program once; its answer names it once more;
// - whether a program waits long for another's answer (a synchronous
//   request, which holds up everything else it serves): its wait record
//   in the pool says since when and for whom. A wait past the limit names
//   both once; its end names them once more. Waits of one program for one
//   peer that follow each other closer than a tick are one.
//
// The watch runs on the daemon's clock from a timer of its loop (tick,
// every period); the lines go to the server log.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/utime.h"
#include "io/smem_pool.h"

namespace kelvund {

class ProgramWatch {
  public:
    using Log = std::function<void(const std::string&)>;
    // The program file's name of a queue ("kelvun-tsdb"; "kelvund" for 0).
    using NameOf = std::function<std::string(int queue)>;

    // A program as a tick sees it.
    struct Seen {
        int id = 0;
        // Its probe can be sent and answered: its channel is up and has not
        // ended, and its shutdown has not begun.
        bool reachable = false;
        std::optional<io::SiblingWait> wait;
    };

    ProgramWatch(utime limit, Log log, NameOf nameOf);

    // How often tick runs: a quarter of the limit.
    utime period() const;
    // Looks at the programs at now; the ids of those to probe now (the
    // caller tells sent() of each probe that left).
    std::vector<int> tick(const utime& now, const std::vector<Seen>& programs);
    void sent(int id, const utime& now);
    // The program answered its probe at now.
    void answered(int id, const utime& now);

  private:
    struct State {
        std::optional<utime> probeSent;
        bool unreadNamed = false;
        bool waitNamed = false;
        int waitPeer = 0;
        utime waitBegan;
    };

    void lookAtWait(int id, State& s, const std::optional<io::SiblingWait>& wait, const utime& now);
    std::string seconds(const utime& from, const utime& to) const;

    utime limit_;
    Log log_;
    NameOf nameOf_;
    std::map<int, State> states_;
};

// The watch's limit: 10 s, or KELVUN_PROGRAM_WAIT_MS for the tests.
utime programWaitLimit();

}  // namespace kelvund
