// The control of the service that a description names: the steps of the
// apply dialogue, over systemd in the program and over a fake in the tests.
#pragma once

#include <optional>
#include <string>

namespace kvconfig {

class ServiceControl {
  public:
    virtual ~ServiceControl() = default;
    // Whether services can be controlled at all (false: the user has to
    // restart the service by hand).
    virtual bool openManager() = 0;
    // Whether the service is known.
    virtual bool openService(const std::string& name) = 0;
    // Whether the service is stopped; nullopt when its status cannot be read.
    virtual std::optional<bool> queryStopped() = 0;
    // Whether the service accepted the stop request (which does not wait).
    virtual bool stop() = 0;
    // Whether the service could be started.
    virtual bool start() = 0;
};

// Services as systemd units, through "systemctl --no-ask-password": only
// root may control them, and without systemctl there is nothing to open.
// A unit is stopped while it is inactive or failed.
class SystemdControl : public ServiceControl {
  public:
    bool openManager() override;
    bool openService(const std::string& name) override;
    std::optional<bool> queryStopped() override;
    bool stop() override;
    bool start() override;

  private:
    std::string unit_;
};

}  // namespace kvconfig
