#include "server/remcheck/icmp_link.h"

#include "common/errors.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "platform/socket.h"

namespace remcheck {

namespace {

constexpr uint32_t kCheckAttempts = 555;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

}  // namespace

IcmpCheckProcess::IcmpCheckProcess(Loop& loop, ResultSink& subscriber,
                                   const control::Server_Configuration_Fields& config,
                                   meter::Group* group, const std::string& program)
    : loop_(loop),
      subscriber_(subscriber),
      config_(config),
      queueMetric_(group, "pqueue", "packets", "Packets in queue for ICMP checker sub-process",
                   [this] { return static_cast<uint64_t>(pending_.size()); }),
      xmitMetric_(group, "xmit", "packets", "Number of echo request packets transmitted"),
      recvMetric_(group, "recv", "packets", "Number of echo reply packets received"),
      cancelMetric_(group, "cancel", "packets",
                    "Number of echo request packet transmissions cancelled") {
    io::ProcessDescription desc(program);
    desc.stdinMode = io::ProcessDescription::PIPE;
    desc.stdoutMode = io::ProcessDescription::PIPE;
    desc.stderrMode = io::ProcessDescription::INHERIT;
    desc.overlappedPipes = true;
    desc.priority = 0;
    try {
        process_ = std::make_unique<io::Process>(desc);
    } catch (const error::Exception& e) {
        // A child that cannot start (not executable by this user, say) is
        // the failed state from the start: the other checks run on.
        log_message("Error when starting ICMP checker: " + e.text() +
                    ". Will fail all ICMP checks");
        failed_ = true;
        return;
    }
    stream_ =
        std::make_unique<protocol::ioprim>(&process_->stdoutStream(), &process_->stdinStream());
    loop_.add(&process_->stdoutStream(), this);
    reading_ = true;
}

IcmpCheckProcess::~IcmpCheckProcess() {
    if (!process_) return;
    if (reading_) loop_.remove(&process_->stdoutStream());
    if (loop_.keyOf(&process_->stdinStream()) != nullptr) loop_.remove(&process_->stdinStream());
}

void IcmpCheckProcess::submit(const remcheck_conf& check) {
    queues::event_of<queues::ICMP_REQUEST> request(-1, 0);
    remcheck::Icmp_Request_Data& r = request.payload;
    r.cmd = 0;
    r.addr = check.addr;
    r.id = check.id;
    r.good_time = check.warnIfAbove;
    r.acceptable_time = check.alertIfAbove;
    r.max_attempts = 1;
    auto attempts = check.properties.find(kCheckAttempts);
    if (attempts != check.properties.end() && attempts->second)
        r.max_attempts = static_cast<uint32_t>(integerOf(*attempts->second));
    if (logEnabled(kDebug))
        log_message("Pushing ICMP check " + idText(check.id) + " (host " + check.host +
                        ") to the sub process scheduling queue",
                    kDebug);
    ++serial_;
    r.serial = serial_;
    if (!inFlight_.emplace(idText(check.id), serial_).second)
        error::assertFail("Doubly issued ping request for " + idText(check.id));
    if (!process_) {
        // No child and so no writable side to drain the queue at: the
        // request is dropped as the writable side would drop it.
        inFlight_.erase({idText(check.id), serial_});
        log_message("Not performing ICMP check on " + platform::dottedAddress(r.addr.addr) +
                    " because of ICMP checker failure");
        return;
    }
    if (pending_.empty()) loop_.add(&process_->stdinStream(), this);
    pending_.push_back(std::move(request));
}

void IcmpCheckProcess::handleEvent(io::Selectable* ready) {
    if (ready == &process_->stdoutStream()) {
        readChild();
    } else if (ready == &process_->stdinStream()) {
        writeChild();
    } else {
        error::assertFail("IcmpCheckProcess called with unknown selectable");
    }
}

void IcmpCheckProcess::readChild() {
    std::unique_ptr<queues::event> e;
    try {
        *stream_ >> e;
    } catch (const error::Exception& ex) {
        log_message("Error when reading from ICMP checker: " + ex.text() +
                    ". Will fail all ICMP checks");
        loop_.remove(&process_->stdoutStream());
        reading_ = false;
        failed_ = true;
        return;
    }
    if (!e) return;
    switch (e->type) {
        case queues::SYSTEM_LOG_REQUEST:
            relayLog(static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload);
            break;
        case queues::REQUEST_SERVER_CONFIGURATION:
            sendConfiguration(*e);
            break;
        case queues::ICMP_ECHO_REPLY:
            echoReply(static_cast<queues::event_of<queues::ICMP_ECHO_REPLY>&>(*e).payload);
            break;
        default:
            error::assertFail("The icmp sub process sent an unknown message");
    }
}

void IcmpCheckProcess::relayLog(const control::Log_Request_Data& line) {
    if (logEnabled(static_cast<uint32_t>(line.log_type)))
        log_message("(ICMP) " + line.msg, line.log_type);
}

void IcmpCheckProcess::sendConfiguration(const queues::event& request) {
    *stream_ << queues::event_of<queues::SERVER_CONFIGURATION>(0, request.inresponse, config_);
    stream_->flush();
}

void IcmpCheckProcess::echoReply(const remcheck::Icmp_Echo_Reply_Data& reply) {
    if (logEnabled(kDebug)) log_message("Got stats for " + idText(reply.id), kDebug);
    inFlight_.erase({idText(reply.id), static_cast<uint16_t>(reply.serial)});
    ++recvMetric_;
    subscriber_.check_returned(reply.stats);
}

void IcmpCheckProcess::writeChild() {
    if (!pending_.empty()) {
        const auto& request = pending_.front();
        if (failed_) {
            log_message("Not performing ICMP check on " +
                        platform::dottedAddress(request.payload.addr.addr) +
                        " because of ICMP checker failure");
        } else {
            try {
                *stream_ << request;
                stream_->flush();
                if (request.payload.cmd == 0) ++xmitMetric_;
            } catch (const error::Exception& e) {
                // A child that is gone takes no more requests; its output
                // tells the rest.
                log_message("Error when writing to ICMP checker: " + e.text() +
                            ". Will fail all ICMP checks");
                failed_ = true;
            }
        }
        pending_.pop_front();
    }
    if (pending_.empty()) loop_.remove(&process_->stdinStream());
}

}  // namespace remcheck
