// A host fixture for the scanner tests: a scan root, the settings, and
// helpers that run a scan or a check and look into the groups it made.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "client/device_checks.h"
#include "tests/client/host_fixture.h"

namespace agenttest {

class ScannerFixture : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        conf_.max_data_retention_days = 0;
        context_.conf = &conf_;
    }

    static agent::devtree* child(agent::devtree& parent, const std::string& name) {
        for (auto& c : parent.children)
            if (c->name == name) return c.get();
        return nullptr;
    }
    static std::vector<std::string> ids(const agent::devtree& group) {
        std::vector<std::string> out;
        for (const auto& d : group.devnodes) out.push_back(d->id);
        return out;
    }
    static std::vector<std::string> childNames(const agent::devtree& group) {
        std::vector<std::string> out;
        for (const auto& c : group.children) out.push_back(c->name);
        return out;
    }
    bool wasLogged(const std::string& text) const {
        const std::vector<std::string> lines = logged();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // Runs the check into a fresh result; error gets the failure's text or
    // stays empty.
    agent::resnode check(agent::check_function fn, agent::devnode& node,
                         std::string* error = nullptr) {
        agent::resnode r = agent::alloc_resnode();
        agent::check_outcome o = fn(node, &r, context_);
        if (error != nullptr) *error = o.what == agent::check_outcome::kind::failed ? o.error : "";
        return r;
    }

    agent::agent_conf conf_;
    agent::check_context context_;
    agent::devtree root_;
};

}  // namespace agenttest
