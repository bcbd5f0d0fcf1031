// Recorded devices for the SMART and SAF-TE tests: the agent's device
// operations answered by a handler per device node, with every CDB sent
// kept in order. Installed for the fixture's life; the system's operations
// are put back afterwards.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/device_io.h"

namespace agenttest {

class FakeDevices {
  public:
    // Fills in the command's answer; the send itself succeeds unless the
    // handler returns an errno.
    using Handler = std::function<int(agent::device_command& command)>;

    FakeDevices() {
        agent::devices().open = [this](const std::string& path, int& fd) {
            auto it = handlers_.find(path);
            if (it == handlers_.end()) return ENOENT;
            fd = next_fd_++;
            open_[fd] = path;
            return 0;
        };
        agent::devices().send = [this](int fd, agent::device_command& command) {
            auto it = open_.find(fd);
            if (it == open_.end()) return EBADF;
            cdbs.emplace_back(command.cdb, command.cdb + command.cdb_length);
            return handlers_[it->second](command);
        };
        agent::devices().close = [this](int fd) { open_.erase(fd); };
    }
    ~FakeDevices() { agent::reset_device_io(); }

    void add(const std::string& path, Handler handler) { handlers_[path] = std::move(handler); }
    std::size_t openCount() const { return open_.size(); }

    // Copies the recorded bytes into the command's data, as far as both go.
    static void reply(agent::device_command& command, const std::vector<uint8_t>& bytes) {
        for (std::size_t i = 0; i < command.data_length && i < bytes.size(); ++i)
            command.data[i] = bytes[i];
    }
    // A command that the device refused: CHECK CONDITION with its sense.
    static void refuse(agent::device_command& command) {
        command.status = 2;
        command.driver_status = 8;
        command.sense[0] = 0x70;
        command.sense[2] = 0x05;  // illegal request
        command.sense_length = 18;
    }

    std::vector<std::vector<uint8_t>> cdbs;

  private:
    std::map<std::string, Handler> handlers_;
    std::map<int, std::string> open_;
    int next_fd_ = 100;
};

}  // namespace agenttest
