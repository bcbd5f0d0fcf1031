// A scripted server for whole agents: it listens on loopback and serves
// every connection on a thread of its own, one after another. Each
// conversation skips the key agreement (the agent holds the master key and
// the hallmark kHallmark), passes both challenges and then answers what the
// agent asks: the time, its configuration (no checks), check-ins, downtime
// and the upgrade package. What it served is kept as a list of event texts
// that the tests wait on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentwire/ber_io.h"
#include "tests/client/loopback.h"
#include "tests/client/scripted_peer.h"

namespace agenttest {

inline const std::string kHallmark = "25d55ad283aa400af464c76d713c07ad";

class ScriptedServer {
  public:
    struct Script {
        int32_t frequency = 30;
        // The n-th check-in (from 1) is acknowledged.
        std::function<bool(int)> acknowledge = [](int) { return true; };
        // The n-th connection (from 1) is refused with a NACK.
        std::function<bool(int)> refuse = [](int) { return false; };
        // The n-th check-in (from 1) offers the upgrade package.
        std::function<bool(int)> upgrade = [](int) { return false; };
        std::string package;
    };

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        const uint64_t one = 1;
        EXPECT_EQ(::write(wake_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        thread_.join();
        ::close(wake_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return listener_.port(); }

    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }
    // The number of results of each check-in.
    std::vector<std::size_t> results() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    // Waits up to 60 seconds until the event has been served n times.
    bool waitFor(const std::string& event, std::size_t n = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t k = 0;
            for (const auto& e : events_) k += e == event;
            return k >= n;
        });
    }

  private:
    void note(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }

    void serve() {
        int connections = 0;
        for (;;) {
            pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Server server{agent::socket_adopt(fd), {}};
            converse(server, ++connections);
            if (server.io) server.io->close();
        }
    }

    // Every request is counted before it is answered: an agent that has
    // the answer may end (or a loop of it ask how many were served) at
    // once, and must find its request counted.
    void converse(Server& s, int connection) {
        if (script_.refuse(connection)) {
            if (!s.expect<protocol::ClientWants>()) return;
            protocol::NegotiateNack nack;
            nack.reason = "not now";
            note("refused");
            s.send(nack);
            return;
        }
        s.offers(514, true, true);
        if (!s.expect<protocol::NegotiateAck>()) return;
        s.hallmark = kHallmark;
        s.encrypt();
        if (!s.challenges()) return;
        for (;;) {
            std::unique_ptr<protocol::BerValue> m = s.receive();
            if (!m) return;
            if (dynamic_cast<protocol::ServerTimeReq*>(m.get()) != nullptr) {
                protocol::ServerTimeResp time;
                time.serverTimeSec = static_cast<int32_t>(::time(nullptr));
                s.send(time);
            } else if (dynamic_cast<protocol::ConfigureReq*>(m.get()) != nullptr) {
                protocol::ConfigureResp answer;
                answer.id = "7.42";
                answer.checkinFrequency = script_.frequency;
                note("configure");
                s.send(answer);
            } else if (auto* checkin = dynamic_cast<protocol::CheckinReq*>(m.get())) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    results_.push_back(checkin->results.size());
                }
                protocol::CheckinResp resp;
                ++checkins_;
                resp.checkinAck = script_.acknowledge(checkins_);
                resp.upgradeAvailable = script_.upgrade(checkins_);
                note("checkin");
                s.send(resp);
            } else if (auto* down = dynamic_cast<protocol::DowntimeReq*>(m.get())) {
                protocol::DowntimeResp resp;
                resp.success = true;
                resp.message = "down for " + std::to_string(down->downtimeInMinutes);
                note("downtime " + std::to_string(down->downtimeInMinutes));
                s.send(resp);
            } else if (dynamic_cast<protocol::UpgradeReq*>(m.get()) != nullptr) {
                protocol::UpgradeResp resp;
                resp.entryValue = 1;
                resp.packageData = script_.package;
                note("upgrade");
                s.send(resp);
            } else {
                note("unexpected");
                return;
            }
        }
    }

    Script script_;
    LoopbackListener listener_;
    int wake_ = -1;
    int checkins_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::size_t> results_;
    std::thread thread_;
};

}  // namespace agenttest
