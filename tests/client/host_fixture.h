// The agent's host sources pointed at recorded trees of /proc and /sys
// (tests/client/hosts/<host>/<sample>): a pause between two counter
// samples moves on to the tree's next sample instead of waiting, and
// statvfs answers from a table. Everything is put back afterwards.
#pragma once

#include <sys/statvfs.h>

#include <cerrno>
#include <map>
#include <string>

#include "client/host_sources.h"
#include "tests/client/agent_fixture.h"

namespace agenttest {

struct FileSystemSize {
    unsigned long frsize;
    unsigned long bfree;
    unsigned long blocks;
};

class HostFixture : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        agent::reset_host_sources();
        agent::sources().pause = [this](int milliseconds) {
            ++pauses_;
            pausedMs_ = milliseconds;
            useSample(sample_ + 1);
        };
        agent::sources().file_system = [this](const std::string& path, struct statvfs& out) {
            const std::string& root = agent::sources().root;
            if (path.compare(0, root.size(), root) != 0) return EINVAL;
            auto it = sizes_.find(path.substr(root.size()));
            if (it == sizes_.end()) return ENOENT;
            out = {};
            out.f_frsize = it->second.frsize;
            out.f_bfree = it->second.bfree;
            out.f_blocks = it->second.blocks;
            return 0;
        };
    }
    void TearDown() override {
        agent::reset_host_sources();
        AgentFixture::TearDown();
    }

    // The recorded host and its first sample.
    void useHost(const std::string& host, int sample = 1) {
        host_ = host;
        useSample(sample);
    }
    void useSample(int sample) {
        sample_ = sample;
        agent::sources().root =
            std::string(KELVUN_HOST_TREES) + "/" + host_ + "/" + std::to_string(sample);
    }

    std::string host_;
    int sample_ = 1;
    int pauses_ = 0;
    int pausedMs_ = 0;
    std::map<std::string, FileSystemSize> sizes_;
};

}  // namespace agenttest
