#include "server/netscan/multi_job_process.h"

#include <arpa/inet.h>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "common/text.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/netscan/scan_context.h"
#include "server/netscan/scan_log.h"

namespace netscan {

namespace {

constexpr int kTimeoutSeconds = 20;

std::string dotted(uint32_t address) { return formatIPv4(ntohl(address)); }

io::ProcessDescription childDescription(const std::string& program) {
    io::ProcessDescription desc(program);
    desc.stdinMode = io::ProcessDescription::PIPE;
    desc.stdoutMode = io::ProcessDescription::PIPE;
    desc.stderrMode = io::ProcessDescription::INHERIT;
    desc.overlappedPipes = true;
    desc.priority = 0;
    return desc;
}

}  // namespace

int32_t& icmpSerialCounter() {
    static int32_t counter = 0;
    return counter;
}

// ---- MultiJobProcess ----

MultiJobProcess::MultiJobProcess(const std::string& program) {
    process_ = std::make_unique<io::Process>(childDescription(program));
    stream_ =
        std::make_unique<protocol::ioprim>(&process_->stdoutStream(), &process_->stdinStream());
    watchUnderlying(&process_->stdoutStream(), true);
    reading_ = true;
}

MultiJobProcess::~MultiJobProcess() {
    if (reading_) watchUnderlying(&process_->stdoutStream(), false);
}

void MultiJobProcess::end() { process_->kill(); }

void MultiJobProcess::fail() {
    if (reading_) {
        watchUnderlying(&process_->stdoutStream(), false);
        reading_ = false;
    }
    try {
        process_->kill();
    } catch (const error::Exception&) {
        // A child that is gone already needs no killing.
    }
}

// ---- ICMP ----

void IcmpProcess::underlyingIsReady(io::Selectable* s) {
    if (s != &process_->stdoutStream()) return;
    try {
        std::unique_ptr<queues::event> e;
        *stream_ >> e;
        if (e == nullptr) error::assertFail("Subprocess sent NULL event");
        switch (e->type) {
            case queues::SYSTEM_LOG_REQUEST: {
                const auto& line =
                    static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload;
                if (logEnabled(static_cast<uint32_t>(line.log_type))) {
                    log_message("(ICMP) " + line.msg, line.log_type);
                }
                break;
            }
            case queues::REQUEST_SERVER_CONFIGURATION: {
                // Answered from this program's own copy of the settings.
                *stream_ << queues::event_of<queues::SERVER_CONFIGURATION>(0, e->inresponse,
                                                                           config);
                stream_->flush();
                break;
            }
            case queues::ICMP_ECHO_REPLY: {
                const auto& reply =
                    static_cast<queues::event_of<queues::ICMP_ECHO_REPLY>&>(*e).payload;
                if (logEnabled(kScanDebug)) {
                    log_message("Got stats for " + tql::id_t::toString(reply.id), kScanDebug);
                }
                auto it = jobs.find(reply.serial);
                if (it != jobs.end()) {
                    it->second->hasResult().ready = true;
                    jobs.erase(it);
                } else if (logEnabled(kScanDebug)) {
                    log_message("IcmpScanJob::handleReply(): ignoring unknown reply key: \"" +
                                    std::to_string(reply.serial) + "\"",
                                kScanDebug);
                }
                break;
            }
            default:
                log_message("Got unexpected request (" + queues::eventTypeName(e->type) +
                            ") from ICMP checker");
                break;
        }
    } catch (const error::Exception& e) {
        log_message("I/O error communicating with ICMP checker: " + e.text());
        fail();
    }
}

IcmpScanJob::IcmpScanJob(ScanContext& context, uint32_t address, tql::id_t node, uint32_t variant)
    : ScanJob(context, address, std::move(node), 0, variant),
      process_([&]() -> IcmpProcess& {
          if (context.icmpProcess == nullptr) {
              auto p = std::make_unique<IcmpProcess>(context.icmpProgram);
              p->config = context.config;
              context.icmpProcess = std::move(p);
          }
          return static_cast<IcmpProcess&>(*context.icmpProcess);
      }()),
      serial_(icmpSerialCounter()++) {
    hasResult_ = std::make_unique<HasResult>(&process_, "IcmpScanJob::HasResult");
    if (logEnabled(kScanDebug)) {
        log_message("Creating ICMP job for node: " + dotted(address_), kScanDebug);
    }
    if (!process_.jobs.emplace(serial_, this).second) error::assertFail("Serial is not unique");
    timeout_.deadline = utime_add(context_.clock(), utime{kTimeoutSeconds, 0});
    if (logEnabled(kScanDebug)) {
        log_message(
            "Scan ICMP " + dotted(address_) + " try " + std::to_string(variant_) + " started",
            kScanDebug);
    }
    try {
        remcheck::Icmp_Request_Data request;
        request.cmd = 0;
        request.addr.addr = address_;
        request.serial = serial_;
        request.good_time = 5000;
        request.acceptable_time = 7000;
        request.max_attempts = 3;
        process_.stream() << queues::event_of<queues::ICMP_REQUEST>(-1, 0, request);
        process_.stream().flush();
    } catch (const error::Exception& e) {
        log_message("I/O error in initial communication with ICMP checker: " + e.text());
        process_.fail();
    }
    watch(true, hasResult_.get());
}

IcmpScanJob::~IcmpScanJob() {
    auto it = process_.jobs.find(serial_);
    if (it != process_.jobs.end() && it->second == this) process_.jobs.erase(it);
    hasResult_.reset();
}

void IcmpScanJob::handle(io::Selectable* ready) {
    if (ready == hasResult_.get()) {
        hasResult_->ready = false;
        reportSuccess({});
    } else if (ready != &timeout_) {
        error::assertFail("IcmpScanJob::handle() got unknown selectable: " + ready->name());
    }
    done_ = true;
}

// ---- Generic TCP ----

void GentcpProcess::underlyingIsReady(io::Selectable* s) {
    if (s != &process_->stdoutStream()) return;
    try {
        std::unique_ptr<queues::event> e;
        *stream_ >> e;
        if (e == nullptr) error::assertFail("Subprocess sent NULL event");
        switch (e->type) {
            case queues::SYSTEM_LOG_REQUEST: {
                const auto& line =
                    static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload;
                if (logEnabled(static_cast<uint32_t>(line.log_type))) {
                    log_message("GenTCP: " + line.msg, line.log_type);
                }
                break;
            }
            case queues::SCAN_RESULT: {
                const auto& result =
                    static_cast<queues::event_of<queues::SCAN_RESULT>&>(*e).payload;
                const std::string key =
                    "\"" + dotted(result.ip.addr) + "," + std::to_string(result.port) + "\"";
                const std::optional<uint16_t> port = ports::portOf(result.port);
                auto it = port ? jobs.find({ntohl(result.ip.addr), *port}) : jobs.end();
                if (it == jobs.end()) {
                    if (logEnabled(kScanDebug)) {
                        log_message(
                            "GentcpScanJob::handleReply(): ignoring unknown reply key: " + key,
                            kScanDebug);
                    }
                    break;
                }
                GentcpScanJob* job = it->second;
                if (result.ok) {
                    job->reportSuccess({});
                    if (logEnabled(kScanDebug)) {
                        log_message("GentcpScanJob::handleReply(): got reply for " + key,
                                    kScanDebug);
                    }
                } else if (logEnabled(kScanDebug)) {
                    log_message("GentcpScanJob::handleReply(): got no reply for " + key,
                                kScanDebug);
                }
                job->hasResult().ready = true;
                jobs.erase(it);
                break;
            }
            default:
                throw error::EFatal("Got message from child that didn't make sense (ev->type = " +
                                    std::to_string(e->type) + ").");
        }
    } catch (const error::Exception& e) {
        log_message("I/O error reading from gentcp checker: " + e.text());
        fail();
    }
}

GentcpScanJob::GentcpScanJob(ScanContext& context, uint32_t address, tql::id_t node, uint16_t port,
                             uint32_t variant)
    : ScanJob(context, address, std::move(node), port, variant),
      process_([&]() -> GentcpProcess& {
          if (context.gentcpProcess == nullptr) {
              context.gentcpProcess = std::make_unique<GentcpProcess>(context.gentcpProgram);
          }
          return static_cast<GentcpProcess&>(*context.gentcpProcess);
      }()),
      key_(ntohl(address), port) {
    hasResult_ = std::make_unique<HasResult>(&process_, "GentcpScanJob::HasResult");
    // A second job for the same key leaves the first in place; it ends at
    // its time-out.
    process_.jobs.emplace(key_, this);
    timeout_.deadline = utime_add(context_.clock(), utime{kTimeoutSeconds, 0});
    try {
        scan::Scan_Request_Data request;
        request.ip.addr = address_;
        request.port = port_;
        process_.stream() << queues::event_of<queues::SCAN_REQUEST>(-1, 0, request);
        process_.stream().flush();
        watch(true, hasResult_.get());
        if (logEnabled(kScanDebug)) {
            log_message(
                "Scan GENTCP " + dotted(address_) + " try " + std::to_string(variant_) + " started",
                kScanDebug);
        }
    } catch (const error::Exception& e) {
        log_message("I/O error in initial communication with gentcp checker: " + e.text());
        process_.fail();
    }
}

GentcpScanJob::~GentcpScanJob() {
    auto it = process_.jobs.find(key_);
    if (it != process_.jobs.end()) process_.jobs.erase(it);
    hasResult_.reset();
}

void GentcpScanJob::handle(io::Selectable* ready) {
    if (ready != hasResult_.get() && ready != &timeout_) {
        error::assertFail("GentcpScanJob::handle() got unknown selectable: " + ready->name());
    }
    finished_ = true;
}

}  // namespace netscan
