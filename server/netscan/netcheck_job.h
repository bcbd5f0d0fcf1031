// The service probes that need a protocol dialogue (HTTP, SMTP, POP3, IMAP,
// FTP, DNS and their TLS forms): each job starts its own kelvun-netcheck,
// hands it one check request and waits at most 4 seconds for the answer,
// the child's end and the end of its output. Once the answer is read the
// child's input is closed, so that it ends at once.
#pragma once

#include <memory>
#include <string>

#include "io/process.h"
#include "queues/ioprim.h"
#include "server/netscan/scan_job.h"

namespace netscan {

class NetcheckScanJob : public ScanJob {
  public:
    NetcheckScanJob(ScanContext& context, uint32_t address, tql::id_t node,
                    const std::string& program, int32_t service, uint16_t port, bool useSsl);
    ~NetcheckScanJob() override;

    void handle(io::Selectable* ready) override;
    bool isDone() override;
    void abort() override;

    io::Process& process() { return *process_; }

  private:
    void readMessage();
    void killChild();
    std::string where() const;

    std::unique_ptr<io::Process> process_;
    std::unique_ptr<protocol::ioprim> stream_;
    std::string program_;
    bool useSsl_;
    bool hasResult_ = false;
    bool exited_ = false;
    bool endOfStream_ = false;
    bool killed_ = false;
};

// The job for one of the dialogue ports (21, 25, 53, 80, 110, 143, 220,
// 443, 993, 995); null for any other port.
std::unique_ptr<ScanJob> makeNetcheckJob(ScanContext& context, uint32_t address,
                                         const tql::id_t& node, uint16_t port);

// Whether a check result means the service is there: an answer, also a
// bad or a slow one (0, 1, 2, 6, 9).
bool resultFound(int32_t result);

}  // namespace netscan
