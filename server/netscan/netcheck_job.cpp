#include "server/netscan/netcheck_job.h"

#include <arpa/inet.h>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/service_texts.h"
#include "io/exceptions.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/netscan/scan_context.h"
#include "server/netscan/scan_log.h"

namespace netscan {

namespace {

constexpr int kTimeoutSeconds = 4;

constexpr uint32_t kPropHttpStatusRegex = 542;
constexpr uint32_t kPropHttpContentRegex = 543;
constexpr uint32_t kPropUseSsl = 559;

struct service_job_t {
    uint16_t port;
    int32_t service;
    bool useSsl;
};

// HTTP 1, DNS 3, SMTP 4, POP3 5, FTP 7, IMAP 8.
constexpr service_job_t kServiceJobs[] = {
    {80, 1, false},  {443, 1, true},  {25, 4, false}, {110, 5, false}, {995, 5, true},
    {143, 8, false}, {220, 8, false}, {993, 8, true}, {21, 7, false},  {53, 3, false},
};

}  // namespace

bool resultFound(int32_t result) {
    return result == 0 || result == 1 || result == 2 || result == 6 || result == 9;
}

std::unique_ptr<ScanJob> makeNetcheckJob(ScanContext& context, uint32_t address,
                                         const tql::id_t& node, uint16_t port) {
    for (const service_job_t& s : kServiceJobs) {
        if (s.port == port) {
            return std::make_unique<NetcheckScanJob>(
                context, address, node, context.netcheckProgram, s.service, port, s.useSsl);
        }
    }
    return nullptr;
}

NetcheckScanJob::NetcheckScanJob(ScanContext& context, uint32_t address, tql::id_t node,
                                 const std::string& program, int32_t service, uint16_t port,
                                 bool useSsl)
    : ScanJob(context, address, std::move(node), port, 0), program_(program), useSsl_(useSsl) {
    io::ProcessDescription desc(program);
    desc.stdinMode = io::ProcessDescription::PIPE;
    desc.stdoutMode = io::ProcessDescription::PIPE;
    desc.stderrMode = io::ProcessDescription::INHERIT;
    desc.overlappedPipes = true;
    desc.priority = 0;
    process_ = std::make_unique<io::Process>(desc);
    stream_ =
        std::make_unique<protocol::ioprim>(&process_->stdoutStream(), &process_->stdinStream());
    try {
        remcheck::remcheck_conf check;
        check.host = formatIPv4(ntohl(address_));
        // The child connects to addr alone (host only names the server in
        // the request): left 0, every probe would reach this machine
        // instead of the target.
        check.addr.addr = address_;
        check.service = service;
        check.port = port_;
        check.frequency = 10;
        check.warnIfAbove = 10000;
        check.alertIfAbove = 20000;
        check.libssl = context_.config.libssl;
        check.properties[kPropHttpStatusRegex] =
            tql::property_string_t::create(kPropHttpStatusRegex, "^[23]..");
        check.properties[kPropHttpContentRegex] =
            tql::property_string_t::create(kPropHttpContentRegex, ".*");
        check.properties[kPropUseSsl] = tql::property_boolean_t::create(kPropUseSsl, useSsl_);
        *stream_ << queues::event_of<queues::CHECK_REQUEST>(-1, 0, check);
        stream_->flush();
        timeout_.deadline = utime_add(context_.clock(), utime{kTimeoutSeconds, 0});
    } catch (const error::Exception& e) {
        log_message("IO error while writing to " + program_ + " checking " + where() + ": " +
                    e.text());
        killChild();
    }
}

NetcheckScanJob::~NetcheckScanJob() {
    watch(false, &process_->stdoutStream());
    watch(false, process_.get());
    if (!exited_) {
        try {
            process_->kill();
        } catch (const error::Exception&) {
        }
    }
}

std::string NetcheckScanJob::where() const {
    return formatIPv4(ntohl(address_)) + ":" + std::to_string(port_);
}

void NetcheckScanJob::killChild() {
    try {
        process_->kill();
    } catch (const error::Exception& e) {
        log_message("Cannot kill " + program_ + " checking " + where() + ": " + e.text());
    }
    killed_ = true;
}

void NetcheckScanJob::abort() { killChild(); }

void NetcheckScanJob::handle(io::Selectable* ready) {
    if (ready == &process_->stdoutStream()) {
        readMessage();
    } else if (ready == &timeout_) {
        log_message(program_ + " checking " + where() + " timeout");
        killChild();
    } else if (ready == process_.get()) {
        if (endOfStream_ && !hasResult_) {
            log_message(program_ + " checking " + where() + " exited without reporting result");
        }
        if (!killed_) {
            int code = process_->exitCode();
            if (code != 0) {
                log_message(program_ + " checking " + where() + " terminiated with exit code " +
                            std::to_string(code));
            }
        }
        exited_ = true;
    } else {
        throw error::EFatal("NetcheckScanJob got unrecognized selectable: " + ready->name());
    }
}

void NetcheckScanJob::readMessage() {
    try {
        std::unique_ptr<queues::event> e;
        *stream_ >> e;
        if (e == nullptr) error::assertFail("Subprocess sent NULL event");
        if (logEnabled(kScanDebug)) {
            log_message(
                "Message " + queues::eventTypeName(e->type) + " from netscan child: " + where(),
                kScanDebug);
        }
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            const auto& line =
                static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload;
            if (logEnabled(static_cast<uint32_t>(line.log_type))) {
                log_message("Child: " + line.msg, line.log_type);
            }
        } else if (e->type == queues::CHECK_RESULT) {
            auto& stat = static_cast<queues::event_of<queues::CHECK_RESULT>&>(*e).payload;
            const std::string text = resultText(stat.result);
            if (resultFound(stat.result)) {
                if (logEnabled(kScanDebug)) {
                    log_message("Scan " + text + " for " + where(), kScanDebug);
                }
                reportSuccess(std::move(stat.result_strings));
            } else if (logEnabled(kScanDebug)) {
                log_message("Scan negative for " + where() + " (" + text + ")", kScanDebug);
            }
            hasResult_ = true;
            // The child runs until its input ends: ending it now ends the
            // probe with its answer instead of at the time-out.
            process_->stdinStream().close();
        } else {
            throw error::EFatal("Got message from child that didn't make sense (ev->type = " +
                                std::to_string(e->type) + ").");
        }
    } catch (const io::EEndOfStream&) {
        if (exited_ && !hasResult_) {
            log_message(program_ + " checking " + where() +
                        " ended stream without reporting result");
        }
        log_message(program_ + " checking " + where() + " reached end of stream...");
        endOfStream_ = true;
    } catch (const error::Exception& e) {
        endOfStream_ = true;
        log_message("IO error while reading from " + program_ + " checking " + where() + ": " +
                    e.text());
        killChild();
    }
}

bool NetcheckScanJob::isDone() {
    watch(!endOfStream_, &process_->stdoutStream());
    watch(!((hasResult_ && endOfStream_) || killed_), &timeout_);
    watch(!exited_, process_.get());
    return exited_ && endOfStream_;
}

}  // namespace netscan
