// What the tests of the agent's definition files share: scripted programs in
// the temporary directory, the definition file naming them (owned by the
// test's user, mode 0644), and the tree a scan of it gives.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "client/device_checks.h"
#include "tests/client/agent_fixture.h"

namespace agenttest {

class DefinitionFixture : public AgentFixture {
  protected:
    // file: the definition file's name in the directory; setting: the
    // setting that names it.
    DefinitionFixture(const char* file, std::optional<std::string> agent::agent_conf::*setting)
        : file_name_(file), setting_(setting) {}

    void SetUp() override {
        AgentFixture::SetUp();
        context_.conf = &conf_;
        conf_file_ = dir_ / file_name_;
    }

    // A program in the directory: a shell script with the body.
    std::string program(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // Writes the definition file and names it in the setting.
    void definitions(const std::string& text) {
        writeFile(conf_file_, text);
        ::chmod(conf_file_.c_str(), 0644);
        conf_.*setting_ = conf_file_.string();
    }
    // Runs the scan into the tree; the group it offers, which must be there.
    agent::devtree& scanGroup(agent::scan_function scan, const std::string& group) {
        tree_.clear();
        agent::devtree root;
        EXPECT_FALSE(scan(root, context_));
        tree_ = agent::take_top_groups(root);
        agent::devtree* found = agent::find_top(tree_, group);
        EXPECT_NE(found, nullptr) << group;
        return *found;
    }

    agent::agent_conf conf_;
    agent::check_context context_;
    agent::devtree_list tree_;
    fs::path conf_file_;

  private:
    const char* file_name_;
    std::optional<std::string> agent::agent_conf::*setting_;
};

}  // namespace agenttest
