// The children that all jobs of one kind in a scan share: one kelvun-icmp
// for the echo tests and one kelvun-scantcp for the TCP connects. Each job
// holds a front of the shared child that the child's reply handler makes
// ready when the job's answer arrives; the answers are paired with the jobs
// by a key of the request (the serial for ICMP, address and port for TCP).
// A late answer finds no job and is ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "io/process.h"
#include "io/stacked.h"
#include "queues/ioprim.h"
#include "queues/server_configuration.h"
#include "server/netscan/scan_job.h"

namespace netscan {

class MultiJobProcess : public io::StackedSelectableBack {
  public:
    explicit MultiJobProcess(const std::string& program);
    ~MultiJobProcess() override;

    // Kills the child at the end of a scan.
    void end();
    // After an I/O failure: stop reading the child and kill it; the waiting
    // jobs end at their time-outs.
    void fail();

    protocol::ioprim& stream() { return *stream_; }
    io::Process& process() { return *process_; }

  protected:
    std::unique_ptr<io::Process> process_;
    std::unique_ptr<protocol::ioprim> stream_;
    bool reading_ = false;
};

// A job's front of the shared child: ready once its answer has come.
class HasResult : public io::StackedSelectableFront {
  public:
    HasResult(io::StackedSelectableBack* back, std::string name)
        : io::StackedSelectableFront(back), name_(std::move(name)) {}
    std::string name() const override { return name_; }

  private:
    std::string name_;
};

class IcmpScanJob;
class GentcpScanJob;

class IcmpProcess : public MultiJobProcess {
  public:
    explicit IcmpProcess(const std::string& program) : MultiJobProcess(program) {}
    void underlyingIsReady(io::Selectable* s) override;

    // What the child is told when it asks for the server's settings.
    control::Server_Configuration_Fields config;

    std::map<int32_t, IcmpScanJob*> jobs;
};

class GentcpProcess : public MultiJobProcess {
  public:
    explicit GentcpProcess(const std::string& program) : MultiJobProcess(program) {}
    void underlyingIsReady(io::Selectable* s) override;

    // (host-order address, port) -> the first job that asked.
    std::map<std::pair<uint32_t, uint16_t>, GentcpScanJob*> jobs;
};

class IcmpScanJob : public ScanJob {
  public:
    IcmpScanJob(ScanContext& context, uint32_t address, tql::id_t node, uint32_t variant = 0);
    ~IcmpScanJob() override;

    void handle(io::Selectable* ready) override;
    bool isDone() override { return done_; }
    void abort() override { done_ = true; }
    int processCount() const override { return 0; }

    HasResult& hasResult() { return *hasResult_; }
    int32_t serial() const { return serial_; }

  private:
    IcmpProcess& process_;
    int32_t serial_;
    bool done_ = false;
    std::unique_ptr<HasResult> hasResult_;
};

class GentcpScanJob : public ScanJob {
  public:
    GentcpScanJob(ScanContext& context, uint32_t address, tql::id_t node, uint16_t port,
                  uint32_t variant = 0);
    ~GentcpScanJob() override;

    void handle(io::Selectable* ready) override;
    bool isDone() override { return finished_; }
    void abort() override { finished_ = true; }
    int processCount() const override { return 0; }

    HasResult& hasResult() { return *hasResult_; }
    using ScanJob::reportSuccess;

  private:
    GentcpProcess& process_;
    std::pair<uint32_t, uint16_t> key_;
    std::unique_ptr<HasResult> hasResult_;
};

// The serial counter of the ICMP requests: one for the whole process,
// never reset between scans.
int32_t& icmpSerialCounter();

}  // namespace netscan
