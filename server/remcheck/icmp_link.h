// The link to kelvun-icmp, the one child that runs every ICMP echo check of
// this station. Due checks become ICMP_REQUEST events, queued here and
// written one per write readiness, so the pipe is never overfilled; the
// child's echo replies go to the subscriber as results.
//
// After the child's stream fails, ICMP checks stop until remcheck restarts:
// queued and later checks are dropped with a log line, never reported and so
// never scheduled again, and the child is not restarted. A child that
// cannot be started at all is that state from the start.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/meter.h"
#include "io/process.h"
#include "queues/ioprim.h"
#include "queues/messages.h"
#include "server/remcheck/handler.h"
#include "server/remcheck/netcheck_pool.h"
#include "tql/metrics.h"

namespace remcheck {

class IcmpCheckProcess : public Handler {
  public:
    // Starts program (kelvun-icmp) at high priority; group holds the
    // metrics.
    IcmpCheckProcess(Loop& loop, ResultSink& subscriber,
                     const control::Server_Configuration_Fields& config, meter::Group* group,
                     const std::string& program = "kelvun-icmp");
    // Closing the pipes ends the child; it is not killed.
    ~IcmpCheckProcess() override;

    // Queues a ping for the check, whose addr is filled in. A checkAttempts
    // that is not an integer raises errors::tql.
    void submit(const remcheck_conf& check);
    void handleEvent(io::Selectable* ready) override;

    bool failed() const { return failed_; }
    std::size_t queued() const { return pending_.size(); }
    // Only while a child was started.
    io::Process& process() { return *process_; }

  private:
    void readChild();
    void writeChild();
    void echoReply(const remcheck::Icmp_Echo_Reply_Data& reply);
    void sendConfiguration(const queues::event& request);
    void relayLog(const control::Log_Request_Data& line);

    Loop& loop_;
    ResultSink& subscriber_;
    const control::Server_Configuration_Fields& config_;
    std::unique_ptr<io::Process> process_;
    std::unique_ptr<protocol::ioprim> stream_;
    std::deque<queues::event_of<queues::ICMP_REQUEST>> pending_;
    // The check id as text, and the 16-bit serial.
    std::set<std::pair<std::string, uint16_t>> inFlight_;
    uint16_t serial_ = 0;
    bool failed_ = false;
    bool reading_ = false;
    meter::IntegerGaugeCallback queueMetric_;
    meter::IntegerCounter xmitMetric_;
    meter::IntegerCounter recvMetric_;
    meter::IntegerCounter cancelMetric_;
};

}  // namespace remcheck
